// Typed value readers and array objects of the serialised fit.
#include "field_readers.hpp"

#include <array>
#include <limits>
#include <utility>

#include "number_format.hpp"

namespace krelm {

namespace {

// These words fill the "invalid type" messages; the final return covers a kind value outside the
// enumerators.
std::string_view kind_description(JsonValueKind kind) {
  switch (kind) {
    case JsonValueKind::Object:
      return "map";
    case JsonValueKind::Array:
      return "sequence";
    case JsonValueKind::String:
      return "string";
    case JsonValueKind::Number:
      return "number";
    case JsonValueKind::Boolean:
      return "boolean";
    case JsonValueKind::Null:
      return "null";
  }
  return "value";
}

// The parts of an array object before they are shaped into a vector or matrix.
struct ArrayObject {
  std::vector<std::uint64_t> dims;
  std::vector<double> data;
};

// The order of the names matches ArrayObjectField, so claim returns 0 for "v", 1 for "dim" and 2
// for "data".
constexpr std::array<std::string_view, 3> array_object_fields = {"v", "dim", "data"};

enum ArrayObjectField : std::size_t { VersionField, DimField, DataField };

// The field index comes from FieldSet::claim; any index other than the version and dim fields
// reads the data.
JsonResult<void> read_array_field(JsonReader& reader, std::size_t field, std::size_t rank,
                                  ArrayObject& array) {
  if (field == VersionField) {
    auto version = read_unsigned(reader);
    if (!version) {
      return std::unexpected(std::move(version.error()));
    }
    // Only array version 1 is accepted.
    if (*version != 1) {
      return std::unexpected(reader.error_here("unknown array version"));
    }
    return {};
  }
  if (field == DimField) {
    auto dims = read_unsigned_list(reader);
    if (!dims) {
      return std::unexpected(std::move(dims.error()));
    }
    // rank is 1 for vectors and 2 for matrices: dim [3, 4] read as a vector fails with "invalid
    // length 2, expected 1 dimension".
    if (dims->size() != rank) {
      return std::unexpected(
          reader.error_here("invalid length " + std::to_string(dims->size()) + ", expected " +
                            (rank == 1 ? "1 dimension" : std::to_string(rank) + " dimensions")));
    }
    array.dims = std::move(*dims);
    return {};
  }
  // Elements are read with read_number, so a null inside data is refused rather than read as NaN.
  auto data = read_json_array<double>(reader, "a sequence of f64", read_number);
  if (!data) {
    return std::unexpected(std::move(data.error()));
  }
  array.data = std::move(*data);
  return {};
}

// Whether the dims multiply out to exactly the data count. The product is checked for
// overflow against Eigen's signed index, so no extent that cannot be held gets through.
bool dims_match_data(const ArrayObject& array) {
  constexpr auto index_max = static_cast<std::uint64_t>(std::numeric_limits<Eigen::Index>::max());
  std::uint64_t product = 1;
  for (const std::uint64_t extent : array.dims) {
    if (extent > index_max) {
      return false;
    }
    // The bound is tested before multiplying: dims [2^40, 2^40] fail with a 64-bit index, since
    // 2^40 exceeds the maximum divided by 2^40. A zero extent skips the division and makes the
    // product 0, so dims [0, 5] match empty data.
    if (extent != 0 && product > index_max / extent) {
      return false;
    }
    product *= extent;
  }
  return product == array.data.size();
}

// The three fields may come in any order, each at most once.
JsonResult<ArrayObject> read_array_object(JsonReader& reader, std::size_t rank) {
  auto kind = reader.peek_kind();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (*kind != JsonValueKind::Object) {
    return std::unexpected(invalid_type_error(reader, "an array object"));
  }
  if (auto opened = reader.begin_object(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  FieldSet fields(array_object_fields);
  ArrayObject array;
  while (true) {
    auto key = reader.next_key();
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    // An empty key marks the end of the object.
    if (!key->has_value()) {
      break;
    }
    auto field = fields.claim(**key, reader);
    if (!field) {
      return std::unexpected(std::move(field.error()));
    }
    // An unknown key is refused rather than skipped.
    if (!field->has_value()) {
      return std::unexpected(
          reader.error_here("unknown field `" + **key + "`, expected one of `v`, `dim`, `data`"));
    }
    if (auto read = read_array_field(reader, **field, rank, array); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  // A missing field is reported before the size check, which needs both dim and data.
  if (auto complete = fields.require_all(reader); !complete) {
    return std::unexpected(std::move(complete.error()));
  }
  // The product of dims must equal the data count: dim [2, 3] needs exactly 6 numbers.
  if (!dims_match_data(array)) {
    return std::unexpected(reader.error_here("data and dimension must match in size"));
  }
  return array;
}

}  // namespace

JsonResult<std::optional<std::size_t>> FieldSet::claim(std::string_view key,
                                                       const JsonReader& reader) {
  // A linear scan suffices for the few names of one object.
  for (std::size_t i = 0; i < names_.size(); ++i) {
    if (names_[i] == key) {
      // A repeated key is refused even when both values are equal.
      if (seen_[i]) {
        return std::unexpected(reader.error_here("duplicate field `" + std::string(key) + "`"));
      }
      seen_[i] = true;
      return std::optional<std::size_t>(i);
    }
  }
  // An unknown key yields an empty optional rather than an error; the caller decides how to treat
  // it.
  return std::optional<std::size_t>();
}

JsonResult<void> FieldSet::require_all(const JsonReader& reader) const {
  for (std::size_t i = 0; i < names_.size(); ++i) {
    // Only the first missing field, in declaration order, is reported.
    if (!seen_[i]) {
      return std::unexpected(reader.error_here("missing field `" + std::string(names_[i]) + "`"));
    }
  }
  return {};
}

JsonError invalid_type_error(JsonReader& reader, std::string_view expected) {
  auto kind = reader.peek_kind();
  if (!kind) {
    // When the next value cannot even be peeked, that error is returned instead of a type error.
    return std::move(kind.error());
  }
  return reader.error_at_next("invalid type: " + std::string(kind_description(*kind)) +
                              ", expected " + std::string(expected));
}

JsonResult<double> read_float(JsonReader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  // A null is consumed and read as NaN; any other non-number goes on to read_number, which refuses
  // it with "expected f64".
  if (*kind == JsonValueKind::Null) {
    if (auto null = reader.read_null(); !null) {
      return std::unexpected(std::move(null.error()));
    }
    return std::numeric_limits<double>::quiet_NaN();
  }
  return read_number(reader);
}

JsonResult<double> read_number(JsonReader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (*kind != JsonValueKind::Number) {
    return std::unexpected(invalid_type_error(reader, "f64"));
  }
  auto token = reader.read_number();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  // The reader's position goes along so a parse failure can be placed in the text.
  return parse_json_float(*token, reader.position());
}

JsonResult<std::uint64_t> read_unsigned(JsonReader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (*kind != JsonValueKind::Number) {
    return std::unexpected(invalid_type_error(reader, "u64"));
  }
  auto token = reader.read_number();
  if (!token) {
    return std::unexpected(std::move(token.error()));
  }
  return parse_json_unsigned(*token, reader.position());
}

JsonResult<bool> read_bool(JsonReader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (*kind != JsonValueKind::Boolean) {
    return std::unexpected(invalid_type_error(reader, "a boolean"));
  }
  return reader.read_boolean();
}

JsonResult<std::string> read_tag(JsonReader& reader, std::string_view expected) {
  auto kind = reader.peek_kind();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (*kind != JsonValueKind::String) {
    return std::unexpected(invalid_type_error(reader, expected));
  }
  return reader.read_string();
}

JsonResult<Vector> read_float_list(JsonReader& reader) {
  auto values = read_json_array<double>(reader, "a sequence of f64", read_number);
  if (!values) {
    return std::unexpected(std::move(values.error()));
  }
  // The Map views the elements of values; converting it to the returned Vector copies them before
  // values is destroyed.
  return Eigen::Map<const Vector>(values->data(), static_cast<Eigen::Index>(values->size()));
}

JsonResult<std::vector<std::uint64_t>> read_unsigned_list(JsonReader& reader) {
  return read_json_array<std::uint64_t>(reader, "a sequence of u64", read_unsigned);
}

JsonResult<Vector> read_vector_object(JsonReader& reader) {
  auto array = read_array_object(reader, 1);
  if (!array) {
    return std::unexpected(std::move(array.error()));
  }
  // The data is copied out of the array object as for a plain list.
  return Eigen::Map<const Vector>(array->data.data(),
                                  static_cast<Eigen::Index>(array->data.size()));
}

JsonResult<RowMatrix> read_matrix_object(JsonReader& reader) {
  auto array = read_array_object(reader, 2);
  if (!array) {
    return std::unexpected(std::move(array.error()));
  }
  // dims has exactly two entries here and their product equals the data count. The row-major Map
  // reads dim [2, 3] with data 1…6 as rows (1, 2, 3) and (4, 5, 6).
  return Eigen::Map<const RowMatrix>(array->data.data(), static_cast<Eigen::Index>(array->dims[0]),
                                     static_cast<Eigen::Index>(array->dims[1]));
}

}  // namespace krelm
