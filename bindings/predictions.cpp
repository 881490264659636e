// The prediction methods of FittedGam: rebuild the model matrix at new covariates with the
// stored predictor, then combine it with beta, vcov and the link.
#include <optional>
#include <string>

#include "conversion.hpp"
#include "design/predictor.hpp"
#include "errors.hpp"
#include "fit/data_checks.hpp"
#include "fit/prediction.hpp"
#include "fitted_gam_class.hpp"
#include "numpy_results.hpp"
#include "products.hpp"

namespace krelm::bindings {

namespace {

// Borrows x where its layout allows, checks that it has columns, then rebuilds the model matrix
// with the stored predictor. `name` labels the argument in error messages, and any failed step
// raises through value_or_raise.
RowMatrix lpmatrix_at(const FittedGam& fit, const py::object& x_object, const char* name) {
  const Borrowed<MatrixView> x = borrow_matrix(x_object, name);
  // Checked before rebuilding, so a matrix without columns is refused before the predictor reads
  // any column.
  value_or_raise(check_has_columns(x.view));
  return value_or_raise(rebuild(fit.predictor, x.view));
}

// New covariates whose rows all are one stored row (np.broadcast_to(row, (n, d))) are that
// row: the model is evaluated there once and the result repeated, so the n predictions are
// one number (a product over n equal rows can round differently from row to row) and cost
// one row, however large n is.
struct RowsToEvaluate {
  py::object x;                         ///< the covariates, or their one row
  std::optional<Eigen::Index> repeats;  ///< how often that one row's result is repeated
};

RowsToEvaluate rows_to_evaluate(const py::object& x_new) {
  // A count comes back only for covariates whose rows are all one stored row; any other x_new is
  // evaluated as given.
  const auto repeats = repeated_row_count(x_new);
  if (!repeats) {
    return {x_new, std::nullopt};
  }
  // The [0:1] slice keeps a two-dimensional one-row array with x_new's columns. An np.broadcast_to
  // of one row to (1000, 3) is evaluated as a (1, 3) slice and repeated 1000 times.
  return {x_new[py::slice(0, 1, 1)], repeats};
}

Vector repeated(const Vector& values, const std::optional<Eigen::Index>& repeats) {
  // values(0) is the one evaluated row's result; without repeats the vector is passed through
  // unchanged.
  return repeats ? Vector(Vector::Constant(*repeats, values(0))) : values;
}

py::tuple interval_tuple(const Interval& interval) {
  return py::make_tuple(to_numpy(interval.centre), to_numpy(interval.lower),
                        to_numpy(interval.upper));
}

/// The offset of the new rows (None: zero), checked against their count.
std::optional<Vector> offset_for_rows(const py::object& offset_obj, Eigen::Index rows) {
  // None gives no offset. A given offset must match `rows`, the count after any repetition, so for
  // broadcast covariates it has n_new entries, not one.
  std::optional<Vector> offset = copy_optional_vector(offset_obj, "offset");
  value_or_raise(check_offset(offset, static_cast<std::size_t>(rows)));
  return offset;
}

/// η = Xβ + offset at the new covariates.
Vector linear_predictor_at(const FittedGam& fit, const py::object& x_new,
                           const py::object& offset_obj) {
  const RowsToEvaluate rows = rows_to_evaluate(x_new);
  const RowMatrix lpmatrix = lpmatrix_at(fit, rows.x, "x_new");
  // The product runs on the one row and is then expanded, so the offset is added to a vector of
  // the full length.
  Vector eta = repeated(design_times(lpmatrix, fit.beta), rows.repeats);
  if (const auto offset = offset_for_rows(offset_obj, eta.size())) {
    eta += *offset;
  }
  return eta;
}

py::array_t<double> predict(const FittedGam& fit, const py::object& x_new,
                            const py::object& offset) {
  // Returns eta itself, the offset included, with no link applied.
  return to_numpy(linear_predictor_at(fit, x_new, offset));
}

py::array_t<double> predict_response(const FittedGam& fit, const py::object& x_new,
                                     const py::object& offset) {
  // Returns mu by applying the inverse link, element by element, to eta plus the offset.
  return to_numpy(apply_inverse_link(fit.link_kind, linear_predictor_at(fit, x_new, offset)));
}

py::tuple predict_ci(const FittedGam& fit, const py::object& x_new, const py::object& level_obj,
                     const py::object& scale_obj, const py::object& offset_obj) {
  const RowsToEvaluate rows = rows_to_evaluate(x_new);
  const Borrowed<MatrixView> x = borrow_matrix(rows.x, "x_new");
  const double level = to_float(level_obj, "level");
  // level and scale are converted and scale is checked before the covariates are validated, so a
  // bad scale is reported first.
  const std::string scale = to_text(scale_obj, "scale");
  if (scale != "link" && scale != "response") {
    raise_value_error("scale must be 'link' or 'response', got " + scale);
  }
  // Turns the level into the interval's multiplier z; a level it refuses raises here, before the
  // design is rebuilt.
  const double z = value_or_raise(interval_quantile(level));
  value_or_raise(check_has_columns(x.view));
  const RowMatrix lpmatrix = value_or_raise(rebuild(fit.predictor, x.view));
  // Centre and bounds come from the rebuilt rows, beta and vcov on the link scale, before any
  // repetition or offset.
  Interval interval = linear_predictor_interval(lpmatrix, fit.beta, fit.vcov, z);
  // Each of the three vectors is repeated the same way, so all stay the same length as the offset
  // checked below.
  interval =
      Interval{repeated(interval.centre, rows.repeats), repeated(interval.lower, rows.repeats),
               repeated(interval.upper, rows.repeats)};
  // The offset is known, so it moves the interval without widening it.
  if (const auto offset = offset_for_rows(offset_obj, interval.centre.size())) {
    interval.centre += *offset;
    interval.lower += *offset;
    interval.upper += *offset;
  }
  // Only the response scale maps the centre and both bounds through the inverse link, after the
  // offset has moved them.
  if (scale == "response") {
    interval = Interval{apply_inverse_link(fit.link_kind, interval.centre),
                        apply_inverse_link(fit.link_kind, interval.lower),
                        apply_inverse_link(fit.link_kind, interval.upper)};
  }
  return interval_tuple(interval);
}

py::tuple predict_diff(const FittedGam& fit, const py::object& x_a, const py::object& x_b,
                       const py::object& level_obj) {
  // Neither input goes through rows_to_evaluate: both model matrices are rebuilt at their full row
  // counts and handed as they are to contrast_interval, and any failure it reports is raised.
  const Borrowed<MatrixView> borrowed_a = borrow_matrix(x_a, "x_a");
  const Borrowed<MatrixView> borrowed_b = borrow_matrix(x_b, "x_b");
  const MatrixView& view_a = borrowed_a.view;
  const MatrixView& view_b = borrowed_b.view;
  // The level is converted and turned into z before either matrix's columns are checked.
  const double level = to_float(level_obj, "level");
  const double z = value_or_raise(interval_quantile(level));
  value_or_raise(check_has_columns(view_a));
  const RowMatrix lpmatrix_a = value_or_raise(rebuild(fit.predictor, view_a));
  value_or_raise(check_has_columns(view_b));
  const RowMatrix lpmatrix_b = value_or_raise(rebuild(fit.predictor, view_b));
  return interval_tuple(
      value_or_raise(contrast_interval(lpmatrix_a, lpmatrix_b, fit.beta, fit.vcov, z)));
}

}  // namespace

void bind_predictions(FittedGamClass& cls) {
  // Each method is bound with keyword names and defaults (offset None, level 0.95, scale
  // "response") that match the signature line its docstring begins with.
  cls.def("predict", &predict, py::arg("x_new"), py::arg("offset") = py::none(),
          "predict($self, x_new, offset=None)\n--\n\nPredicts eta (the linear predictor) on "
          "new x. x_new is a 2-D float64 array of shape (n_new, n_input_dims); offset, when "
          "given, is a finite float64 array of length n_new added to eta. Returns a 1-D float64 "
          "array of length n_new.")
      .def("predict_response", &predict_response, py::arg("x_new"), py::arg("offset") = py::none(),
           "predict_response($self, x_new, offset=None)\n--\n\nPredicts mu (response scale) "
           "by inverse-linking eta + offset element by element; returns a 1-D float64 array.")
      .def("predict_ci", &predict_ci, py::arg("x_new"), py::arg("level") = py::float_(0.95),
           py::arg("scale") = py::str("response"), py::arg("offset") = py::none(),
           "predict_ci($self, x_new, level=0.95, scale=\"response\", offset=None)\n--\n\n"
           "Wald-style confidence interval for predictions at x_new. Returns (mean, lo, hi) as "
           "three 1-D float64 arrays on the requested scale; scale accepts \"link\" (eta) or "
           "\"response\" (mu). A given offset shifts the link-scale interval.")
      .def("predict_diff", &predict_diff, py::arg("x_a"), py::arg("x_b"),
           py::arg("level") = py::float_(0.95),
           "predict_diff($self, x_a, x_b, level=0.95)\n--\n\nWald confidence interval for the "
           "contrast predict(x_a) - predict(x_b) on the eta scale. Returns (diff, lo, hi) as "
           "three 1-D float64 arrays; broadcasts when one of the arrays has a single row.")
      .def(
          "evaluate_lpmatrix",
          [](const FittedGam& fit, const py::object& x_new) {
            // For covariates that are one repeated row, the one-row matrix is replicated to n
            // rows, so the result still has shape (n_new, p).
            const RowsToEvaluate rows = rows_to_evaluate(x_new);
            const RowMatrix lpmatrix = lpmatrix_at(fit, rows.x, "x_new");
            return to_numpy(rows.repeats ? RowMatrix(lpmatrix.replicate(*rows.repeats, 1))
                                         : lpmatrix);
          },
          py::arg("x_new"),
          "evaluate_lpmatrix($self, x_new)\n--\n\nRebuilds the design matrix (lpmatrix) at "
          "x_new, shape (n_new, p): column 0 is the intercept and the following columns are "
          "the per-term blocks. Use it with the coefficients for partial or subset "
          "predictions, or with vcov for posterior sampling.");
}

}  // namespace krelm::bindings
