// The record level of the JSON body: fourteen fields, by key or by position.
#include "record_reader.hpp"

#include <algorithm>
#include <array>
#include <cstddef>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "../../family/family.hpp"
#include "field_readers.hpp"
#include "predictor_reader.hpp"

namespace krelm {

namespace {

// Declaration order of FittedGam, which is also the order of the array form.
constexpr std::array<std::string_view, 14> record_fields = {
    "beta",    "rho",       "lambda",     "scale",     "edf_total", "edf_per_term", "n",
    "n_iters", "converged", "reml_value", "predictor", "vcov",      "link_kind",    "shape_params"};
// Indices into record_fields.
enum RecordField : std::size_t {
  // The enumerators must stay in the same order as record_fields. read_record_field switches on
  // these values, and read_record_sequence passes its loop index straight in as the field number.
  BetaField,
  RhoField,
  LambdaField,
  ScaleField,
  EdfTotalField,
  EdfPerTermField,
  NField,
  NItersField,
  ConvergedField,
  RemlValueField,
  PredictorField,
  VcovField,
  LinkKindField,
  ShapeParamsField,
};

// Reads a tag and compares it exactly and case-sensitively with the three link names. Any other
// name is reported at the reader's current position, together with the list of accepted names.
JsonResult<LinkKind> read_link_kind(JsonReader& reader) {
  auto name = read_tag(reader, "a link kind");
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  if (*name == "Identity") {
    return LinkKind::Identity;
  }
  if (*name == "Log") {
    return LinkKind::Log;
  }
  if (*name == "Logit") {
    return LinkKind::Logit;
  }
  return std::unexpected(reader.error_here("unknown variant `" + *name +
                                           "`, expected one of `Identity`, `Log`, `Logit`"));
}

// The default branch handles ShapeParamsField and also any larger index. Callers therefore pass
// only indices 0 to 13: the index returned by fields.claim in the object form, or the loop index
// bounded by record_fields.size() in the array form. Each branch reads one value and stores it
// through store_into, which passes any read error back.
JsonResult<void> read_record_field(JsonReader& reader, std::size_t field, FittedGam& fit) {
  switch (field) {
    case BetaField:
      return store_into(read_vector_object(reader), fit.beta);
    case RhoField:
      return store_into(read_vector_object(reader), fit.rho);
    case LambdaField:
      return store_into(read_vector_object(reader), fit.lambda);
    case ScaleField:
      return store_into(read_float(reader), fit.scale);
    case EdfTotalField:
      return store_into(read_float(reader), fit.edf_total);
    case EdfPerTermField:
      return store_into(read_vector_object(reader), fit.edf_per_term);
    case NField:
      return store_into(read_unsigned(reader), fit.n);
    case NItersField:
      return store_into(read_unsigned(reader), fit.n_iters);
    case ConvergedField:
      return store_into(read_bool(reader), fit.converged);
    case RemlValueField:
      return store_into(read_float(reader), fit.reml_value);
    case PredictorField:
      return store_into(read_predictor(reader), fit.predictor);
    case VcovField:
      return store_into(read_matrix_object(reader), fit.vcov);
    case LinkKindField:
      return store_into(read_link_kind(reader), fit.link_kind);
    default:
      return store_into(read_vector_object(reader), fit.shape_params);
  }
}

// A name that family_named recognises is still rejected unless it is that family's first accepted
// name. This is the only spelling write_fit_record ever emits, so any other alias fails as an
// unknown family.
JsonResult<FamilyKind> read_family(JsonReader& reader) {
  auto name = read_tag(reader, "a family name");
  if (!name) {
    return std::unexpected(std::move(name.error()));
  }
  const auto kind = family_named(*name);
  if (!kind || traits_of(*kind).accepted_names.front() != *name) {
    return std::unexpected(reader.error_here("unknown family `" + *name + "`"));
  }
  return *kind;
}

// {"name": value, ...}: the options the family reads, each once.
JsonResult<std::vector<FamilyOption>> read_family_options(JsonReader& reader, FamilyKind kind) {
  // The kind is peeked before begin_object so that a non-object value fails with a type error
  // naming "a map of family options".
  auto peeked = reader.peek_kind();
  if (!peeked) {
    return std::unexpected(std::move(peeked.error()));
  }
  if (*peeked != JsonValueKind::Object) {
    return std::unexpected(invalid_type_error(reader, "a map of family options"));
  }
  if (auto opened = reader.begin_object(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // The keys allowed here are exactly the option names listed in the family's traits.
  const std::span<const std::string_view> reads = traits_of(kind).options;
  std::vector<FamilyOption> options;
  while (true) {
    auto key = reader.next_key();
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    // An empty key result means the object has closed, so the options collected so far are the
    // result, possibly none.
    if (!key->has_value()) {
      return options;
    }
    const std::string& name = **key;
    // A repeated key is found by scanning the options already read. Both an unknown key and a
    // repeat produce the same "unexpected family option" error.
    const bool repeated = std::ranges::any_of(
        options, [&name](const FamilyOption& option) { return option.name == name; });
    if (std::ranges::find(reads, std::string_view(name)) == reads.end() || repeated) {
      return std::unexpected(reader.error_here("unexpected family option `" + name + "`"));
    }
    // "r" is the only option read as an unsigned integer. It is stored as a double with whole set
    // to true, so write_fit_record writes it back as an integer: "r": 3 becomes {"r", 3.0, true}
    // and is written again as 3.
    const bool whole = name == "r";
    if (whole) {
      auto count = read_unsigned(reader);
      if (!count) {
        return std::unexpected(std::move(count.error()));
      }
      options.push_back({name, static_cast<double>(*count), true});
    } else {
      auto value = read_float(reader);
      if (!value) {
        return std::unexpected(std::move(value.error()));
      }
      options.push_back({name, *value, false});
    }
  }
}

// The kind is checked before read_string, so a non-string label fails with a type error naming "a
// term label".
JsonResult<std::string> read_label(JsonReader& reader) {
  auto peeked = reader.peek_kind();
  if (!peeked) {
    return std::unexpected(std::move(peeked.error()));
  }
  if (*peeked != JsonValueKind::String) {
    return std::unexpected(invalid_type_error(reader, "a term label"));
  }
  return reader.read_string();
}

// The optional keys after the fourteen: the fit method, and the family, its options and the
// term labels. Options are read after the family, whose row says which it takes.
struct OptionalFields {
  // family is set when the "family" key is read. options stays empty unless "family_options"
  // appears, and labels stays empty when "term_labels" is absent.
  std::optional<FamilyKind> family;
  std::optional<std::vector<FamilyOption>> options;
  std::vector<std::string> labels;
};

// Returns true when the key is one of the four optional keys and its value has been consumed.
// Returns false without reading anything, so the caller can treat the key as a record field.
JsonResult<bool> read_optional_field(JsonReader& reader, const std::string& key, FittedGam& fit,
                                     OptionalFields& optional) {
  if (key == "fit_method") {  // written only by fits of the fast method
    auto method = read_tag(reader, "a fit method");
    if (!method) {
      return std::unexpected(std::move(method.error()));
    }
    if (*method != "fast") {
      return std::unexpected(
          reader.error_here("unknown variant `" + *method + "`, expected `fast`"));
    }
    // Only "fast" is accepted. When the key is absent, fit.method keeps the value FittedGam is
    // constructed with.
    fit.method = FitMethod::Fast;
    return true;
  }
  if (key == "family") {
    auto kind = read_family(reader);
    if (!kind) {
      return std::unexpected(std::move(kind.error()));
    }
    optional.family = *kind;
    return true;
  }
  if (key == "family_options") {
    // The family must come earlier in the object than its options, because the family's traits
    // decide which option names are allowed. The reverse order is an error.
    if (!optional.family) {
      return std::unexpected(reader.error_here("family_options before family"));
    }
    auto options = read_family_options(reader, *optional.family);
    if (!options) {
      return std::unexpected(std::move(options.error()));
    }
    optional.options = *std::move(options);
    return true;
  }
  if (key == "term_labels") {
    auto labels = read_json_array<std::string>(reader, "a list of term labels", read_label);
    if (!labels) {
      return std::unexpected(std::move(labels.error()));
    }
    optional.labels = *std::move(labels);
    return true;
  }
  return false;
}

// Keys may appear in any order. Optional keys are tried first, so they never reach the FieldSet of
// the fourteen record fields.
JsonResult<FittedGam> read_record_object(JsonReader& reader) {
  if (auto opened = reader.begin_object(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  FieldSet fields(record_fields);
  FittedGam fit;
  OptionalFields optional;
  while (true) {
    auto key = reader.next_key();
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    if (!key->has_value()) {
      break;
    }
    auto optional_read = read_optional_field(reader, **key, fit, optional);
    if (!optional_read) {
      return std::unexpected(std::move(optional_read.error()));
    }
    if (*optional_read) {
      continue;
    }
    auto field = fields.claim(**key, reader);
    if (!field) {
      return std::unexpected(std::move(field.error()));
    }
    // When claim yields no index, the value is skipped rather than stored in the record.
    const JsonResult<void> read =
        field->has_value() ? read_record_field(reader, **field, fit) : reader.skip_value();
    if (!read) {
      return std::unexpected(read.error());
    }
  }
  // This runs only after the closing brace, so a record missing any of the fourteen fields fails
  // here.
  if (auto complete = fields.require_all(reader); !complete) {
    return std::unexpected(std::move(complete.error()));
  }
  if (optional.family) {
    // Options absent from the body become an empty list. Options are stored only when a family was
    // read.
    fit.family =
        FamilyRecord{*optional.family, optional.options.value_or(std::vector<FamilyOption>{})};
  }
  // Labels only: the deserialiser completes each term's record once the predictor is checked.
  for (std::string& label : optional.labels) {
    // Each label becomes a TermRecord with only its label filled in.
    TermRecord term;
    term.label = std::move(label);
    fit.terms.push_back(std::move(term));
  }
  return fit;
}

// The array form is purely positional: exactly fourteen values in record_fields order. It has no
// place for fit_method, family or labels, so those keep their constructed values.
JsonResult<FittedGam> read_record_sequence(JsonReader& reader) {
  constexpr const char* expected_length = ", expected an array of 14 values";
  if (auto opened = reader.begin_array(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  FittedGam fit;
  for (std::size_t field = 0; field < record_fields.size(); ++field) {
    auto more = reader.has_next_element();
    if (!more) {
      return std::unexpected(std::move(more.error()));
    }
    // Too few values: the message reports how many were read. For example, five values give
    // "invalid length 5, expected an array of 14 values".
    if (!*more) {
      return std::unexpected(
          reader.error_here("invalid length " + std::to_string(field) + expected_length));
    }
    if (auto read = read_record_field(reader, field, fit); !read) {
      return std::unexpected(std::move(read.error()));
    }
  }
  auto more = reader.has_next_element();
  if (!more) {
    return std::unexpected(std::move(more.error()));
  }
  // A fifteenth value is reported at that extra element.
  if (*more) {
    return std::unexpected(
        reader.error_at_next(std::string("invalid length: more than 14 values") + expected_length));
  }
  return fit;
}

}  // namespace

// Peeking chooses the object or array form. Anything else is a type error, and expect_end rejects
// content that follows a successfully read record.
JsonResult<FittedGam> decode_record_body(std::string_view body) {
  JsonReader reader(body);
  auto kind = reader.peek_kind();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  JsonResult<FittedGam> fit;
  if (*kind == JsonValueKind::Object) {
    fit = read_record_object(reader);
  } else if (*kind == JsonValueKind::Array) {
    fit = read_record_sequence(reader);
  } else {
    return std::unexpected(invalid_type_error(reader, "struct FittedGam"));
  }
  if (!fit) {
    return fit;
  }
  if (auto end = reader.expect_end(); !end) {
    return std::unexpected(std::move(end.error()));
  }
  return fit;
}

}  // namespace krelm
