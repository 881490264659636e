// The checksum of version 3 frames: CRC-32 as zlib computes it, written after the body, so
// that a changed digit anywhere in header or body is refused, while frames of the versions
// without a checksum still read.
#include <gtest/gtest.h>

#include <string>

#include "body_text.hpp"
#include "fit/persistence/crc32.hpp"
#include "fit/persistence/frame.hpp"
#include "sample_fits.hpp"

namespace krelm {
namespace {

TEST(PersistenceChecksum, Crc32MatchesTheStandardCheckValues) {
  EXPECT_EQ(crc32(""), 0U);
  EXPECT_EQ(crc32("123456789"), 0xCBF43926U);
  EXPECT_EQ(crc32("The quick brown fox jumps over the lazy dog"), 0x414FA339U);
}

std::string later_kinds_frame() {
  auto frame = serialize_fit(testing::sample_later_kinds_fit());
  EXPECT_TRUE(frame.has_value());
  return frame.value_or(std::string());
}

TEST(PersistenceChecksum, EveryChangedDigitIsRefused) {
  const std::string frame = later_kinds_frame();
  std::size_t digits = 0;
  for (std::size_t i = 0; i + frame_checksum_bytes < frame.size(); ++i) {
    if (frame[i] < '0' || frame[i] > '9') {
      continue;
    }
    ++digits;
    std::string changed = frame;
    changed[i] = frame[i] == '9' ? '0' : static_cast<char>(frame[i] + 1);
    const auto loaded = deserialize_fit(changed);
    ASSERT_FALSE(loaded.has_value()) << "digit at byte " << i;
    EXPECT_NE(error_message(loaded.error()).find("checksum mismatch"), std::string::npos);
  }
  EXPECT_GT(digits, 500U);
}

TEST(PersistenceChecksum, MissingChecksumIsRefusedAndTrailingBytesIgnored) {
  const std::string frame = later_kinds_frame();
  const auto cut = deserialize_fit(std::string_view(frame).substr(0, frame.size() - 1));
  ASSERT_FALSE(cut.has_value());
  EXPECT_EQ(error_message(cut.error()),
            "FittedGam::deserialize: missing checksum (a version 3 frame ends in 4 checksum bytes "
            "after its " +
                std::to_string(frame.size() - 21) + "-byte body; have 3)");
  const auto extended = deserialize_fit(frame + "trailing");
  ASSERT_TRUE(extended.has_value());
  EXPECT_EQ(serialize_fit(*extended).value(), frame);
}

TEST(PersistenceChecksum, VersionTwoFramesWithoutChecksumStillRead) {
  // Frames written before the checksum existed: the same body under version 2, no trailer.
  const std::string frame = later_kinds_frame();
  const std::string old_frame =
      testing::frame_around(testing::body_of_frame(frame), unchecked_later_format_version);
  const auto loaded = deserialize_fit(old_frame);
  ASSERT_TRUE(loaded.has_value()) << loaded.error().display();
  EXPECT_EQ(serialize_fit(*loaded).value(), frame);
}

}  // namespace
}  // namespace krelm
