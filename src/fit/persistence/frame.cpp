// Header writing and reading, and the order of the checks that turn bytes into a record.
#include "frame.hpp"

#include <algorithm>
#include <array>
#include <cstdint>
#include <limits>
#include <utility>

#include "../term_record.hpp"
#include "crc32.hpp"
#include "record_consistency.hpp"
#include "record_reader.hpp"
#include "record_writer.hpp"

namespace krelm {

namespace {

// The magic occupies bytes 0 to 4, the 4-byte version follows at offset 5 and the 8-byte body
// length at offset 9.
constexpr std::string_view frame_magic = "KRELM";
constexpr std::size_t version_offset = 5;
constexpr std::size_t length_offset = 9;
constexpr std::string_view deserialize_context = "FittedGam::deserialize: ";

// Little-endian whatever the host, one byte at a time.
void append_little_endian(std::string& out, std::uint64_t value, std::size_t bytes) {
  // Byte i holds bits 8i to 8i+7, so 258 written in 4 bytes gives 2, 1, 0, 0.
  for (std::size_t i = 0; i < bytes; ++i) {
    out += static_cast<char>((value >> (8 * i)) & 0xFF);
  }
}

// The caller must keep offset + width within bytes; frame_body reads only after its length checks.
std::uint64_t read_little_endian(std::string_view bytes, std::size_t offset, std::size_t width) {
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    value |= static_cast<std::uint64_t>(static_cast<unsigned char>(bytes[offset + i])) << (8 * i);
  }
  return value;
}

// Bytes are listed as decimal numbers, for example "[1, 2]".
std::string byte_list_text(std::string_view bytes) {
  std::string text = "[";
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    text += (i == 0 ? "" : ", ") + std::to_string(static_cast<unsigned char>(bytes[i]));
  }
  return text + "]";
}

std::unexpected<KrelmError> deserialize_failure(const std::string& problem) {
  return std::unexpected(invalid_parameter(std::string(deserialize_context) + problem));
}

// "at byte {pos}: {detail} at line {line} column {column}". The reported byte is the column
// of the failure, which is its byte count when the body is one line (as written).
std::string json_failure_text(std::string_view body, const JsonError& error) {
  // The error position is clamped to the body, so a position past its end cannot index outside it.
  const std::size_t position = std::min(error.position, body.size());
  // The failing byte is the last one counted; lines are those begun before it.
  const std::size_t before_failure = position == 0 ? 0 : position - 1;
  const std::string_view preceding = body.substr(0, before_failure);
  const auto line = static_cast<std::size_t>(std::ranges::count(preceding, '\n')) + 1;
  const std::size_t last_newline = preceding.rfind('\n');
  // With a newline at index 4 and position 8, the column is 8 − 4 − 1 = 3; without a newline the
  // column is the position.
  const std::size_t column =
      last_newline == std::string_view::npos ? position : position - last_newline - 1;
  return "JSON decode failed at byte " + std::to_string(column) + ": " + error.detail +
         " at line " + std::to_string(line) + " column " + std::to_string(column);
}

struct FrameBody {
  std::uint32_t version = first_format_version;
  std::string_view body;
};

