// Ordered-categorical driver: design, checks, joint search over (ρ, θ) and the record.
#include "ocat_driver.hpp"

#include <cmath>
#include <string>
#include <utility>

#include "../design/single_smooth_designs.hpp"
#include "../format.hpp"
#include "../score/score_context.hpp"
#include "../score/shape_families.hpp"
#include "data_checks.hpp"
#include "shape_driver.hpp"

namespace krelm {

namespace {

/// The first row whose nearest integer (halves away from zero, NaN as 0) is outside 1..R.
Expected<void> check_categories(const VectorRef& y, std::size_t n_cats) {
  // R as a double, so the rounded responses can be compared with it directly.
  const auto largest = static_cast<double>(n_cats);
  for (Eigen::Index row = 0; row < y.size(); ++row) {
    // With R = 3, y = 3.4 rounds to 3 and passes, while 3.5 rounds to 4 and is refused; an
    // infinity or NaN fails the comparison below.
    const double nearest = std::round(y(row));
    if (!(nearest >= 1.0 && nearest <= largest)) {  // NaN fails
      return std::unexpected(
          invalid_parameter("Ocat requires y to be an integer in 1..=" + std::to_string(n_cats) +
                            "; got y=" + format_float(y(row)) + " at row " + std::to_string(row)));
    }
  }
  // Only the first offending row is reported; the rows after it are not examined.
  return {};
}

}  // namespace

Expected<void> check_ocat_data(const Family& family, std::size_t x_rows, const VectorRef& y,
                               const std::optional<Vector>& prior_weights) {
  // Row count and weight length are checked first, so a length mismatch is reported before any
  // value of y or the family is looked at.
  if (auto counted =
          check_rows_and_weight_length(x_rows, static_cast<std::size_t>(y.size()), prior_weights);
      !counted) {
    return counted;
  }
  const std::size_t n_cats = family.n_cats;
  // The check R ≥ 3 runs before the threshold count, so n_cats − 2 below cannot wrap around as an
  // unsigned value.
  if (n_cats < 3) {
    return std::unexpected(invalid_parameter(
        "Ocat requires n_cats ≥ 3 (≤ 2 levels collapses to Bernoulli — use bernoulli_logit "
        "instead); got n_cats=" +
        std::to_string(n_cats)));
  }
  if (auto categories = check_categories(y, n_cats); !categories) {
    return categories;
  }
  // For R = 5 exactly 3 starting thresholds are expected.
  if (family.thresholds.size() != n_cats - 2) {
    return std::unexpected(invalid_parameter(
        "Ocat init_theta length must equal n_cats - 2 = " + std::to_string(n_cats - 2) +
        " (log-gap thresholds between adjacent categories above the first); got " +
        std::to_string(family.thresholds.size())));
  }
  // The weight values are checked last, after every check on y and the family.
  return check_weights_valid(prior_weights);
}

Expected<FittedGam> fit_ocat_design(const Family& family, Design design, FitData data,
                                    const IterationHook& between_iterations) {
  const std::size_t x_rows = data.x_rows;
  // The checks run before y, the weights and the offset are moved into the score context, so a
  // refused fit has built nothing.
  if (auto checked = check_ocat_data(family, x_rows, data.y, data.weights); !checked) {
    return std::unexpected(std::move(checked.error()));
  }
  // The Map only views the family's threshold storage; joint_start receives the penalty count and
  // these starting thresholds.
  const Vector start =
      joint_start(design.penalties.size(),
                  Eigen::Map<const Vector>(family.thresholds.data(),
                                           static_cast<Eigen::Index>(family.thresholds.size())));
  const OcatShape shape(family.n_cats);
  // The response, weights and offset are moved into the context here; data is not read again after
  // this.
  ScoreContext context = make_score_context(FamilyKind::Ocat, design, std::move(data.y),
                                            std::move(data.weights), std::move(data.offset));
  // The context holds a pointer to the caller's hook, so the hook must outlive the search below.
  context.stop = &between_iterations;
  auto joint = run_joint_search(context, shape, start, between_iterations);
  if (!joint) {
    return std::unexpected(std::move(joint.error()));
  }
  // The predictor is moved out only after the search has finished with the design; the record gets
  // scale 1.0 and the identity link.
  return joint_fit_record(context, *std::move(joint), 1.0, LinkKind::Identity, x_rows,
                          std::move(design.predictor));
}

Expected<FittedGam> fit_ocat(const Family& family, const MatrixRef& x, FitData data,
                             const std::string& design_name, std::size_t k,
                             const IterationHook& between_iterations) {
  // The design builder receives the same hook; its errors, such as an unknown design name, are
  // passed on unchanged.
  auto design = build_single_smooth_design(design_name, x, k, &between_iterations);
  if (!design) {
    return std::unexpected(std::move(design.error()));
  }
  // x_rows is taken from x itself, replacing whatever data carried, so the row check compares y
  // with x.
  data.x_rows = static_cast<std::size_t>(x.rows());
  return fit_ocat_design(family, *std::move(design), std::move(data), between_iterations);
}

}  // namespace krelm
