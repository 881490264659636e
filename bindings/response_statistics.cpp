// The family's statistics of a response (see the header). The family's fixed parameters come
// as the natural shape values of a fit (theta; p; nu and sigma2), by name.
#include "response_statistics.hpp"

#include <optional>
#include <string>

#include "conversion.hpp"
#include "errors.hpp"
#include "family/family.hpp"
#include "family/response_statistics.hpp"
#include "numpy_results.hpp"

namespace krelm::bindings {

namespace {

// Returns the entry `name` of the shape mapping converted by to_float, which is given the name for
// its error messages, or `absent` when the key is missing; for example {"theta": 1.5} yields theta
// 1.5 while p, nu and sigma2 keep their defaults.
double shape_value(const py::dict& shape, const char* name, double absent) {
  if (!shape.contains(name)) {
    return absent;
  }
  return to_float(py::reinterpret_borrow<py::object>(shape[name]), name);
}

// Unknown family names raise ValueError. Only the keys theta, p, nu and sigma2 are read from the
// shape, and any other key is ignored.
PirlsFamily family_of(const std::string& family_name, const py::object& shape_object) {
  const auto kind = family_named(family_name);
  if (!kind) {
    raise_value_error("unknown family " + family_name);
  }
  // None becomes an empty dict, so every parameter falls back to the default.
  const py::dict shape =
      shape_object.is_none() ? py::dict() : py::reinterpret_borrow<py::dict>(shape_object);
  // A default-constructed PirlsFamily supplies the value of each parameter the shape leaves out.
  const PirlsFamily defaults;
  return PirlsFamily{.kind = *kind,
                     .theta = shape_value(shape, "theta", defaults.theta),
                     .power = shape_value(shape, "p", defaults.power),
                     .nu = shape_value(shape, "nu", defaults.nu),
                     .sigma2 = shape_value(shape, "sigma2", defaults.sigma2)};
}

/// Borrows a float64 vector of `length` values (any length when `length` is negative).
Borrowed<VectorView> borrowed_vector(const py::object& object, const char* name,
                                     Eigen::Index length) {
  auto borrowed = borrow_vector(object, name);
  // A negative length skips the check, so the first vector read (y) sets the row count that the
  // others must match.
  if (length >= 0 && borrowed.view.size() != length) {
    raise_value_error(std::string(name) + " must have one value per row (" +
                      std::to_string(length) + "); got length " +
                      std::to_string(borrowed.view.size()));
  }
  return borrowed;
}

py::array_t<double> unit_deviances_entry(const std::string& family_name, const py::object& y,
                                         const py::object& mu, const py::object& shape) {
  const PirlsFamily family = family_of(family_name, shape);
  // y is read first with no length check, and its length is what mu (and, for the log-likelihood,
  // weights) must match.
  const auto response = borrowed_vector(y, "y", -1);
  // For example, a y of 5 values and a mu of 4 raises "mu must have one value per row (5); got
  // length 4".
  const auto means = borrowed_vector(mu, "mu", response.view.size());
  return to_numpy(unit_deviances(family, response.view, means.view));
}

double log_likelihood_entry(const std::string& family_name, const py::object& y,
                            const py::object& mu, const py::object& weights, double scale,
                            const py::object& shape, std::optional<double> variance) {
  const PirlsFamily family = family_of(family_name, shape);
  const auto response = borrowed_vector(y, "y", -1);
  const auto means = borrowed_vector(mu, "mu", response.view.size());
  // Weights are checked against y like mu; scale and variance pass through unchanged to
  // log_likelihood.
  const auto prior = borrowed_vector(weights, "weights", response.view.size());
  return log_likelihood(family, response.view, means.view, prior.view, scale, variance);
}

}  // namespace

void bind_response_statistics(py::module_& module) {
  // shape defaults to None, which gives the family's default shape values.
  module.def("_unit_deviances", &unit_deviances_entry, py::arg("family_name"), py::arg("y"),
             py::arg("mu"), py::arg("shape") = py::none(),
             "_unit_deviances(family_name, y, mu, shape=None)\n--\n\nThe family's unit "
             "deviances d(y_i, mu_i) with the fit's guards, NaN for a family without a mean "
             "deviance (tdist, ocat, elf); `shape` holds the fitted natural shape values by "
             "name (theta; p; nu, sigma2).");
  // variance defaults to None, which reaches log_likelihood as an empty optional.
  module.def("_log_likelihood", &log_likelihood_entry, py::arg("family_name"), py::arg("y"),
             py::arg("mu"), py::arg("weights"), py::arg("scale"), py::arg("shape") = py::none(),
             py::arg("variance") = py::none(),
             "_log_likelihood(family_name, y, mu, weights, scale, shape=None, variance=None)"
             "\n--\n\nThe log-likelihood at the means mu with prior weights and the fitted "
             "scale; NaN for the quasi families, tweedie, ocat and elf. The gaussian uses "
             "`variance` when given (that of all rows, for a sum over sets of rows), else the "
             "maximum-likelihood variance of these rows.");
}

}  // namespace krelm::bindings
