// The native pieces of fitting from row blocks: the term plan (supports, raw-basis sums,
// the planned design), the working statistics of one block, and the fast driver over a
// Python pass function. The block iteration itself, and Dask's map and reduce, stay in
// Python; every number is computed here.
#include <cmath>
#include <string>
#include <utility>
#include <vector>

#include "conversion.hpp"
#include "design/predictor.hpp"
#include "errors.hpp"
#include "family/family.hpp"
#include "fast_fit.hpp"
#include "fit/data_checks.hpp"
#include "fit/family_options.hpp"
#include "fit/fast/fast_driver.hpp"
#include "fit/fast/term_plan.hpp"
#include "fit/fit_request.hpp"
#include "fit/glm_driver.hpp"
#include "fit/persistence/record_consistency.hpp"
#include "fit/term_record.hpp"
#include "fit_arguments.hpp"
#include "format.hpp"
#include "gil.hpp"
#include "numpy_results.hpp"
#include "progress.hpp"
#include "term_parser.hpp"

namespace krelm::bindings {

namespace {

// Resolves the name through the family table and accepts only families whose driver is Glm or
// ShapeAware, the two the pass-based fit can drive. An unknown name and a family with any other
// driver both get the same ValueError, which lists the accepted names. A non-string name is
// refused earlier, by to_text, with a type error.
FamilyKind chunked_family(const py::object& family_name) {
  const std::string name = to_text(family_name, "family_name");
  const auto kind = family_named(name);
  if (!kind || (traits_of(*kind).driver != FitDriver::Glm &&
                traits_of(*kind).driver != FitDriver::ShapeAware)) {
    raise_value_error("fit_chunked: family " + name +
                      " is not supported; supported: gaussian, bernoulli/binomial, poisson, "
                      "quasipoisson, quasibinomial, gamma, inverse_gaussian, negbin, tdist, "
                      "tweedie");
  }
  return *kind;
}

// The terms must be a real Python list: PyList_Check refuses tuples and other sequences with a
// type error before parsing. An empty list parses cleanly, so it is refused here as a ValueError,
// since a plan with no terms has no design.
std::vector<TermSpec> planned_terms(const py::object& terms) {
  if (!PyList_Check(terms.ptr())) {
    raise_argument_type_error("terms",
                              std::string("expected list; got ") + Py_TYPE(terms.ptr())->tp_name);
  }
  std::vector<TermSpec> specs = parse_terms(py::reinterpret_borrow<py::list>(terms));
  if (specs.empty()) {
    raise_value_error("fit_chunked: terms list must be non-empty");
  }
  return specs;
}

// Every covariate column the terms read, `by` columns included.
std::vector<std::size_t> term_columns(const std::vector<TermSpec>& specs) {
  // Columns are gathered in term order and duplicates are kept: two terms reading column 2 put 2
  // in the result twice.
  std::vector<std::size_t> columns;
  for (const TermSpec& spec : specs) {
    for (const std::uint64_t column : columns_read(spec)) {
      columns.push_back(static_cast<std::size_t>(column));
    }
  }
  return columns;
}

// Each item is borrowed as a checked 1-D float64 array and copied at once into an owned Vector, so
// the result no longer depends on the Python arrays. `name` labels every item's error.
std::vector<Vector> to_vectors(const py::object& arrays, const char* name) {
  if (!PyList_Check(arrays.ptr())) {
    raise_argument_type_error(name,
                              std::string("expected list; got ") + Py_TYPE(arrays.ptr())->tp_name);
  }
  std::vector<Vector> vectors;
  for (const py::handle item : py::reinterpret_borrow<py::list>(arrays)) {
    vectors.emplace_back(borrow_vector(py::reinterpret_borrow<py::object>(item), name).view);
  }
  return vectors;
}

// Each vector becomes its own NumPy array through to_numpy, in the same order.
py::list to_list(const std::vector<Vector>& vectors) {
  py::list list;
  for (const Vector& v : vectors) {
    list.append(to_numpy(v));
  }
  return list;
}

// Supports are a list of lists: one inner list of vectors per term, each converted by to_vectors.
// Both the outer list and each inner list must be real Python lists.
TermSupports to_supports(const py::object& supports) {
  if (!PyList_Check(supports.ptr())) {
    raise_argument_type_error(
        "supports", std::string("expected list; got ") + Py_TYPE(supports.ptr())->tp_name);
  }
  TermSupports values;
  for (const py::handle item : py::reinterpret_borrow<py::list>(supports)) {
    values.push_back(to_vectors(py::reinterpret_borrow<py::object>(item), "supports"));
  }
  return values;
}

py::list supports_to_list(const TermSupports& supports) {
  py::list list;
  for (const std::vector<Vector>& support : supports) {
    list.append(to_list(support));
  }
  return list;
}

// The checks of one block, made before anything of it is used: x against the terms'
// columns, then y and weights as the default method checks them, then the offset.
void check_block(FamilyKind family, const std::vector<TermSpec>& specs, const MatrixView& x,
                 const VectorView& y, const std::optional<Vector>& weights,
                 const std::optional<Vector>& offset) {
  // The term columns are checked against x's width first. Only then can term_columns' indices be
  // used to test finiteness without reading past x. The y and weight checks follow, then the
  // offset: its length must equal the row count, and the first non-finite entry is reported with
  // its row.
  value_or_raise(check_plan_terms(specs, x.cols()));
  value_or_raise(check_glm_data(family, static_cast<std::size_t>(x.rows()), y, weights));
  const std::vector<std::size_t> columns = term_columns(specs);
  value_or_raise(check_covariates_finite(x, columns));
  if (offset) {
    if (offset->size() != x.rows()) {
      raise_value_error("offset length must match x rows; got offset.len()=" +
                        std::to_string(offset->size()) + ", x.nrows()=" + std::to_string(x.rows()));
    }
    for (Eigen::Index i = 0; i < offset->size(); ++i) {
      if (!std::isfinite((*offset)(i))) {
        raise_value_error("offset must be finite; got offset=" + format_float((*offset)(i)) +
                          " at row " + std::to_string(i));
      }
    }
  }
}

// An absent vector is passed on as an empty span, so the core takes one type for both cases.
std::span<const double> optional_span(const std::optional<Vector>& v) {
  return v ? std::span<const double>(v->data(), static_cast<std::size_t>(v->size()))
           : std::span<const double>{};
}

// The sums of one pass as they cross to Python and back: a WorkingStatistics with named,
// read-only fields. Blocks add with `+` (the core's add_statistics_in_place), so a pass
// over blocks or partitions reduces them without knowing their layout; pickling carries
// them between Dask workers.
py::tuple statistics_state(const WorkingStatistics& stats) {
  // The item order here is the index order statistics_from_state reads back; the two must change
  // together.
  return py::make_tuple(to_numpy(stats.xtwx), to_numpy(stats.xtwz), stats.ztwz, stats.deviance,
                        stats.pearson, stats.n, stats.terms_finite, to_numpy(stats.shape_loglik));
}

WorkingStatistics statistics_from_state(const py::tuple& state) {
  // Only the item count and the xtwx/xtwz shapes are checked. For p = 3, xtwx must be 3 × 3 and
  // xtwz of length 3. The shape grid's length is taken as it comes.
  if (py::len(state) != 8) {
    raise_value_error("WorkingStatistics: pickled state must have 8 items; got " +
                      std::to_string(py::len(state)));
  }
  WorkingStatistics stats;
  stats.xtwx = RowMatrix(borrow_matrix(state[0], "xtwx").view);
  stats.xtwz = Vector(borrow_vector(state[1], "xtwz").view);
  if (stats.xtwx.rows() != stats.xtwz.size() || stats.xtwx.cols() != stats.xtwz.size()) {
    raise_value_error("WorkingStatistics: xtwx must be (p, p) for xtwz of length p; got (" +
                      std::to_string(stats.xtwx.rows()) + ", " + std::to_string(stats.xtwx.cols()) +
                      ") and (" + std::to_string(stats.xtwz.size()) + ",)");
  }
  stats.ztwz = to_float(state[2], "ztwz");
  stats.deviance = to_float(state[3], "deviance");
  stats.pearson = to_float(state[4], "pearson");
  stats.n = to_unsigned(state[5], "n");
  stats.terms_finite = py::cast<bool>(state[6]);
  stats.shape_loglik = Vector(borrow_vector(state[7], "shape_loglik").view);
  return stats;
}

WorkingStatistics added_statistics(const WorkingStatistics& a, const WorkingStatistics& b) {
  // An empty shape grid on either side agrees with any grid, so a sum without shape
  // log-likelihoods can be added to one with them. Widths must match exactly. For example, width 4
  // with grid 0 plus width 4 with grid 5 is accepted, while widths 4 and 5 raise.
  const bool grids_agree = a.shape_loglik.size() == 0 || b.shape_loglik.size() == 0 ||
                           a.shape_loglik.size() == b.shape_loglik.size();
  if (a.xtwz.size() != b.xtwz.size() || !grids_agree) {
    raise_value_error("WorkingStatistics: sums of different models cannot be added; got widths " +
                      std::to_string(a.xtwz.size()) + " and " + std::to_string(b.xtwz.size()) +
                      ", shape grids " + std::to_string(a.shape_loglik.size()) + " and " +
                      std::to_string(b.shape_loglik.size()));
  }
  // Adds into a copy of `a`, so neither operand changes; Python's `+` keeps value semantics.
  WorkingStatistics total = a;
  add_statistics_in_place(total, b);
  return total;
}

// What the pass function returned, checked against the plan's width.
WorkingStatistics statistics_from_pass(const py::object& object, Eigen::Index p) {
  // Checking the type before the cast gives a TypeError that names pass_function and the type
  // actually returned.
  if (!py::isinstance<WorkingStatistics>(object)) {
    raise_argument_type_error("pass_function",
                              std::string("expected it to return WorkingStatistics; got ") +
                                  Py_TYPE(object.ptr())->tp_name);
  }
  WorkingStatistics stats = py::cast<WorkingStatistics>(object);
  // Only xtwz's length is compared with the plan's width p. The message still shows xtwx's shape,
  // to help find the mismatch.
  if (stats.xtwz.size() != p) {
    raise_value_error("fit_chunked: working statistics must be (" + std::to_string(p) + ", " +
                      std::to_string(p) + ") and (" + std::to_string(p) + ",); got (" +
                      std::to_string(stats.xtwx.rows()) + ", " + std::to_string(stats.xtwx.cols()) +
                      ") and (" + std::to_string(stats.xtwz.size()) + ",)");
  }
  return stats;
}

// A term plan: the terms with their supports and raw sums (its pickled state) and the
// design planned from them. Invariant: `design_` is plan_design of the other members.
class TermPlan {
 public:
  // The five Python objects are kept as given so that state() can pickle them unchanged. specs_
  // can be parsed from terms_ in the initializer list because terms_ is declared before specs_.
  // design_ must be planned before moved_, which is derived from it.
  TermPlan(py::object terms, py::object supports, py::object column_sums,
           py::object max_abs_row_sums, py::object raw_gram)
      : terms_(std::move(terms)),
        supports_(std::move(supports)),
        column_sums_(std::move(column_sums)),
        max_abs_row_sums_(std::move(max_abs_row_sums)),
        raw_gram_(std::move(raw_gram)),
        specs_(planned_terms(terms_)) {
    const TermSupports supports_values = to_supports(supports_);
    // The maxima start empty and are filled from max_abs_row_sums_ just below. The raw Gram is
    // copied out of its borrowed view, so the plan owns it.
    RawBasisSums sums{to_vectors(column_sums_, "column_sums"),
                      {},
                      RowMatrix(borrow_matrix(raw_gram_, "raw_gram").view)};
    for (const py::handle item : py::reinterpret_borrow<py::list>(max_abs_row_sums_)) {
      sums.max_abs_row_sums.push_back(
          to_float(py::reinterpret_borrow<py::object>(item), "max_abs_row_sums"));
    }
    design_ = value_or_raise(plan_design(specs_, supports_values, sums));
    moved_ = planned_linear_units(specs_, supports_values, design_);
  }

