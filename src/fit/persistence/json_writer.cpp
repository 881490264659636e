// The compact JSON writer.
#include "json_writer.hpp"

#include "number_format.hpp"

namespace krelm {

// Called before every key and value. Right after a key it only clears the flag, so the value
// follows the colon directly. Otherwise it writes a comma unless the innermost container is still
// empty, then marks that container non-empty. With no container open, as for a lone top-level
// value, nothing is written.
void JsonWriter::separate_value() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!container_is_empty_.empty()) {
    if (!container_is_empty_.back()) {
      out_ += ',';
    }
    container_is_empty_.back() = false;
  }
}

void JsonWriter::begin_object() {
  separate_value();
  out_ += '{';
  container_is_empty_.push_back(true);
}

void JsonWriter::end_object() {
  out_ += '}';
  container_is_empty_.pop_back();
}

void JsonWriter::begin_array() {
  separate_value();
  out_ += '[';
  container_is_empty_.push_back(true);
}

void JsonWriter::end_array() {
  out_ += ']';
  container_is_empty_.pop_back();
}

void JsonWriter::key(std::string_view name) {
  separate_value();
  out_ += '"';
  out_ += name;
  out_ += "\":";
  after_key_ = true;
}

void JsonWriter::float_value(double value) {
  separate_value();
  append_json_float(out_, value);
}

void JsonWriter::unsigned_value(std::uint64_t value) {
  separate_value();
  out_ += std::to_string(value);
}

void JsonWriter::boolean_value(bool value) {
  separate_value();
  out_ += value ? "true" : "false";
}

void JsonWriter::plain_string_value(std::string_view text) {
  separate_value();
  out_ += '"';
  out_ += text;
  out_ += '"';
}

void JsonWriter::string_value(std::string_view text) {
  constexpr std::string_view hex = "0123456789abcdef";
  constexpr unsigned char first_printable = 0x20;
  separate_value();
  out_ += '"';
  for (const char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '"' || c == '\\') {
      out_ += '\\';
      out_ += c;
    } else if (byte < first_printable) {
      out_ += "\\u00";
      out_ += hex[static_cast<std::size_t>(byte >> 4U)];
      out_ += hex[static_cast<std::size_t>(byte & 0xFU)];
    } else {
      out_ += c;
    }
  }
  out_ += '"';
}

}  // namespace krelm
