// Predictor objects: a look-ahead for "kind", then one reader per payload.
#include "predictor_reader.hpp"

#include <array>
#include <cstddef>
#include <string>
#include <string_view>
#include <utility>

#include "field_readers.hpp"

namespace krelm {

namespace {

// In the order of the Predictor variants, which is also the order messages list them in.
constexpr std::array<std::string_view, 11> predictor_tags = {
    "cr",     "re",     "cr_stable", "additive",           "tensor", "linear",
    "factor", "cyclic", "varying",   "tensor_interaction", "pspline"};
// The enumerators follow the order of predictor_tags, so the index returned by match_predictor_tag
// is compared directly against them in read_predictor. A tag inserted into the array without a
// matching enumerator at the same position would send every later kind to the wrong payload
// reader.
enum PredictorTag : std::size_t {
  CrTag,
  ReTag,
  CrStableTag,
  AdditiveTag,
  TensorTag,
  LinearTag,
  FactorTag,
  CyclicTag,
  VaryingTag,
  TensorInteractionTag,
  PSplineTag
};

// Linear search over the eleven tags, returning the position of the first match. On no match, the
// message lists every known tag in backticks, joined by ", ", for example "unknown variant
// `spline`, expected one of `cr`, `re`, `cr_stable`, …".
JsonResult<std::size_t> match_predictor_tag(const std::string& tag, const JsonReader& reader) {
  for (std::size_t i = 0; i < predictor_tags.size(); ++i) {
    if (predictor_tags[i] == tag) {
      return i;
    }
  }
  std::string expected;
  for (const std::string_view known : predictor_tags) {
    expected.append(expected.empty() ? "" : ", ").append("`").append(known).append("`");
  }
  return std::unexpected(
      reader.error_here("unknown variant `" + tag + "`, expected one of " + expected));
}

// Walks the whole object once to find its tag. The payload readers need the variant before
// they see the first field, and the tag may come last; the reader rewinds afterwards.
JsonResult<std::size_t> look_ahead_for_kind(JsonReader& reader) {
  // The object is opened and walked to its end here, but the caller rewinds to its mark
  // afterwards, so every key and value consumed in this pass is read again by the payload reader.
  if (auto opened = reader.begin_object(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  std::optional<std::size_t> tag_index;
  while (true) {
    auto key = reader.next_key();
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    // An empty optional key means the object's closing brace was reached; the loop ends and the
    // presence of "kind" is checked below.
    if (!key->has_value()) {
      break;
    }
    // Values under other keys are only skipped in this pass; their contents are decoded after the
    // rewind, by the payload reader.
    if (**key != "kind") {
      if (auto skipped = reader.skip_value(); !skipped) {
        return std::unexpected(std::move(skipped.error()));
      }
      continue;
    }
    // A second "kind" is refused even when it repeats the same tag.
    if (tag_index) {
      return std::unexpected(reader.error_here("duplicate field `kind`"));
    }
    auto tag = read_tag(reader, "a predictor kind");
    if (!tag) {
      return std::unexpected(std::move(tag.error()));
    }
    auto matched = match_predictor_tag(*tag, reader);
    if (!matched) {
      return std::unexpected(std::move(matched.error()));
    }
    tag_index = *matched;
  }
  // An object without "kind", including the empty object {}, fails here after its closing brace
  // has been consumed.
  if (!tag_index) {
    return std::unexpected(reader.error_here("missing field `kind`"));
  }
  return *tag_index;
}

// Reads the object of one payload: `read_field(reader, index, payload)` for each known
// field, "kind" (already checked by the look-ahead) and unknown keys skipped.
template <class Payload, std::size_t N, class ReadField>
JsonResult<Payload> read_payload(JsonReader& reader,
                                 const std::array<std::string_view, N>& field_names,
                                 ReadField read_field) {
  // Opens the object a second time, since read_predictor rewound the reader to before its opening
  // brace.
  if (auto opened = reader.begin_object(); !opened) {
    return std::unexpected(std::move(opened.error()));
  }
  // FieldSet tracks which of field_names have been seen; claim supplies the index within
  // field_names, and its failures are returned unchanged.
  FieldSet fields(field_names);
  // The payload starts default-constructed and is filled only through read_field; require_all
  // after the loop makes sure every listed field was seen once.
  Payload payload;
  while (true) {
    auto key = reader.next_key();
    if (!key) {
      return std::unexpected(std::move(key.error()));
    }
    if (!key->has_value()) {
      break;
    }
    // An unset field index means the value is skipped rather than decoded. That always happens for
    // "kind", which the look-ahead already validated, and also whenever claim yields no index.
    std::optional<std::size_t> field;
    if (**key != "kind") {
      auto claimed = fields.claim(**key, reader);
      if (!claimed) {
        return std::unexpected(std::move(claimed.error()));
      }
      field = *claimed;
    }
    // read_field receives the position of the name in field_names, so each per-kind reader can
    // switch on its own enum of indices.
    const JsonResult<void> read = field ? read_field(reader, *field, payload) : reader.skip_value();
    if (!read) {
      return std::unexpected(read.error());
    }
  }
  // Missing fields are reported only after the whole object has been read, so an error inside an
  // earlier field takes precedence over a missing one.
  if (auto complete = fields.require_all(reader); !complete) {
    return std::unexpected(std::move(complete.error()));
  }
  return payload;
}

// Field lists in declaration order; the enums below name their indices.
constexpr std::array<std::string_view, 2> cr_fields = {"knots", "centring"};
// Indices into cr_fields. The cyclic and pspline payloads are read with cr_fields as well, and
// their readers compare against CrKnots too.
enum CrField : std::size_t { CrKnots, CrCentring };

JsonResult<void> read_cr_field(JsonReader& reader, std::size_t field, CrPredictor& cr) {
  if (field == CrKnots) {
    return store_into(read_vector_object(reader), cr.knots);
  }
  return store_into(read_matrix_object(reader), cr.centring);
}

constexpr std::array<std::string_view, 1> re_fields = {"levels"};

// re_fields has a single entry, so the index is always 0 and is ignored.
JsonResult<void> read_re_field(JsonReader& reader, std::size_t /*field*/, RePredictor& re) {
  return store_into(read_float_list(reader), re.levels);
}

constexpr std::array<std::string_view, 3> cr_stable_fields = {"knots", "centring", "reparam_v"};
enum CrStableField : std::size_t { StableKnots, StableCentring, StableReparamV };

// The default arm takes StableReparamV, the only index left among the three names.
JsonResult<void> read_cr_stable_field(JsonReader& reader, std::size_t field,
                                      CrStablePredictor& stable) {
  switch (field) {
    case StableKnots:
      return store_into(read_vector_object(reader), stable.knots);
    case StableCentring:
      return store_into(read_matrix_object(reader), stable.centring);
    default:
      return store_into(read_matrix_object(reader), stable.reparam_v);
  }
}

using ColumnRange = std::pair<std::uint64_t, std::uint64_t>;

// Reads an array of any length first and checks the length afterwards, so [3] fails with "invalid
// length 1, expected a pair [first, last_exclusive]". The order of first and last is checked
// later, by the record consistency check.
JsonResult<ColumnRange> read_column_range(JsonReader& reader) {
  auto bounds =
      read_json_array<std::uint64_t>(reader, "a pair [first, last_exclusive]", read_unsigned);
  if (!bounds) {
    return std::unexpected(std::move(bounds.error()));
  }
  if (bounds->size() != 2) {
    return std::unexpected(reader.error_here("invalid length " + std::to_string(bounds->size()) +
                                             ", expected a pair [first, last_exclusive]"));
  }
  return ColumnRange((*bounds)[0], (*bounds)[1]);
}

constexpr std::array<std::string_view, 3> additive_fields = {"term_predictors", "cols_used",
                                                             "term_col_ranges"};
enum AdditiveField : std::size_t { AdditiveTerms, AdditiveColsUsed, AdditiveColRanges };

JsonResult<void> read_additive_field(JsonReader& reader, std::size_t field,
                                     AdditivePredictor& additive) {
  // The three arrays are meant to hold one entry per term, but their lengths are compared only by
  // the record consistency check, not while reading.
  switch (field) {
    case AdditiveTerms: {
      // Recursion here is bounded: each level opens an object and an array, and the reader
      // refuses to open more than its depth cap.
      auto terms = read_json_array<Predictor>(reader, "a sequence of predictors", read_predictor);
      return store_into(std::move(terms), additive.term_predictors);
    }
    case AdditiveColsUsed: {
      auto columns = read_json_array<std::vector<std::uint64_t>>(
          reader, "a sequence of column lists", read_unsigned_list);
      return store_into(std::move(columns), additive.cols_used);
    }
    default: {
      auto ranges =
          read_json_array<ColumnRange>(reader, "a sequence of column ranges", read_column_range);
      return store_into(std::move(ranges), additive.term_col_ranges);
    }
  }
}

// A margin basis is a tag alone. Any tag other than "cr" fails with "unknown variant `x`, expected
// `cr`", and nothing is returned because there is only the one kind.
JsonResult<void> read_margin_basis(JsonReader& reader) {
  auto tag = read_tag(reader, "a margin basis kind");
  if (!tag) {
    return std::unexpected(std::move(tag.error()));
  }
  if (*tag != "cr") {
    return std::unexpected(reader.error_here("unknown variant `" + *tag + "`, expected `cr`"));
  }
  return {};
}

constexpr std::array<std::string_view, 9> tensor_fields = {
    "col_a", "col_b", "bs_a", "bs_b", "knots_a", "knots_b", "xp_a", "xp_b", "centring"};
enum TensorField : std::size_t {
  TensorColA,
  TensorColB,
  TensorBsA,
  TensorBsB,
  TensorKnotsA,
  TensorKnotsB,
  TensorXpA,
  TensorXpB,
  TensorCentring,
};

// col_a and col_b are read as unsigned column indices. The knots_ and xp_ fields are checked
// against each other only after reading.
JsonResult<void> read_tensor_field(JsonReader& reader, std::size_t field, TensorPredictor& tensor) {
  switch (field) {
    case TensorColA:
      return store_into(read_unsigned(reader), tensor.col_a);
    case TensorColB:
      return store_into(read_unsigned(reader), tensor.col_b);
    case TensorBsA:
    case TensorBsB:
      // The cubic regression spline is the only margin kind, so there is nothing to store.
      return read_margin_basis(reader);
    case TensorKnotsA:
      return store_into(read_vector_object(reader), tensor.knots_a);
    case TensorKnotsB:
      return store_into(read_vector_object(reader), tensor.knots_b);
    case TensorXpA:
      return store_into(read_matrix_object(reader), tensor.xp_a);
    case TensorXpB:
      return store_into(read_matrix_object(reader), tensor.xp_b);
    default:
      return store_into(read_matrix_object(reader), tensor.centring);
  }
}

constexpr std::array<std::string_view, 1> linear_fields = {"cols"};

// linear_fields has one entry, so the index is ignored. An empty cols list reads fine here and is
// refused by the consistency check.
JsonResult<void> read_linear_field(JsonReader& reader, std::size_t /*field*/,
                                   LinearPredictor& linear) {
  return store_into(read_unsigned_list(reader), linear.cols);
}

constexpr std::array<std::string_view, 2> factor_fields = {"col", "levels"};
enum FactorField : std::size_t { FactorCol, FactorLevels };

// Whether the levels are ascending, and whether there are at least two, is checked after decoding,
// not here.
JsonResult<void> read_factor_field(JsonReader& reader, std::size_t field, FactorPredictor& factor) {
  if (field == FactorCol) {
    return store_into(read_unsigned(reader), factor.col);
  }
  return store_into(read_float_list(reader), factor.levels);
}

// Read with cr_fields, so a cyclic payload's JSON has the same "knots" and "centring" keys as a cr
// payload; only the "kind" tag tells the two apart.
JsonResult<void> read_cyclic_field(JsonReader& reader, std::size_t field, CyclicPredictor& cyclic) {
  if (field == CrKnots) {  // the same two fields as a cr payload
    return store_into(read_vector_object(reader), cyclic.knots);
  }
  return store_into(read_matrix_object(reader), cyclic.centring);
}

constexpr std::array<std::string_view, 3> varying_fields = {"col", "by_col", "smooth"};
enum VaryingField : std::size_t { VaryingCol, VaryingByCol, VaryingSmooth };

JsonResult<void> read_varying_field(JsonReader& reader, std::size_t field,
                                    VaryingPredictor& varying) {
  switch (field) {
    case VaryingCol:
      return store_into(read_unsigned(reader), varying.col);
    case VaryingByCol:
      return store_into(read_unsigned(reader), varying.by_col);
    // smooth is read as an array of predictors, recursing through read_predictor as additive terms
    // do. The consistency check later requires exactly one entry.
    default: {
      auto smooth = read_json_array<Predictor>(reader, "a sequence of predictors", read_predictor);
      return store_into(std::move(smooth), varying.smooth);
    }
  }
}

constexpr std::array<std::string_view, 6> interaction_fields = {
    "col_a", "col_b", "knots_a", "knots_b", "centring_a", "centring_b"};
enum InteractionField : std::size_t {
  InteractionColA,
  InteractionColB,
  InteractionKnotsA,
  InteractionKnotsB,
  InteractionCentringA,
  InteractionCentringB
};

// Each of the six fields has its own arm. The two margins are validated separately by the
// consistency check, each as a centred cr smooth.
JsonResult<void> read_interaction_field(JsonReader& reader, std::size_t field,
                                        TensorInteractionPredictor& interaction) {
  switch (field) {
    case InteractionColA:
      return store_into(read_unsigned(reader), interaction.col_a);
    case InteractionColB:
      return store_into(read_unsigned(reader), interaction.col_b);
    case InteractionKnotsA:
      return store_into(read_vector_object(reader), interaction.knots_a);
    case InteractionKnotsB:
      return store_into(read_vector_object(reader), interaction.knots_b);
    case InteractionCentringA:
      return store_into(read_matrix_object(reader), interaction.centring_a);
    default:
      return store_into(read_matrix_object(reader), interaction.centring_b);
  }
}

// The same two fields, and the same indices, as a cr payload, but stored into a PSplinePredictor.
JsonResult<void> read_pspline_field(JsonReader& reader, std::size_t field,
                                    PSplinePredictor& pspline) {
  if (field == CrKnots) {  // the same two fields as a cr payload
    return store_into(read_vector_object(reader), pspline.knots);
  }
  return store_into(read_matrix_object(reader), pspline.centring);
}

// Moves a successful payload into the Predictor variant; an error is passed on unchanged.
template <class Payload>
JsonResult<Predictor> as_predictor(JsonResult<Payload>&& payload) {
  if (!payload) {
    return std::unexpected(std::move(payload.error()));
  }
  return Predictor{std::move(*payload)};
}

}  // namespace

// Two passes over the same object. A non-object fails at once with "a predictor object" as the
// expected type. Otherwise the reader's position is marked, look_ahead_for_kind walks the object
// to find "kind", and the reader is rewound to the mark. The payload reader chosen by the tag then
// reads the object again from its opening brace.
JsonResult<Predictor> read_predictor(JsonReader& reader) {
  auto kind = reader.peek_kind();
  if (!kind) {
    return std::unexpected(std::move(kind.error()));
  }
  if (*kind != JsonValueKind::Object) {
    return std::unexpected(invalid_type_error(reader, "a predictor object"));
  }
  const JsonReader::Mark start = reader.mark();
  auto tag = look_ahead_for_kind(reader);
  if (!tag) {
    return std::unexpected(std::move(tag.error()));
  }
  reader.rewind(start);
  // Every tag except TensorInteractionTag has its own case; PSplineTag, last in the array, is
  // listed explicitly.
  switch (*tag) {
    case CrTag:
      return as_predictor(read_payload<CrPredictor>(reader, cr_fields, read_cr_field));
    case ReTag:
      return as_predictor(read_payload<RePredictor>(reader, re_fields, read_re_field));
    case CrStableTag:
      return as_predictor(
          read_payload<CrStablePredictor>(reader, cr_stable_fields, read_cr_stable_field));
    case AdditiveTag:
      return as_predictor(
          read_payload<AdditivePredictor>(reader, additive_fields, read_additive_field));
    case TensorTag:
      return as_predictor(read_payload<TensorPredictor>(reader, tensor_fields, read_tensor_field));
    case LinearTag:
      return as_predictor(read_payload<LinearPredictor>(reader, linear_fields, read_linear_field));
    case FactorTag:
      return as_predictor(read_payload<FactorPredictor>(reader, factor_fields, read_factor_field));
    case CyclicTag:
      return as_predictor(read_payload<CyclicPredictor>(reader, cr_fields, read_cyclic_field));
    case VaryingTag:
      return as_predictor(
          read_payload<VaryingPredictor>(reader, varying_fields, read_varying_field));
    case PSplineTag:
      return as_predictor(read_payload<PSplinePredictor>(reader, cr_fields, read_pspline_field));
    // Only TensorInteractionTag reaches this arm, since match_predictor_tag returns nothing
    // outside the eleven indices.
    default:
      return as_predictor(read_payload<TensorInteractionPredictor>(reader, interaction_fields,
                                                                   read_interaction_field));
  }
}

}  // namespace krelm