  // Returns the inputs, not the planned design. Unpickling reruns the constructor, which replans
  // design_ and moved_ and so keeps the invariant on every Dask worker.
  [[nodiscard]] py::tuple state() const {
    return py::make_tuple(terms_, supports_, column_sums_, max_abs_row_sums_, raw_gram_);
  }

  // The width comes from the predictor through consistent_predictor_width, which raises if the
  // predictor's parts disagree on it.
  [[nodiscard]] std::size_t width() const {
    return static_cast<std::size_t>(value_or_raise(consistent_predictor_width(design_.predictor)));
  }

  // Returns a copy of the design, which fit_fast receives.
  [[nodiscard]] FastDesign design() const { return design_; }

  /// The linear columns every block holds in working units, for the fit to be mapped back.
  [[nodiscard]] const std::vector<ColumnUnits>& moved_columns() const { return moved_; }

  // Everything that touches Python happens first, with the lock held: family lookup, borrowing x
  // and y as views into NumPy memory, copying the optional vectors, and checking the block. Only
  // then is the lock released for the numeric work.
  [[nodiscard]] WorkingStatistics working_statistics_of(const py::object& family_name,
                                                        const py::object& x, const py::object& y,
                                                        const py::object& weights,
                                                        const py::object& offset,
                                                        const py::object& beta,
                                                        const py::object& shapes) const {
    const FamilyKind family = chunked_family(family_name);
    const Borrowed<MatrixView> x_borrowed = borrow_matrix(x, "x");
    const Borrowed<VectorView> y_borrowed = borrow_vector(y, "y");
    const MatrixView& x_view = x_borrowed.view;
    const VectorView& y_view = y_borrowed.view;
    const std::optional<Vector> weight_copy = copy_optional_vector(weights, "weights");
    const std::optional<Vector> offset_copy = copy_optional_vector(offset, "offset");
    const std::optional<Vector> beta_copy = copy_optional_vector(beta, "beta");
    const std::optional<Vector> shapes_copy = copy_optional_vector(shapes, "shapes");
    check_block(family, specs_, x_view, y_view, weight_copy, offset_copy);
    // The lambda reads only C++ data and the borrowed views. The locals x_borrowed and y_borrowed
    // keep the NumPy buffers alive until it returns, so releasing the lock here is sound.
    auto stats = without_gil([&]() -> Expected<WorkingStatistics> {
      auto model_matrix = rebuild(design_.predictor, x_view);
      if (!model_matrix) {
        return std::unexpected(std::move(model_matrix.error()));
      }
      // Each block is moved into the same working units, with the same moved_, that
      // fit_passes_entry later maps the coefficients back from.
      columns_to_working_units(moved_, *model_matrix);
      const Vector y_copy(y_view);  // one block: the family pieces read an owned vector
      return working_statistics(family, *model_matrix, y_copy, optional_span(weight_copy),
                                optional_span(offset_copy), optional_span(beta_copy),
                                optional_span(shapes_copy));
    });
    return value_or_raise(std::move(stats));
  }

