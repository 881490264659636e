// Reading back what was written: bit-for-bit values, and the freedoms of the document
// (key order, unknown keys, the array form, whitespace, bytes after the frame).
#include <gtest/gtest.h>

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <variant>

#include "body_text.hpp"
#include "design/predictor.hpp"
#include "fit/persistence/frame.hpp"
#include "sample_fits.hpp"

namespace krelm {
namespace {

using testing::frame_around;

// Like frame_of in the layout test, this returns "" after a non-fatal failure if serialization
// fails.
std::string frame_of(const FittedGam& fit) {
  auto frame = serialize_fit(fit);
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(std::string());
}

std::string body_of(const FittedGam& fit) { return testing::body_of_frame(frame_of(fit)); }

// Loads `bytes` and returns the frame written from the loaded record ("" on failure).
std::string reserialized(std::string_view bytes) {
  auto fit = deserialize_fit(bytes);
  if (!fit) {
    // The failure is non-fatal, and the "" returned can never equal the expected frame, so the
    // caller's comparison fails too.
    ADD_FAILURE() << fit.error().display();
    return {};
  }
  return frame_of(*fit);
}

// Compares bit patterns instead of using ==, so -0.0 and 0.0 count as different, and NaNs with the
// same bits count as equal. Both pointers must address at least `count` doubles.
bool same_bits(const double* a, const double* b, Eigen::Index count) {
  return std::equal(a, a + count, b, [](double x, double y) {
    return std::bit_cast<std::uint64_t>(x) == std::bit_cast<std::uint64_t>(y);
  });
}

TEST(PersistenceRoundTrip, EveryPredictorKindReadsBackToTheSameBytes) {
  for (const auto& [label, fit] : testing::sample_fits_of_every_kind()) {
    SCOPED_TRACE(label);
    const std::string frame = frame_of(fit);
    const auto loaded = deserialize_fit(frame);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    // The rewritten frame must be byte-identical to the original, which covers every field at
    // once.
    EXPECT_EQ(frame_of(*loaded), frame);
    // Same variant index means the same predictor kind came back.
    EXPECT_EQ(loaded->predictor.value.index(), fit.predictor.value.index());
    EXPECT_TRUE(same_bits(loaded->vcov.data(), fit.vcov.data(), fit.vcov.size()));
    EXPECT_EQ(loaded->n, fit.n);
    EXPECT_EQ(loaded->converged, fit.converged);
    EXPECT_EQ(loaded->link_kind, fit.link_kind);
    // Predictions after a reload are identical to the last bit.
    const RowMatrix x{{0.1, 0.2, 0.3, 0.4}, {0.9, 0.5, 0.7, 2.0}, {-1.0, 1.0, 0.0, 3.0}};
    const auto before = rebuild(fit.predictor, x);
    const auto after = rebuild(loaded->predictor, x);
    ASSERT_TRUE(before.has_value() && after.has_value());
    // The rebuilt matrix must have one column per coefficient.
    ASSERT_EQ(after->cols(), fit.beta.size());
    EXPECT_TRUE(same_bits(before->data(), after->data(), before->size()));
  }
}

TEST(PersistenceRoundTrip, RandomDoublesOfAllMagnitudesSurviveBitForBit) {
  // A fixed seed makes every run draw the same values.
  std::mt19937_64 rng(77);
  std::uniform_int_distribution<std::uint64_t> bits;
  // Reinterpreting random 64-bit patterns covers subnormals and every exponent. Patterns that
  // decode to NaN or infinity are drawn again.
  const auto random_finite = [&]() {
    while (true) {
      const double x = std::bit_cast<double>(bits(rng));
      if (std::isfinite(x)) {
        return x;
      }
    }
  };
  for (int trial = 0; trial < 20; ++trial) {
    // Each trial passes its index to sample_additive_fit, then overwrites vcov, beta and scale
    // below with random values.
    FittedGam fit = testing::sample_additive_fit(static_cast<std::uint64_t>(trial));
    for (Eigen::Index i = 0; i < fit.vcov.size(); ++i) {
      fit.vcov.data()[i] = random_finite();
    }
    fit.vcov.diagonal() = fit.vcov.diagonal().cwiseAbs();  // variances
    fit.vcov(0, 1) = -std::numeric_limits<double>::max();
    for (double& b : fit.beta) {
      do {
        b = random_finite();
      } while (std::abs(b) > 1e154);  // a coefficient's square must not overflow
    }
    // The smallest subnormal, a negative zero and the magnitude bound are set explicitly, since
    // random draws would rarely hit them.
    fit.beta[0] = std::numeric_limits<double>::denorm_min();
    fit.beta[1] = -0.0;
    fit.beta[2] = -1e154;
    fit.scale = random_finite();
    const auto loaded = deserialize_fit(frame_of(fit));
    ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
    EXPECT_TRUE(same_bits(loaded->vcov.data(), fit.vcov.data(), fit.vcov.size()));
    EXPECT_TRUE(same_bits(loaded->beta.data(), fit.beta.data(), fit.beta.size()));
    EXPECT_EQ(std::bit_cast<std::uint64_t>(loaded->scale), std::bit_cast<std::uint64_t>(fit.scale));
  }
}

TEST(PersistenceRoundTrip, NonFiniteScalarsReadBackAsNaNAndArraysAreRefused) {
  FittedGam fit = testing::sample_additive_fit();
  // Both non-finite scalars are written as null. On reading, that null becomes NaN, so the
  // infinity does not come back as infinity.
  fit.scale = std::numeric_limits<double>::quiet_NaN();
  fit.reml_value = std::numeric_limits<double>::infinity();
  const std::string frame = frame_of(fit);
  const auto loaded = deserialize_fit(frame);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_TRUE(std::isnan(loaded->scale));
  EXPECT_TRUE(std::isnan(loaded->reml_value));
  // The original and the reloaded record both write null, so their frames still match byte for
  // byte.
  EXPECT_EQ(frame_of(*loaded), frame);
  // An array with a non-finite entry cannot predict: its null is refused, not read as NaN.
  FittedGam with_array = testing::sample_additive_fit();
  with_array.vcov(3, 4) = -std::numeric_limits<double>::infinity();
  FittedGam with_level = testing::sample_additive_fit();
  // Term 1 of the additive sample is its re term, whose first level is made NaN.
  std::get<RePredictor>(
      std::get<AdditivePredictor>(with_level.predictor.value).term_predictors[1].value)
      .levels[0] = std::numeric_limits<double>::quiet_NaN();
  for (const FittedGam* damaged : {&with_array, &with_level}) {
    const auto refused = deserialize_fit(frame_of(*damaged));
    ASSERT_FALSE(refused.has_value());
    // Both damaged frames must fail with a message containing this type error, whether the null
    // sits in vcov or in the levels.
    EXPECT_NE(error_message(refused.error()).find("invalid type: null, expected f64"),
              std::string::npos);
  }
}

// Rewritings of a valid body that must load to the same record.
TEST(PersistenceRoundTrip, DocumentFreedomsLoadTheSameRecord) {
  using testing::join;
  using testing::member_value;
  using testing::object_members;
  using testing::replace_once;
  const std::string body = body_of(testing::sample_additive_fit());
  const std::string frame = frame_around(body);
  const auto members = object_members(body);
  // The record has 14 fields, so there are 14 members.
  ASSERT_EQ(members.size(), 14U);

  std::vector<std::string> reversed(members.rbegin(), members.rend());
  std::vector<std::string> values;
  for (const auto& member : members) {
    values.push_back(member_value(member));
  }
  std::vector<std::string> with_unknown = members;
  // The unknown member is inserted at index 3 and nests arrays, objects, null, true and a string
  // with escapes, including a surrogate pair. The whole value must be skipped.
  with_unknown.insert(with_unknown.begin() + 3,
                      R"("comment":{"nested":[1,{"deep":[null,true,"\u00e9\ud83d\ude00"]}]})");
  with_unknown.emplace_back(R"("future_field":-1.5e-300)");

  // The predictor with "kind" moved last, and each term's "kind" moved last as well.
  const std::string predictor = member_value(members[10]);
  auto predictor_members = object_members(predictor);
  // Rotating by one moves the leading "kind" member to the end.
  std::rotate(predictor_members.begin(), predictor_members.begin() + 1, predictor_members.end());
  std::string kind_last = join(predictor_members, '{', '}');
  // The outer kind is now last, so each {"kind":"tag", search finds the first term object of that
  // tag. Each term gets its kind moved last and an unknown key put first.
  for (const char* tag : {"cr", "re", "tensor"}) {
    const std::string kind = std::string(R"({"kind":")") + tag + R"(",)";
    const std::size_t at = kind_last.find(kind);
    ASSERT_NE(at, std::string::npos);
    // value_end gives the end of the term object that starts at `at`, so only that object is
    // replaced.
    const std::size_t end = testing::value_end(kind_last, at);
    auto term_members = object_members(kind_last.substr(at, end - at));
    std::rotate(term_members.begin(), term_members.begin() + 1, term_members.end());
    term_members.insert(term_members.begin(), R"("unknown_payload_key":[[]])");
    kind_last.replace(at, end - at, join(term_members, '{', '}'));
  }
  std::vector<std::string> moved_kind = members;
  // The predictor member is replaced by its rewritten text; the other 13 members are unchanged.
  moved_kind[10] = R"("predictor":)" + kind_last;

  std::string spaced;
  for (const char c : body) {
    spaced += c;
    // Spaces, a newline, a tab and a carriage return are added after every comma, colon and
    // opening bracket.
    if (c == ',' || c == ':' || c == '{' || c == '[') {
      spaced += " \n\t\r";
    }
  }

  const std::vector<std::pair<std::string, std::string>> cases = {
      {"keys reversed", frame_around(join(reversed, '{', '}'))},
      {"record as an array of its fourteen values", frame_around(join(values, '[', ']'))},
      {"unknown record keys with nested values", frame_around(join(with_unknown, '{', '}'))},
      {"kind last in every predictor object", frame_around(join(moved_kind, '{', '}'))},
      {"escaped tag", frame_around(replace_once(body, R"("kind":"re")", R"("kind":"\u0072e")"))},
      {"whitespace everywhere", frame_around(" \n" + spaced + "\r\n\t ")},
      {"bytes after the frame are ignored", frame + "trailing garbage {"},
  };
  for (const auto& [label, bytes] : cases) {
    SCOPED_TRACE(label);
    // Every rewriting must load to a record that serializes back to the original frame exactly.
    EXPECT_EQ(reserialized(bytes), frame);
  }
}

}  // namespace
}  // namespace krelm
