// FittedGam: read-only attributes (each read returns a fresh copy), vcov and
// term_col_ranges.
#include "fitted_gam_class.hpp"

#include <cstdint>
#include <string_view>

#include "family/family.hpp"
#include "numpy_results.hpp"
#include "score/shape_families.hpp"

namespace krelm::bindings {

namespace {

// An additive fit returns the ranges its predictor stored, one per term. Any other predictor has
// one term covering every coefficient after the intercept: with beta of size 11 the result is [(1,
// 11)].
py::list term_col_ranges(const FittedGam& fit) {
  py::list ranges;
  if (const auto* additive = std::get_if<AdditivePredictor>(&fit.predictor.value)) {
    for (const auto& [first, last] : additive->term_col_ranges) {
      ranges.append(py::make_tuple(py::int_(first), py::int_(last)));
    }
  } else {
    // beta.size() counts the intercept, so p is the exclusive end and column 0 stays outside the
    // range.
    ranges.append(py::make_tuple(py::int_(1), py::int_(fit.beta.size())));
  }
  return ranges;
}

constexpr const char* rho_doc =
    "Fitted log smoothing parameters, one per penalty: a 1-D float64 array of length "
    "n_terms, of length 1 for single-smooth fits (cr, re, cr_stable) and T for an additive "
    "fit of T univariate terms (a tensor term contributes two).";
constexpr const char* lambda_doc =
    "Fitted smoothing parameters lambda_j = exp(rho_j) per penalty: a 1-D float64 array of "
    "length n_terms.";
constexpr const char* edf_doc =
    "Per-penalty effective degrees of freedom: a 1-D float64 array of length n_terms. For "
    "models whose penalties act on separate columns it sums to edf_total - 1 (the intercept "
    "excluded); a tensor term has two penalties over the same columns, so with tensor terms "
    "the entries do not add up to that total.";
constexpr const char* shape_doc =
    "Family-specific fitted shape parameters, empty for families without any (Gaussian, "
    "Bernoulli, Poisson, ...). For Ocat the R - 2 log-gap thresholds theta_j that map to the "
    "R + 1 category boundaries; for NegBin [log_theta]; for TDist [log_sigma2, log(nu - 2)]; "
    "for Tweedie [log_phi, logit-scale power] as iterated.";

// One dict per stored TermRecord, in the order fit.terms holds them; every call builds new lists,
// tuples and arrays, so changing a returned record leaves the fit unchanged.
py::list term_records_of(const FittedGam& fit) {
  py::list records;
  for (const TermRecord& term : fit.terms) {
    py::dict record;
    record["label"] = term.label;
    // Built from pointer and length, so the kind's text needs no terminating null.
    record["kind"] = py::str(term.kind.data(), term.kind.size());
    py::list columns;
    for (const std::uint64_t column : term.columns) {
      columns.append(py::int_(column));
    }
    // Columns and penalties are returned as tuples, not lists.
    record["columns"] = py::tuple(columns);
    // An absent by column becomes None, a present one its column index as int.
    record["by"] = term.by ? py::object(py::int_(*term.by)) : py::object(py::none());
    // A half-open range into beta: last is exclusive, as term_col_ranges' tuples are.
    record["coefficients"] = py::make_tuple(py::int_(term.first), py::int_(term.last));
    py::list penalties;
    for (const std::uint64_t index : term.penalties) {
      penalties.append(py::int_(index));
    }
    record["penalties"] = py::tuple(penalties);
    // lambda becomes a fresh float64 array and edf a plain float.
    record["lambda"] = to_numpy(term.lambda);
    record["edf"] = term.edf;
    records.append(record);
  }
  return records;
}

// A fit read from a frame that does not record its family carries none and reports None. Otherwise
// the family table's first accepted name stands for the kind, so both "binomial" and "bernoulli"
// fits read back as "binomial".
py::object family_name_of(const FittedGam& fit) {
  if (!fit.family) {
    return py::none();
  }
  const std::string_view name = traits_of(fit.family->kind).accepted_names.front();
  return py::str(name.data(), name.size());
}

py::dict family_options_of(const FittedGam& fit) {
  py::dict options;
  if (fit.family) {
    for (const FamilyOption& option : fit.family->options) {
      // An option flagged whole comes back as a Python int, a stored 3.0 as 3; any other option
      // comes back as a float.
      options[py::str(option.name)] =
          option.whole ? py::object(py::int_(static_cast<std::uint64_t>(option.value)))
                       : py::object(py::float_(option.value));
    }
  }
  return options;
}

py::dict shape_parameters_of(const FittedGam& fit) {
  py::dict values;
  // Names are paired only when the family is known, the fit has shape values and their count is
  // the one the family expects; otherwise the dict stays empty.
  if (!fit.family || fit.shape_params.size() == 0 ||
      static_cast<std::size_t>(fit.shape_params.size()) !=
          shape_component_count(fit.family->kind)) {
    return values;
  }
  const auto& names = traits_of(fit.family->kind).shape_names;
  // Converts the fitted working scale to the natural one, so a NegBin fit's [log_theta] is
  // returned under the name theta.
  const std::vector<double> natural = natural_shape_values(fit.family->kind, fit.shape_params);
  // The loop stops at the shorter of the two sequences, so neither is read past its end.
  for (std::size_t k = 0; k < names.size() && k < natural.size(); ++k) {
    values[py::str(names[k].data(), names[k].size())] = natural[k];
  }
  return values;
}

constexpr const char* terms_doc =
    "The record of terms: one dict per term, in the order the terms were given, with "
    "'label' (as written, or kind and columns such as 'cr(x0)'), 'kind' ('cr', 'cr_stable', "
    "'re', 'te', 'ti', 'cc', 'ps', 'linear', 'factor'), 'columns' (covariate columns read, a "
    "``by`` column last), 'by' (that column or None), 'coefficients' ((first, last_exclusive) "
    "into beta), 'penalties' (indices into rho, lambda and edf_per_term), 'lambda' (their "
    "smoothing parameters) and 'edf' (the term's effective degrees of freedom; its width for "
    "an unpenalised term).";

}  // namespace

FittedGamClass bind_fitted_gam(py::module_& module) {
  // The class docstring is empty; each attribute and method carries its own.
  FittedGamClass cls(module, "FittedGam", "");
  // The class reports the native extension module, not the module that registered it, as its home.
  cls.attr("__module__") = "krelm._krelm_native";
  // Objects come only from a fit or from deserialize, which fill the record as they
  // allocate it. FittedGam.__new__ would give an object without a record, whose methods
  // would read unconstructed memory; pickle and copy go through __reduce__ instead.
  cls.attr("__new__") = py::staticmethod(
      py::cpp_function([](const py::args& /*args*/, const py::kwargs& /*kwargs*/) -> py::object {
        // Sets the Python error and throws error_already_set, so pybind11 raises this TypeError
        // unchanged instead of converting a C++ exception.
        PyErr_SetString(PyExc_TypeError,
                        "FittedGam cannot be created directly; it comes from fit, fit_additive "
                        "or FittedGam.deserialize");
        throw py::error_already_set();
      }));
  // Array attributes convert on every read, so each read returns a new numpy copy; scalar
  // attributes return plain Python numbers.
  cls.def_property_readonly("beta", [](const FittedGam& f) { return to_numpy(f.beta); })
      .def_property_readonly(
          "rho", [](const FittedGam& f) { return to_numpy(f.rho); }, rho_doc)
      .def_property_readonly(
          "lambda", [](const FittedGam& f) { return to_numpy(f.lambda); }, lambda_doc)
      .def_property_readonly(
          "edf_per_term", [](const FittedGam& f) { return to_numpy(f.edf_per_term); }, edf_doc)
      .def_property_readonly("scale", [](const FittedGam& f) { return f.scale; })
      .def_property_readonly("edf_total", [](const FittedGam& f) { return f.edf_total; })
      .def_property_readonly("n", [](const FittedGam& f) { return f.n; })
      .def_property_readonly("n_iters", [](const FittedGam& f) { return f.n_iters; })
      .def_property_readonly("converged", [](const FittedGam& f) { return f.converged; })
      .def_property_readonly("reml_value", [](const FittedGam& f) { return f.reml_value; })
      .def_property_readonly(
          "shape_params", [](const FittedGam& f) { return to_numpy(f.shape_params); }, shape_doc)
      .def_property_readonly("terms", &term_records_of, terms_doc)
      .def_property_readonly("family", &family_name_of,
                             "The family's name as the family table lists it first "
                             "('binomial', 'negbin', ...), or None for a fit read from a frame "
                             "that does not record it (one written before fits kept it, or a "
                             "first-format frame: a fit of cr, cr_stable, re and te terms "
                             "only).")
      .def_property_readonly("shape_parameters", &shape_parameters_of,
                             "The fitted shape parameters on their natural scale by name "
                             "(theta; p, phi; nu, sigma2), decoded as the fit decodes them; "
                             "empty for other families and for a fit that does not record "
                             "its family.")
      .def_property_readonly("family_options", &family_options_of,
                             "The family options the fit was given, as a dict (empty when "
                             "none were given or the frame does not record them).")
      .def(
          "vcov", [](const FittedGam& f) { return to_numpy(f.vcov); },
          "vcov($self)\n--\n\nPosterior covariance of beta: the family's scale times A^-1, "
          "and A^-1 alone for the quantile family, whose calibrated sigma is inside A; returns "
          "a (p, p) float64 array.")
      .def("term_col_ranges", &term_col_ranges,
           "term_col_ranges($self)\n--\n\nPer-term column ranges into the lpmatrix "
           "[1 | C_1 | C_2 | ...]: one (first, last_exclusive) tuple per term for an additive "
           "fit, or the single [(1, p)] for a single-smooth fit. The intercept always sits at "
           "column 0, outside every range.");
  // Returned so module initialisation can add the prediction, persistence and fast-fit methods to
  // this same class.
  return cls;
}

}  // namespace krelm::bindings