 private:
  py::object terms_;
  py::object supports_;
  py::object column_sums_;
  py::object max_abs_row_sums_;
  py::object raw_gram_;
  std::vector<TermSpec> specs_;
  FastDesign design_;
  std::vector<ColumnUnits> moved_;
};

// Runs the same checks as working_statistics without computing anything, so Python can refuse a
// bad block before a pass begins.
void check_block_entry(const py::object& family_name, const py::object& terms, const py::object& x,
                       const py::object& y, const py::object& weights, const py::object& offset) {
  const FamilyKind family = chunked_family(family_name);
  const std::vector<TermSpec> specs = planned_terms(terms);
  check_block(family, specs, borrow_matrix(x, "x").view, borrow_vector(y, "y").view,
              copy_optional_vector(weights, "weights"), copy_optional_vector(offset, "offset"));
}

py::list learnt_columns_entry(const py::object& terms) {
  py::list columns;
  for (const LearntColumn& column : learnt_columns(planned_terms(terms))) {
    // Any kind other than Values, Levels or Range is reported as "moments".
    const char* kind = column.kind == Learnt::Values   ? "values"
                       : column.kind == Learnt::Levels ? "levels"
                       : column.kind == Learnt::Range  ? "range"
                                                       : "moments";
    columns.append(py::make_tuple(column.col, kind));
  }
  return columns;
}

// Turns the learnt per-column vectors and the row count into the nested list of supports that
// _TermPlan's `supports` argument takes.
py::list term_supports_entry(const py::object& terms, const py::object& learnt,
                             std::uint64_t rows) {
  const std::vector<TermSpec> specs = planned_terms(terms);
  return supports_to_list(value_or_raise(term_supports(specs, to_vectors(learnt, "learnt"), rows)));
}

// The sums for one x block are computed without the lock. The result is returned as (column_sums,
// max_abs_row_sums, raw_gram), the order of _TermPlan's arguments after `supports`.
py::tuple raw_basis_sums_entry(const py::object& terms, const py::object& supports,
                               const py::object& x) {
  const std::vector<TermSpec> specs = planned_terms(terms);
  const Borrowed<MatrixView> x_borrowed = borrow_matrix(x, "x");
  const MatrixView& x_view = x_borrowed.view;
  const TermSupports support_values = to_supports(supports);
  auto sums = without_gil([&] { return raw_basis_sums(specs, support_values, x_view); });
  const RawBasisSums values = value_or_raise(std::move(sums));
  py::list maxima;
  for (const double value : values.max_abs_row_sums) {
    maxima.append(value);
  }
  return py::make_tuple(to_list(values.column_sums), maxima, to_numpy(values.raw_gram));
}

py::object fit_passes_entry(const py::object& family_name, const TermPlan& plan,
                            const py::object& pass_function, const py::object& progress,
                            const py::kwargs& options) {
  // Every conversion and check is done before the driver starts: family, progress session, family
  // options from the keyword arguments, starting shapes, and the plan's width p, which each pass
  // result is checked against.
  const FamilyKind family = chunked_family(family_name);
  const std::optional<long long> session = to_progress_session(progress);
  const FamilyParameters parameters = convert_family_options(options);
  const Vector start_shapes = value_or_raise(fast_start_shapes(family, parameters));
  const auto p = static_cast<Eigen::Index>(plan.width());
  // An empty span becomes None, so the Python pass function sees None instead of a zero-length
  // array. A non-empty span is copied into a fresh array rather than shared with the driver's
  // memory.
  const auto to_array_or_none = [](std::span<const double> values) -> py::object {
    if (values.empty()) {
      return py::none();
    }
    return to_numpy(
        Vector(Eigen::Map<const Vector>(values.data(), static_cast<Eigen::Index>(values.size()))));
  };
  // The driver calls back into Python for each pass, so the lock stays held; the work of
  // a pass releases it block by block.
  const PassFunction pass = [&](const PassPoint& at) -> Expected<WorkingStatistics> {
    return statistics_from_pass(
        pass_function(to_array_or_none(at.beta), to_array_or_none(at.shapes)), p);
  };
  // Each pass is reported through the progress session, and interrupt_check lets the driver notice
  // Ctrl-C between passes.
  FittedGam fit = value_or_raise(fit_fast(family, plan.design(), pass, start_shapes, {},
                                          reporting_to(session, interrupt_check())));
  // The blocks were summed with linear columns in working units (see working_statistics), so the
  // linear coefficients are mapped back before the family and term records are attached.
  linear_coefficients_to_caller_units(plan.moved_columns(), fit);
  fit.family = FamilyRecord{family, given_options(parameters)};
  fit.terms = term_records(fit.predictor, fit.lambda, fit.edf_per_term);
  // Raises an interrupt still pending after the fit, rather than returning a result the caller
  // asked to stop.
  raise_pending_interrupt();
  return py::cast(std::move(fit));
}

// Refuses a family the passes cannot fit (its options are checked against the family table).
void check_chunked_family_entry(const py::object& family_name) {
  // Only the check's possible raise matters; the resolved family is discarded.
  static_cast<void>(chunked_family(family_name));
}

}  // namespace

void bind_chunked_pieces(py::module_& module) {
  // Registers WorkingStatistics as read-only: the matrices are handed out as NumPy arrays, `+`
  // goes through added_statistics, and pickling goes through statistics_state and
  // statistics_from_state.
  py::class_<WorkingStatistics>(module, "WorkingStatistics",
                                "The sums over the rows of one pass of the fast method; add the "
                                "sums of two sets of rows with `+`.")
      .def_property_readonly(
          "xtwx", [](const WorkingStatistics& s) { return to_numpy(s.xtwx); }, "XᵀWX, p × p.")
      .def_property_readonly(
          "xtwz", [](const WorkingStatistics& s) { return to_numpy(s.xtwz); }, "XᵀWz, length p.")
      .def_readonly("ztwz", &WorkingStatistics::ztwz, "Σ W_i·z_i².")
      .def_readonly("deviance", &WorkingStatistics::deviance, "Σ w_i·d(y_i, μ_i) at the pass.")
      .def_readonly("pearson", &WorkingStatistics::pearson, "Σ w_i·(y_i − μ_i)²/V(μ_i).")
      .def_readonly("n", &WorkingStatistics::n, "Rows summed.")
      .def_readonly("terms_finite", &WorkingStatistics::terms_finite,
                    "Whether every η_i, μ_i and unit deviance was finite.")
      .def_property_readonly(
          "shape_loglik", [](const WorkingStatistics& s) { return to_numpy(s.shape_loglik); },
          "Shape families: the log-likelihood at each point of the shape grid; empty otherwise.")
      .def("__add__", &added_statistics, py::is_operator())
      .def("__repr__",
           [](const WorkingStatistics& s) {
             // p is taken from xtwz's length, which equals the width of the plan that produced the
             // sums.
             return "WorkingStatistics(p=" + std::to_string(s.xtwz.size()) +
                    ", n=" + std::to_string(s.n) + ", deviance=" + format_float(s.deviance) + ")";
           })
      .def(py::pickle(&statistics_state, &statistics_from_state));
  py::class_<TermPlan>(module, "_TermPlan",
                       "The fixed design of a chunked fit: terms, supports, raw-basis sums.")
      .def(py::init<py::object, py::object, py::object, py::object, py::object>(), py::arg("terms"),
           py::arg("supports"), py::arg("column_sums"), py::arg("max_abs_row_sums"),
           py::arg("raw_gram"))
      .def_property_readonly("width", &TermPlan::width)
      .def("working_statistics", &TermPlan::working_statistics_of, py::arg("family_name"),
           py::arg("x"), py::arg("y"), py::arg("weights") = py::none(),
           py::arg("offset") = py::none(), py::arg("beta") = py::none(),
           py::arg("shapes") = py::none())
      .def(py::pickle([](const TermPlan& plan) { return plan.state(); },
                      [](const py::tuple& state) {
                        // The count must match the five items state() returns. The rebuilt plan
                        // goes through the full constructor, so it is replanned and rechecked.
                        if (py::len(state) != 5) {
                          raise_value_error("_TermPlan: pickled state must have 5 items");
                        }
                        return TermPlan(state[0], state[1], state[2], state[3], state[4]);
                      }));
  // The underscore-prefixed functions below are the steps the Python side calls in order: check a
  // block, find its learnt columns, build supports, sum the raw basis, build a _TermPlan, then run
  // _fit_passes.
  module.def("_check_block", &check_block_entry, py::arg("family_name"), py::arg("terms"),
             py::arg("x"), py::arg("y"), py::arg("weights") = py::none(),
             py::arg("offset") = py::none());
  module.def("_learnt_columns", &learnt_columns_entry, py::arg("terms"));
  module.def("_check_chunked_family", &check_chunked_family_entry, py::arg("family_name"));
  module.def("_term_supports", &term_supports_entry, py::arg("terms"), py::arg("learnt"),
             py::arg("rows"));
  module.def("_raw_basis_sums", &raw_basis_sums_entry, py::arg("terms"), py::arg("supports"),
             py::arg("x"));
  // Family options are not named here: they arrive as extra keyword arguments and are converted by
  // convert_family_options.
  module.def("_fit_passes", &fit_passes_entry, py::arg("family_name"), py::arg("plan"),
             py::arg("pass_function"), py::arg("progress") = py::none());
}

}  // namespace krelm::bindings
