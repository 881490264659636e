// Shape and length checks of a decoded FittedGam.
#include "record_consistency.hpp"

#include <cmath>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <variant>
#include <vector>

#include "../../basis/cr_basis.hpp"
#include "../../format.hpp"
#include "../../overloaded.hpp"

namespace krelm {

namespace {

using Width = Expected<std::uint64_t>;

std::string count_text(Eigen::Index count) { return std::to_string(count); }

// Picks the singular form only for exactly one: 0 gives "0 entries", 1 gives "1 entry", 2 gives "2
// entries".
std::string entries_text(Eigen::Index count) {
  return count_text(count) + (count == 1 ? " entry" : " entries");
}

// For example, shape_text(5, 4) gives "5 × 4".
std::string shape_text(Eigen::Index rows, Eigen::Index cols) {
  return count_text(rows) + " × " + count_text(cols);
}

// Messages built here carry no prefix. check_record_consistency adds "FittedGam::deserialize:
// inconsistent record: " once, around whichever check failed first.
std::unexpected<KrelmError> inconsistent(std::string what) {
  return std::unexpected(invalid_parameter(std::move(what)));
}

// Passes when `matrix` is rows × cols; otherwise says what `name` is and what `reason` needs.
Expected<void> require_shape(const RowMatrix& matrix, Eigen::Index rows, Eigen::Index cols,
                             std::string_view name, std::string_view reason) {
  // A mismatch reads, for example, "cr centring is 5 × 3 but 5 knots need 5 × 4".
  if (matrix.rows() == rows && matrix.cols() == cols) {
    return {};
  }
  return inconsistent(std::string(name) + " is " + shape_text(matrix.rows(), matrix.cols()) +
                      " but " + std::string(reason) + " need " + shape_text(rows, cols));
}

// A centring or reparametrisation is an orthonormal basis (Householder columns, eigenvectors),
// so each column has unit length to rounding; a changed entry, even a changed digit far from
// the last, moves its column's length far more than rounding can.
constexpr double unit_length_tolerance = 1e-9;

Expected<void> require_orthonormal_columns(const RowMatrix& matrix, std::string_view name) {
  for (Eigen::Index j = 0; j < matrix.cols(); ++j) {
    const double squared_length = matrix.col(j).squaredNorm();
    // Written as a negated comparison so that a NaN squared length fails too. A column whose
    // squared length is 1.0000001 differs by 1e-7 and is refused.
    if (!(std::abs(squared_length - 1.0) <= unit_length_tolerance)) {
      return inconsistent(std::string(name) + " column " + count_text(j) +
                          " should have unit length; got squared length " +
                          format_scientific3(squared_length));
    }
  }
  return {};
}

// (1e154)² = 1e308 is still below the largest double, about 1.8e308, so every coefficient within
// this bound has a finite square.
constexpr double largest_fitted_coefficient = 1e154;

// Levels are stored sorted and distinct; anything else was not written by a fit.
Expected<void> require_ascending_levels(const Vector& levels, std::string_view name) {
  // The negated < also refuses NaN and repeated values: levels [1, 1] fail at l = 1, with both
  // values in the message. Vectors of zero or one level pass.
  for (Eigen::Index l = 1; l < levels.size(); ++l) {
    if (!(levels(l - 1) < levels(l))) {
      return inconsistent(std::string(name) + " must be strictly ascending; got " +
                          format_float(levels(l - 1)) + " before " + format_float(levels(l)));
    }
  }
  return {};
}

// At least 3 knots, and knots every prediction would accept (strictly increasing, a span
// the cubic pieces can evaluate): a frame that could never predict is refused on loading.
Expected<void> require_knots(const Vector& knots, std::string_view name) {
  // The size check comes first, so CrBasis::from_knots only ever sees three or more knots. Its
  // error message is passed on after the field name.
  if (knots.size() < 3) {
    return inconsistent(std::string(name) + " has " + entries_text(knots.size()) +
                        "; at least 3 are needed");
  }
  if (auto basis = CrBasis::from_knots(knots); !basis) {
    return inconsistent(std::string(name) + ": " + error_message(basis.error()));
  }
  return {};
}

// Inside a varying-coefficient term a smooth is uncentred: its centring is square.
enum class Centred { Yes, No };

// w = k − 1: the centred basis drops one column of the k knot values (a cyclic basis has one
// function fewer than knots, so `functions_per_knot_gap` = 1 there).
Width smooth_width(const Vector& knots, const RowMatrix& centring, std::string_view kind,
                   Centred centred = Centred::Yes, Eigen::Index min_knots = 3,
                   Eigen::Index fewer_functions = 0) {
  // Worked widths. cr with 5 knots: functions 5, w 4, centring 5 × 4. Cyclic with 6 knots, one
  // function fewer: functions 5, w 4. P-spline with 10 knots, four fewer: functions 6, w 5.
  // Uncentred cr with 5 knots: centring 5 × 5, width 5.
  const std::string prefix(kind);
  // Runs before require_knots's own three-knot check, so the larger minima of cyclic (4) and
  // pspline (8) are reported with this message.
  if (knots.size() < min_knots) {
    return inconsistent(prefix + " knots has " + entries_text(knots.size()) + "; at least " +
                        count_text(min_knots) + " are needed");
  }
  if (auto valid = require_knots(knots, prefix + " knots"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  const Eigen::Index k = knots.size();
  const Eigen::Index functions = k - fewer_functions;
  const Eigen::Index w = centred == Centred::Yes ? functions - 1 : functions;
  if (auto valid =
          require_shape(centring, functions, w, prefix + " centring", count_text(k) + " knots");
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  // Runs after the shape check, so exactly w columns are tested.
  if (auto valid = require_orthonormal_columns(centring, prefix + " centring"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return static_cast<std::uint64_t>(w);
}

// Uses the default minimum of three knots and no missing functions, as for a plain cr basis.
Width cr_width(const Vector& knots, const RowMatrix& centring, std::string_view kind,
               Centred centred = Centred::Yes) {
  return smooth_width(knots, centring, kind, centred);
}

Width payload_width(const CrPredictor& cr) { return cr_width(cr.knots, cr.centring, "cr"); }

// One column per level, none dropped: 4 levels give width 4, and an empty list gives width 0.
Width payload_width(const RePredictor& re) {
  if (auto valid = require_ascending_levels(re.levels, "re levels"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return static_cast<std::uint64_t>(re.levels.size());
}

// reparam_v must be square at the smooth's width: 6 knots give 5 × 5 when centred and 6 × 6 when
// uncentred.
Width payload_width(const CrStablePredictor& stable, Centred centred = Centred::Yes) {
  auto width = cr_width(stable.knots, stable.centring, "cr_stable", centred);
  if (!width) {
    return width;
  }
  const auto w = static_cast<Eigen::Index>(*width);
  if (auto valid = require_shape(stable.reparam_v, w, w, "cr_stable reparam_v",
                                 count_text(stable.knots.size()) + " knots");
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto valid = require_orthonormal_columns(stable.reparam_v, "cr_stable reparam_v"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return width;
}

Width payload_width(const TensorPredictor& tensor) {
  // The same checks run for margin a, then margin b, with the suffix naming the margin in
  // messages. Each margin needs valid knots and a square k × k xp.
  for (const auto& [knots, xp, name] :
       {std::tuple(&tensor.knots_a, &tensor.xp_a, std::string_view("a")),
        std::tuple(&tensor.knots_b, &tensor.xp_b, std::string_view("b"))}) {
    const std::string suffix(name);
    if (auto valid = require_knots(*knots, "tensor knots_" + suffix); !valid) {
      return std::unexpected(std::move(valid.error()));
    }
    const Eigen::Index k = knots->size();
    if (auto valid =
            require_shape(*xp, k, k, "tensor xp_" + suffix, count_text(k) + " knots_" + suffix);
        !valid) {
      return std::unexpected(std::move(valid.error()));
    }
  }
  const Eigen::Index k_a = tensor.knots_a.size();
  const Eigen::Index k_b = tensor.knots_b.size();
  // Both extents are element counts of vectors in memory, far below the square root of
  // the index range, so the product cannot overflow.
  const Eigen::Index columns = k_a * k_b;
  // The centring drops one of the k_a·k_b product columns: margins of 5 and 4 knots need a 20 × 19
  // centring and give width 19.
  if (auto valid = require_shape(tensor.centring, columns, columns - 1, "tensor centring",
                                 shape_text(k_a, k_b) + " margin knots");
      !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  if (auto valid = require_orthonormal_columns(tensor.centring, "tensor centring"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return static_cast<std::uint64_t>(columns - 1);
}

// One column per listed column; the values themselves are compared with cols_used in
// check_term_columns.
Width payload_width(const LinearPredictor& linear) {
  if (linear.cols.empty()) {
    return inconsistent("linear cols is empty; at least one column is needed");
  }
  return static_cast<std::uint64_t>(linear.cols.size());
}

// The reference level has no column.
Width payload_width(const FactorPredictor& factor) {
  // The width is levels − 1: levels [0, 1, 2] give width 2.
  if (factor.levels.size() < 2) {
    return inconsistent("factor levels has " + entries_text(factor.levels.size()) +
                        "; at least 2 are needed");
  }
  if (auto valid = require_ascending_levels(factor.levels, "factor levels"); !valid) {
    return std::unexpected(std::move(valid.error()));
  }
  return static_cast<std::uint64_t>(factor.levels.size() - 1);
}

Width payload_width(const CyclicPredictor& cyclic, Centred centred = Centred::Yes) {
  return smooth_width(cyclic.knots, cyclic.centring, "cyclic", centred, 4, 1);
}

Width payload_width(const PSplinePredictor& pspline, Centred centred = Centred::Yes) {
  return smooth_width(pspline.knots, pspline.centring, "pspline", centred, 8, 4);
}

Width payload_width(const TensorInteractionPredictor& interaction) {
  auto width_a = cr_width(interaction.knots_a, interaction.centring_a, "tensor_interaction a");
  if (!width_a) {
    return width_a;
  }
  auto width_b = cr_width(interaction.knots_b, interaction.centring_b, "tensor_interaction b");
  if (!width_b) {
    return width_b;
  }
  // Each margin is centred on its own, so the width is the product of the centred widths: 5 and 4
  // knots give 4 × 3 = 12, where a tensor would give 5·4 − 1 = 19.
  return *width_a * *width_b;
}

// Only an uncentred cr, cr_stable, cyclic or P-spline smooth can vary with a by column.
Width payload_width(const VaryingPredictor& varying) {
  // smooth is read as an array but must hold exactly one predictor.
  if (varying.smooth.size() != 1) {
    return inconsistent("varying smooth has " +
                        entries_text(static_cast<Eigen::Index>(varying.smooth.size())) +
                        "; exactly 1 is needed");
  }
  const auto refused = []() -> Width {
    return inconsistent("varying smooth must be cr, cr_stable, cyclic or pspline");
  };
  // The visitor has an arm for each of the eleven alternatives. Accepted smooths are measured
  // uncentred, so their width is the full function count.
  return std::visit(
      Overloaded{
          [](const CrPredictor& cr) -> Width {
            // Calls cr_width directly because the cr overload of payload_width takes no centring
            // flag.
            return cr_width(cr.knots, cr.centring, "varying cr", Centred::No);
          },
          [](const CrStablePredictor& stable) { return payload_width(stable, Centred::No); },
          [](const CyclicPredictor& cyclic) { return payload_width(cyclic, Centred::No); },
          [](const PSplinePredictor& pspline) { return payload_width(pspline, Centred::No); },
          [&](const RePredictor&) { return refused(); },
          [&](const AdditivePredictor&) { return refused(); },
          [&](const TensorPredictor&) { return refused(); },
          [&](const LinearPredictor&) { return refused(); },
          [&](const FactorPredictor&) { return refused(); },
          [&](const VaryingPredictor&) { return refused(); },
          [&](const TensorInteractionPredictor&) { return refused(); },
      },
      varying.smooth.front().value);
}

// Declared here because term_width's generic lambda must see an overload for every alternative;
// the definition follows check_term_columns.
Width payload_width(const AdditivePredictor& additive);

// Dispatches to the payload_width overload for the alternative held; overloads with a Centred
// parameter get Centred::Yes.
Width term_width(const Predictor& term) {
  return std::visit([](const auto& payload) { return payload_width(payload); }, term.value);
}

// For example, {2, 5} gives "[2, 5]" and an empty list gives "[]".
std::string column_list_text(const std::vector<std::uint64_t>& columns) {
  std::string text = "[";
  for (std::size_t i = 0; i < columns.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(columns[i]);
  }
  return text + "]";
}

// The columns a stored term must list as its cols_used, and what the term is, for the
// message: a tensor or a by smooth its pair, a linear term its cols, a factor its column. A
// one-column smooth stores no column of its own, so any single column is its own.
struct ExpectedColumns {
  std::optional<std::vector<std::uint64_t>> columns;  ///< empty: any one column
  std::string what;
};

// Terms that name their own columns yield those columns in order; every smooth and random effect
// yields no list and the label "one column".
ExpectedColumns expected_columns(const Predictor& term) {
  const auto pair = [](std::uint64_t first, std::uint64_t second, const char* what) {
    return ExpectedColumns{std::vector<std::uint64_t>{first, second},
                           std::string(what) + " on columns (" + std::to_string(first) + ", " +
                               std::to_string(second) + ")"};
  };
  const auto one_column = [] { return ExpectedColumns{std::nullopt, "one column"}; };
  return std::visit(Overloaded{
                        [&](const CrPredictor&) { return one_column(); },
                        [&](const RePredictor&) { return one_column(); },
                        [&](const CrStablePredictor&) { return one_column(); },
                        [&](const CyclicPredictor&) { return one_column(); },
                        [&](const PSplinePredictor&) { return one_column(); },
                        // rejected by the caller before its columns are read
                        [&](const AdditivePredictor&) { return one_column(); },
                        [&](const LinearPredictor& linear) {
                          return ExpectedColumns{
                              linear.cols, "linear in columns " + column_list_text(linear.cols)};
                        },
                        [&](const FactorPredictor& factor) {
                          return ExpectedColumns{
                              std::vector<std::uint64_t>{factor.col},
                              "a factor of column " + std::to_string(factor.col)};
                        },
                        [&](const TensorPredictor& tensor) {
                          return pair(tensor.col_a, tensor.col_b, "a tensor");
                        },
                        [&](const VaryingPredictor& varying) {
                          return pair(varying.col, varying.by_col, "a varying coefficient");
                        },
                        [&](const TensorInteractionPredictor& interaction) {
                          return pair(interaction.col_a, interaction.col_b, "a tensor interaction");
                        },
                    },
                    term.value);
}

Expected<void> check_term_columns(const Predictor& term, const std::vector<std::uint64_t>& columns,
                                  const std::string& term_name) {
  const ExpectedColumns expected = expected_columns(term);
  // A term with expected columns needs cols_used equal to them, in order: a tensor on (3, 1) needs
  // exactly [3, 1], not [1, 3]. Any other term passes with any single-entry list, such as [7].
  if (expected.columns ? columns == *expected.columns : columns.size() == 1) {
    return {};
  }
  // The verb keeps the message readable, for example "additive term 2 reads one column but its
  // cols_used is [1, 2]".
  const std::string reads = expected.columns ? " is " : " reads ";
  return inconsistent(term_name + reads + expected.what + " but its cols_used is " +
                      column_list_text(columns));
}

Width payload_width(const AdditivePredictor& additive) {
  const std::size_t terms = additive.term_predictors.size();
  // The three arrays run in parallel, one entry per term; any length mismatch is reported with all
  // three counts.
  if (additive.cols_used.size() != terms || additive.term_col_ranges.size() != terms) {
    return inconsistent("additive has " + std::to_string(terms) + " term predictors, " +
                        std::to_string(additive.cols_used.size()) + " cols_used entries and " +
                        std::to_string(additive.term_col_ranges.size()) + " term_col_ranges");
  }
  // Blocks sit one after the other from column 1, right after the intercept.
  std::uint64_t next_column = 1;
  for (std::size_t t = 0; t < terms; ++t) {
    const Predictor& term = additive.term_predictors[t];
    const std::string term_name = "additive term " + std::to_string(t);
    // Refused before its width is asked for, so this overload never recurses into a nested
    // additive term.
    if (std::holds_alternative<AdditivePredictor>(term.value)) {
      return inconsistent(term_name + " is itself additive");
    }
    auto width = term_width(term);
    if (!width) {
      return width;
    }
    if (auto columns = check_term_columns(term, additive.cols_used[t], term_name); !columns) {
      return std::unexpected(std::move(columns.error()));
    }
    const auto [first, last_exclusive] = additive.term_col_ranges[t];
    // last_exclusive < first is tested before the subtraction, so an unsigned wrap cannot produce
    // a false match. Example: terms of widths 4 and 12 need ranges [1, 5) and [5, 17).
    if (first != next_column || last_exclusive < first || last_exclusive - first != *width) {
      return inconsistent(term_name + " has column range [" + std::to_string(first) + ", " +
                          std::to_string(last_exclusive) + ") but its " + std::to_string(*width) +
                          " columns start at " + std::to_string(next_column));
    }
    next_column = last_exclusive;
  }
  // Subtracts the starting column 1: the ranges [1, 5) and [5, 17) give width 16. With no terms,
  // next_column stays 1 and the width is 0.
  return next_column - 1;
}

}  // namespace

// Adds one column for the intercept: a lone cr with 5 knots rebuilds 4 + 1 = 5 columns, and the
// two-term additive above rebuilds 16 + 1 = 17.
Expected<std::uint64_t> consistent_predictor_width(const Predictor& predictor) {
  auto width = term_width(predictor);
  if (!width) {
    return width;
  }
  return *width + 1;
}

// The checks run inside a lambda so that each early return carries a bare message, and the prefix
// is added once. The order is vcov shape, then each beta entry and vcov diagonal entry, then the
// lambda and edf_per_term lengths, then the predictor width against beta. Only the first failure
// is reported.
Expected<void> check_record_consistency(const FittedGam& fit) {
  auto checked = [&fit]() -> Expected<void> {
    const Eigen::Index p = fit.beta.size();
    if (fit.vcov.rows() != p || fit.vcov.cols() != p) {
      return inconsistent("beta has " + entries_text(p) + " but vcov is " +
                          shape_text(fit.vcov.rows(), fit.vcov.cols()));
    }
    // Both tests are written negated, so a NaN in beta or on the vcov diagonal fails them.
    for (Eigen::Index j = 0; j < p; ++j) {
      // The fit's criterion holds βᵀSβ, so no fit ends at a coefficient whose square
      // overflows.
      if (!(std::abs(fit.beta(j)) <= largest_fitted_coefficient)) {
        return inconsistent("beta entry " + count_text(j) +
                            " is beyond what a fit can produce (its square overflows); got " +
                            format_scientific3(fit.beta(j)));
      }
      // Only diagonal entries are tested; off-diagonal entries of vcov are not examined here.
      if (!(fit.vcov(j, j) >= 0.0)) {
        return inconsistent("vcov diagonal entry " + count_text(j) +
                            " is a variance and cannot be negative; got " +
                            format_scientific3(fit.vcov(j, j)));
      }
    }
    const Eigen::Index m = fit.rho.size();
    // lambda and edf_per_term must each hold one entry per rho entry; when rho is empty, both must
    // be empty too.
    for (const auto& [vector, name] :
         {std::pair(&fit.lambda, "lambda"), std::pair(&fit.edf_per_term, "edf_per_term")}) {
      if (vector->size() != m) {
        return inconsistent("rho has " + entries_text(m) + " but " + name + " has " +
                            entries_text(vector->size()));
      }
    }
    auto width = consistent_predictor_width(fit.predictor);
    if (!width) {
      return std::unexpected(std::move(width.error()));
    }
    // The width includes the intercept, so a fit whose predictor is one cr term with 5 knots must
    // have exactly 5 beta entries.
    if (*width != static_cast<std::uint64_t>(p)) {
      return inconsistent("the predictor rebuilds " + std::to_string(*width) +
                          " columns but beta has " + entries_text(p));
    }
    return {};
  }();
  if (!checked) {
    return std::unexpected(invalid_parameter("FittedGam::deserialize: inconsistent record: " +
                                             error_message(checked.error())));
  }
  return {};
}

}  // namespace krelm
