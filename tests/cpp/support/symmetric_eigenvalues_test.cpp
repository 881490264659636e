// The eigenvalues-only decomposition gives the full decomposition's values bit for bit, so
// penalty ranks and log determinants keep their numbers while skipping the eigenvectors.
#include <gtest/gtest.h>

#include <bit>
#include <cstdint>

#include "linalg.hpp"

namespace krelm {
namespace {

RowMatrix symmetric_random(Eigen::Index order) {
  const RowMatrix a = RowMatrix::Random(order, order);
  return a + a.transpose();
}

// Positive semi-definite with a block of tiny eigenvalues, like a penalty with a null space.
RowMatrix near_singular(Eigen::Index order) {
  const RowMatrix a = RowMatrix::Random(order, order);
  RowMatrix gram = a * a.transpose();
  gram.topLeftCorner(order / 2, order / 2) *= 1e-12;
  return gram;
}

TEST(SymmetricEigenvalues, EqualTheFullDecompositionsValuesBitForBit) {
  struct Case {
    const char* name;
    RowMatrix matrix;
  };
  const std::vector<Case> cases = {
      {"empty", RowMatrix(0, 0)},
      {"one", RowMatrix::Constant(1, 1, -2.5)},
      {"two", symmetric_random(2)},
      {"random 65", symmetric_random(65)},
      {"random 333", symmetric_random(333)},
      {"near singular 200", near_singular(200)},
      // Entries below and above the range the decomposition scales into first.
      {"tiny", symmetric_random(40) * 1e-160},
      {"huge", symmetric_random(40) * 1e160},
  };
  for (const Case& c : cases) {
    const auto full = symmetric_eigen(c.matrix);
    const auto values = symmetric_eigenvalues(c.matrix);
    ASSERT_TRUE(full.has_value() && values.has_value()) << c.name;
    ASSERT_EQ(values->size(), full->values.size()) << c.name;
    for (Eigen::Index i = 0; i < values->size(); ++i) {
      EXPECT_EQ(std::bit_cast<std::uint64_t>((*values)(i)),
                std::bit_cast<std::uint64_t>(full->values(i)))
          << c.name << " value " << i;
    }
  }
}

}  // namespace
}  // namespace krelm
