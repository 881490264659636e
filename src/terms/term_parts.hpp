// What a term kind hands the design assembler, in memory and over row blocks. Every kind
// (src/terms/<kind>.hpp) produces these pieces; the assembler places them without knowing
// which kind made them.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "../design/predictor.hpp"
#include "../error.hpp"
#include "../matrix.hpp"
#include "../transform/centring.hpp"

namespace krelm {

/// The number of distinct values of column `col` of x (an upper bound will do).
using LevelCount = std::function<std::uint64_t(std::uint64_t col)>;

/// What the first pass learns of one covariate column: its distinct values (knots are
/// placed from them), its levels (every distinct value, exactly), its range [min, max], or
/// its moments [count, mean, Σ(x − mean)²] (the working units of a linear column).
enum class Learnt { Values, Levels, Range, Moments };

struct LearntColumn {
  std::uint64_t col = 0;
  Learnt kind = Learnt::Values;
};

/// What one term's model columns are made from: the knots of a smooth (one vector) or of
/// each tensor margin (two), the levels of an re or factor term (one), the working units of
/// a linear term's columns (two: their shifts and their scales).
using Support = std::vector<Vector>;

/// One term built from all rows at once, before placement in the model matrix.
struct BuiltTerm {
  RowMatrix block;                   ///< C_t, n × w_t
  std::vector<RowMatrix> penalties;  ///< each w_t × w_t; two for a tensor term
  Predictor predictor;
  std::vector<std::uint64_t> cols_used;
};

/// One term's raw block R_t of a block of rows, and for a one-column smooth
/// max_rows Σ_l |raw_rl| (the penalty's scale), 0 for the others.
struct RawBlock {
  RowMatrix block;
  double max_abs_row_sum = 0.0;
};

/// One term fixed from its support and its raw-basis sums: its penalties, predictor and
/// columns, and the transform T_t that maps its raw block onto its model columns
/// (X_t = R_t·T_t).
struct PlannedTerm {
  std::vector<RowMatrix> penalties;
  Predictor predictor;
  std::vector<std::uint64_t> cols_used;
  RowMatrix transform;
};

/// The second pass's sums over all rows.
struct RawBasisSums {
  /// Term by term, one vector per centring constraint: the raw basis's column sums of a
  /// centred smooth or tensor term, those of each margin of a tensor interaction; none for
  /// a `by` smooth or an unpenalised or re term.
  std::vector<Vector> column_sums;
  /// One per term: max_rows Σ_l |raw_rl| of a one-column smooth, 0 for the others.
  std::vector<double> max_abs_row_sums;
  /// RᵀR of the raw design R = [1 | R_1 | R_2 | …], whose product with each term's
  /// constraint and reparametrisation is the model matrix.
  RowMatrix raw_gram;
};

/// Hands out the flat list of constraint sums in order, checking each one's length.
class SumReader {
 public:
  explicit SumReader(const std::vector<Vector>& sums) : sums_(sums) {}

  /// The next sum. Error: InvalidParameter "chunked fitting: raw column sum {i} must have
  /// {size} entries; got {m}" (or "got none").
  [[nodiscard]] Expected<Vector> next(Eigen::Index size);

  [[nodiscard]] bool all_read() const { return next_ == sums_.size(); }

 private:
  const std::vector<Vector>& sums_;
  std::size_t next_ = 0;
};

/// Two smooths with equal keys are one smooth twice: `group` names the smooth (cr and
/// cr_stable share one, being one smooth in two parametrisations) and `columns` what it
/// smooths (a tensor's pair sorted, so (a, b) and (b, a) meet).
struct RepeatKey {
  std::string group;
  std::vector<std::uint64_t> columns;
};

/// A smooth with a `by` column is left uncentred: its product with that column is
/// identifiable against the intercept as it is.
[[nodiscard]] Centring centring_for(const std::optional<std::uint64_t>& by);

/// InvalidParameter "chunked fitting: {what} must number {expected}; got {got}".
[[nodiscard]] KrelmError count_mismatch(const std::string& what, std::size_t got,
                                        std::size_t expected);

}  // namespace krelm
