// Table-driven CRC-32, one byte per step.
#include "crc32.hpp"

#include <array>
#include <cstddef>

namespace krelm {

namespace {

constexpr std::uint32_t reflected_polynomial = 0xEDB88320U;

// Each entry is a byte value shifted through eight bit steps, with the polynomial XORed in
// whenever a 1 bit falls off the low end; the table is built at compile time.
constexpr std::array<std::uint32_t, 256> crc_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t byte = 0; byte < 256; ++byte) {
    std::uint32_t value = byte;
    for (int bit = 0; bit < 8; ++bit) {
      value = (value & 1U) != 0 ? (value >> 1) ^ reflected_polynomial : value >> 1;
    }
    table[byte] = value;
  }
  return table;
}

constexpr std::array<std::uint32_t, 256> table = crc_table();

}  // namespace

std::uint32_t crc32(std::string_view bytes) {
  // The register starts at all ones and is complemented at the end, so an empty input gives 0.
  std::uint32_t value = 0xFFFFFFFFU;
  for (const char byte : bytes) {
    // The low byte of the register XOR the input byte picks the table entry, which is XORed into
    // the register shifted right by one byte.
    value = table[(value ^ static_cast<unsigned char>(byte)) & 0xFFU] ^ (value >> 8);
  }
  return value ^ 0xFFFFFFFFU;
}

}  // namespace krelm
