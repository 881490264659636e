// The byte frame of a persisted fit: a 17-byte header (the magic "KRELM", the format version
// as u32 LE, body length d as u64 LE) followed by the d-byte compact JSON body. A fit built
// only from the first predictor kinds is written as version 1, byte for byte as before the
// later kinds existed; one that uses a later kind (linear, factor, cyclic, varying-
// coefficient, tensor interaction) is written as version 3: the version 2 layout followed by
// a 4-byte trailer, the CRC-32 (u32 LE) of the 17 + d bytes before it, so that any changed
// digit of header or body is refused on reading. Versions 1 and 2, which have no trailer, are
// read as before: frames written before the checksum existed keep loading. This is the
// public face of persistence; the Python methods serialize, deserialize and __reduce__ use
// only these two functions.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "../../error.hpp"
#include "../fitted_gam.hpp"

namespace krelm {

inline constexpr std::size_t frame_header_bytes = 17;
inline constexpr std::uint32_t first_format_version = 1;
/// Later predictor kinds, no checksum: still read, no longer written.
inline constexpr std::uint32_t unchecked_later_format_version = 2;
inline constexpr std::uint32_t latest_format_version = 3;
inline constexpr std::size_t frame_checksum_bytes = 4;

/// The frame of `fit`: exactly 17 + d bytes for version 1, 17 + d + 4 for version 3. Every
/// finite number reads back bit for bit; a NaN or an infinity is written as null (which reads
/// back as NaN in a scalar field and is refused in an array). Never fails for records built by
/// this system; the error slot is "FittedGam::serialize: JSON encode failed: …".
[[nodiscard]] Expected<std::string> serialize_fit(const FittedGam& fit);

/// Rebuilds a record from a frame; bytes after the body (after the checksum, for version 3)
/// are ignored. Every error is an InvalidParameter, checked in this order: "buffer too
/// short", "bad magic", "unsupported format_version", "length overflow", "truncated body",
/// "missing checksum" and "checksum mismatch" (version 3), "JSON decode failed at byte {pos}:
/// {detail} at line {line} column {column}", "inconsistent record: {what}" (a version 1 frame
/// holding a later predictor kind is one) (each prefixed "FittedGam::deserialize: "). No input,
/// however damaged, reads out of bounds or allocates beyond a constant multiple of its own size.
[[nodiscard]] Expected<FittedGam> deserialize_fit(std::string_view bytes);

}  // namespace krelm