// The body of a frame, after the header checks in their fixed order.
Expected<FrameBody> frame_body(std::string_view bytes) {
  // The checks run in a fixed order: header length, magic, version, length overflow, truncation,
  // then the checksum.
  if (bytes.size() < frame_header_bytes) {
    return deserialize_failure("buffer too short (" + std::to_string(bytes.size()) + " < " +
                               std::to_string(frame_header_bytes) + " header bytes)");
  }
  if (bytes.substr(0, frame_magic.size()) != frame_magic) {
    return deserialize_failure("bad magic; expected " + byte_list_text(frame_magic) + ", got " +
                               byte_list_text(bytes.substr(0, frame_magic.size())));
  }
  // The version is read only after the magic has matched.
  const std::uint64_t version = read_little_endian(bytes, version_offset, 4);
  if (version < first_format_version || version > latest_format_version) {
    return deserialize_failure(
        "unsupported format_version=" + std::to_string(version) + " (this build expects " +
        std::to_string(first_format_version) + " to " + std::to_string(latest_format_version) +
        "). Re-serialize with a matching krelm release, or roll a migration.");
  }
  const std::uint64_t body_length = read_little_endian(bytes, length_offset, 8);
  // This keeps frame_header_bytes + body_length from wrapping around in 64 bits.
  if (body_length > std::numeric_limits<std::uint64_t>::max() - frame_header_bytes) {
    return deserialize_failure("length overflow");
  }
  // The subtraction cannot underflow, because the buffer has been checked to hold at least the
  // header.
  const std::size_t available = bytes.size() - frame_header_bytes;
  if (available < body_length) {
    return deserialize_failure("truncated body (have " + std::to_string(available) +
                               " bytes, header says " + std::to_string(body_length) +
                               " payload bytes follow the " + std::to_string(frame_header_bytes) +
                               "-byte header)");
  }
  // body_length is at most available here, so the cast to size_t keeps its value.
  const auto framed_length = frame_header_bytes + static_cast<std::size_t>(body_length);
  // Only latest-version frames carry a checksum. Bytes after the body, or after the checksum, are
  // not examined.
  if (version == latest_format_version) {
    if (available - body_length < frame_checksum_bytes) {
      return deserialize_failure(
          "missing checksum (a version " + std::to_string(latest_format_version) +
          " frame ends in " + std::to_string(frame_checksum_bytes) + " checksum bytes after its " +
          std::to_string(body_length) + "-byte body; have " +
          std::to_string(available - body_length) + ")");
    }
    const auto written =
        static_cast<std::uint32_t>(read_little_endian(bytes, framed_length, frame_checksum_bytes));
    // The checksum covers header and body but not itself, matching serialize_fit, which computes
    // it before appending it.
    const std::uint32_t computed = crc32(bytes.substr(0, framed_length));
    if (written != computed) {
      return deserialize_failure("checksum mismatch (the frame says " + std::to_string(written) +
                                 ", its bytes give " + std::to_string(computed) +
                                 "): the frame was changed after it was written");
    }
  }
  return FrameBody{static_cast<std::uint32_t>(version),
                   bytes.substr(frame_header_bytes, static_cast<std::size_t>(body_length))};
}

}  // namespace

Expected<std::string> serialize_fit(const FittedGam& fit) {
  const std::string body = encode_record_body(fit);
  std::string frame;
  frame.reserve(frame_header_bytes + body.size() + frame_checksum_bytes);
  frame += frame_magic;
  // The version follows the content: a fit without later predictor kinds is written in the first
  // format, whose frame has no checksum.
  const std::uint32_t version =
      uses_later_kinds(fit.predictor) ? latest_format_version : first_format_version;
  append_little_endian(frame, version, 4);
  // The body length is written as an 8-byte count; the header fields must match the offsets
  // frame_body reads.
  append_little_endian(frame, body.size(), 8);
  frame += body;
  if (version == latest_format_version) {
    // The CRC is taken over everything written so far: magic, version, length and body.
    append_little_endian(frame, crc32(frame), frame_checksum_bytes);
  }
  return frame;
}

Expected<FittedGam> deserialize_fit(std::string_view bytes) {
  auto frame = frame_body(bytes);
  if (!frame) {
    return std::unexpected(std::move(frame.error()));
  }
  auto fit = decode_record_body(frame->body);
  if (!fit) {
    // JSON decode errors become a message that places the failure by byte, line and column within
    // the body.
    return deserialize_failure(json_failure_text(frame->body, fit.error()));
  }
  // Consistency is checked before the version rule, so an inconsistent record reports its own
  // error first.
  if (auto consistent = check_record_consistency(*fit); !consistent) {
    return std::unexpected(std::move(consistent.error()));
  }
  // serialize_fit never writes later kinds in a first-version frame, so such a frame is refused.
  if (frame->version == first_format_version && uses_later_kinds(fit->predictor)) {
    return deserialize_failure("inconsistent record: a version " +
                               std::to_string(first_format_version) +
                               " frame holds a predictor kind of a later version");
  }
  // The body gave the labels only (none in older frames); the rest of each term's record
  // follows from the checked predictor, λ and edf.
  std::vector<std::string> labels;
  // The labels are moved out before the terms are replaced.
  for (TermRecord& term : fit->terms) {
    labels.push_back(std::move(term.label));
  }
  // Each term's record is rebuilt from the checked predictor, λ and edf, with the saved labels.
  fit->terms = term_records(fit->predictor, fit->lambda, fit->edf_per_term, labels);
  return *std::move(fit);
}

}  // namespace krelm
