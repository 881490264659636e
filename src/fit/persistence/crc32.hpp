// CRC-32 of a byte string, the checksum of zlib, gzip and PNG (reflected polynomial
// 0xEDB88320, initial value and final mask 0xFFFFFFFF): it finds every change of one to three
// bits, every burst of up to 32 bits, and so every changed digit of a frame.
#pragma once

#include <cstdint>
#include <string_view>

namespace krelm {

/// The CRC-32 of `bytes`; crc32("123456789") = 0xCBF43926.
[[nodiscard]] std::uint32_t crc32(std::string_view bytes);

}  // namespace krelm
