// Writes a FittedGam as the JSON body of its frame.
#include "record_writer.hpp"

#include <cstdint>
#include <initializer_list>
#include <string_view>
#include <variant>
#include <vector>

#include "../../family/family.hpp"
#include "../../internal_fault.hpp"
#include "json_writer.hpp"

namespace krelm {

namespace {

// Writes {"v": 1, "dim": [...], "data": [...]}, the same shape for vectors (one extent) and
// matrices (two). count values are read from data, so data must hold that many contiguous doubles.
// For example, a 2 × 3 matrix gives "dim": [2, 3] and six data values.
void write_dims_and_data(JsonWriter& writer, std::initializer_list<Eigen::Index> dims,
                         const double* data, Eigen::Index count) {
  writer.begin_object();
  writer.key("v");
  writer.unsigned_value(1);
  writer.key("dim");
  writer.begin_array();
  for (const Eigen::Index extent : dims) {
    writer.unsigned_value(static_cast<std::uint64_t>(extent));
  }
  writer.end_array();
  writer.key("data");
  writer.begin_array();
  for (Eigen::Index i = 0; i < count; ++i) {
    writer.float_value(data[i]);
  }
  writer.end_array();
  writer.end_object();
}

void write_vector(JsonWriter& writer, std::string_view name, const Vector& vector) {
  writer.key(name);
  // A vector of length n is written with "dim": [n] and its n values.
  write_dims_and_data(writer, {vector.size()}, vector.data(), vector.size());
}

// RowMatrix storage is row-major and contiguous, which is exactly the "data" order.
void write_matrix(JsonWriter& writer, std::string_view name, const RowMatrix& matrix) {
  writer.key(name);
  write_dims_and_data(writer, {matrix.rows(), matrix.cols()}, matrix.data(), matrix.size());
}

void write_float(JsonWriter& writer, std::string_view name, double value) {
  writer.key(name);
  writer.float_value(value);
}

void write_unsigned(JsonWriter& writer, std::string_view name, std::uint64_t value) {
  writer.key(name);
  writer.unsigned_value(value);
}

// Writes a bare array without a key, so the caller writes any key first. Each entry of cols_used,
// and linear.cols, goes through here.
void write_unsigned_list(JsonWriter& writer, const std::vector<std::uint64_t>& values) {
  writer.begin_array();
  for (const std::uint64_t value : values) {
    writer.unsigned_value(value);
  }
  writer.end_array();
}

// Declared ahead because the additive and varying payloads write nested predictors through it.
void write_predictor(JsonWriter& writer, const Predictor& predictor);

void write_payload(JsonWriter& writer, const CrPredictor& cr) {
  // write_predictor has already written the "kind" key, so each payload writer starts with its tag
  // value. Its keyed fields then follow in the same object.
  writer.plain_string_value("cr");
  write_vector(writer, "knots", cr.knots);
  write_matrix(writer, "centring", cr.centring);
}

void write_levels(JsonWriter& writer, const Vector& levels) {
  // Levels are written as a plain array of numbers, not as a dims-and-data object.
  writer.key("levels");
  writer.begin_array();
  for (const double level : levels) {
    writer.float_value(level);
  }
  writer.end_array();
}

void write_payload(JsonWriter& writer, const RePredictor& re) {
  writer.plain_string_value("re");
  write_levels(writer, re.levels);
}

void write_payload(JsonWriter& writer, const CrStablePredictor& stable) {
  writer.plain_string_value("cr_stable");
  write_vector(writer, "knots", stable.knots);
  write_matrix(writer, "centring", stable.centring);
  write_matrix(writer, "reparam_v", stable.reparam_v);
}

void write_payload(JsonWriter& writer, const AdditivePredictor& additive) {
  writer.plain_string_value("additive");
  // Three parallel lists. Each nested term predictor is written recursively, each cols_used entry
  // is one array of column numbers, and each column range is a two-element array [first,
  // last_exclusive].
  writer.key("term_predictors");
  writer.begin_array();
  for (const Predictor& term : additive.term_predictors) {
    write_predictor(writer, term);
  }
  writer.end_array();
  writer.key("cols_used");
  writer.begin_array();
  for (const auto& columns : additive.cols_used) {
    write_unsigned_list(writer, columns);
  }
  writer.end_array();
  writer.key("term_col_ranges");
  writer.begin_array();
  for (const auto& [first, last_exclusive] : additive.term_col_ranges) {
    writer.begin_array();
    writer.unsigned_value(first);
    writer.unsigned_value(last_exclusive);
    writer.end_array();
  }
  writer.end_array();
}

void write_payload(JsonWriter& writer, const TensorPredictor& tensor) {
  writer.plain_string_value("tensor");
  write_unsigned(writer, "col_a", tensor.col_a);
  write_unsigned(writer, "col_b", tensor.col_b);
  // The cubic regression spline is the only margin basis kind.
  writer.key("bs_a");
  writer.plain_string_value("cr");
  writer.key("bs_b");
  writer.plain_string_value("cr");
  write_vector(writer, "knots_a", tensor.knots_a);
  write_vector(writer, "knots_b", tensor.knots_b);
  write_matrix(writer, "xp_a", tensor.xp_a);
  write_matrix(writer, "xp_b", tensor.xp_b);
  write_matrix(writer, "centring", tensor.centring);
}

void write_payload(JsonWriter& writer, const LinearPredictor& linear) {
  writer.plain_string_value("linear");
  writer.key("cols");
  write_unsigned_list(writer, linear.cols);
}

void write_payload(JsonWriter& writer, const FactorPredictor& factor) {
  writer.plain_string_value("factor");
  write_unsigned(writer, "col", factor.col);
  write_levels(writer, factor.levels);
}

void write_payload(JsonWriter& writer, const CyclicPredictor& cyclic) {
  writer.plain_string_value("cyclic");
  write_vector(writer, "knots", cyclic.knots);
  write_matrix(writer, "centring", cyclic.centring);
}

void write_payload(JsonWriter& writer, const VaryingPredictor& varying) {
  writer.plain_string_value("varying");
  // smooth is written as a list of predictors, each through write_predictor.
  write_unsigned(writer, "col", varying.col);
  write_unsigned(writer, "by_col", varying.by_col);
  writer.key("smooth");
  writer.begin_array();
  for (const Predictor& smooth : varying.smooth) {
    write_predictor(writer, smooth);
  }
  writer.end_array();
}

void write_payload(JsonWriter& writer, const TensorInteractionPredictor& interaction) {
  writer.plain_string_value("tensor_interaction");
  write_unsigned(writer, "col_a", interaction.col_a);
  write_unsigned(writer, "col_b", interaction.col_b);
  write_vector(writer, "knots_a", interaction.knots_a);
  write_vector(writer, "knots_b", interaction.knots_b);
  write_matrix(writer, "centring_a", interaction.centring_a);
  write_matrix(writer, "centring_b", interaction.centring_b);
}

void write_payload(JsonWriter& writer, const PSplinePredictor& pspline) {
  writer.plain_string_value("pspline");
  write_vector(writer, "knots", pspline.knots);
  write_matrix(writer, "centring", pspline.centring);
}

// "kind" first, then the payload's fields in declaration order.
void write_predictor(JsonWriter& writer, const Predictor& predictor) {
  writer.begin_object();
  writer.key("kind");
  // std::visit selects the write_payload overload matching the active alternative. Every
  // alternative of predictor.value needs its own overload.
  std::visit([&writer](const auto& payload) { write_payload(writer, payload); }, predictor.value);
  writer.end_object();
}

// The family by its first accepted name, the options as given, and the terms' labels: the
// rest of the record of terms follows from the predictor, λ and the edf.
void write_fit_record(JsonWriter& writer, const FamilyRecord& family,
                      const std::vector<TermRecord>& terms) {
  writer.key("family");
  // Only the first accepted name is written, because read_family rejects every other alias.
  writer.plain_string_value(traits_of(family.kind).accepted_names.front());
  writer.key("family_options");
  writer.begin_object();
  for (const FamilyOption& option : family.options) {
    writer.key(option.name);
    // Whole options are cast to an unsigned integer, matching the integer read for "r".
    if (option.whole) {
      writer.unsigned_value(static_cast<std::uint64_t>(option.value));
    } else {
      writer.float_value(option.value);
    }
  }
  writer.end_object();
  writer.key("term_labels");
  writer.begin_array();
  // Labels are written in the order of terms. The reader turns each label back into a TermRecord
  // in that same order.
  for (const TermRecord& term : terms) {
    writer.string_value(term.label);
  }
  writer.end_array();
}

}  // namespace

bool writes_fit_record(const FittedGam& fit) {
  // The family, its options and the labels are written only when both conditions hold. A fit that
  // has a family but fails uses_later_kinds omits all three keys.
  return fit.family.has_value() && uses_later_kinds(fit.predictor);
}

std::string encode_record_body(const FittedGam& fit) {
  JsonWriter writer;
  writer.begin_object();
  // The fourteen fields are written in record_fields order, although the reader's object form
  // accepts any order. The optional keys come after them.
  write_vector(writer, "beta", fit.beta);
  write_vector(writer, "rho", fit.rho);
  write_vector(writer, "lambda", fit.lambda);
  write_float(writer, "scale", fit.scale);
  write_float(writer, "edf_total", fit.edf_total);
  write_vector(writer, "edf_per_term", fit.edf_per_term);
  write_unsigned(writer, "n", fit.n);
  write_unsigned(writer, "n_iters", fit.n_iters);
  writer.key("converged");
  writer.boolean_value(fit.converged);
  write_float(writer, "reml_value", fit.reml_value);
  writer.key("predictor");
  write_predictor(writer, fit.predictor);
  write_matrix(writer, "vcov", fit.vcov);
  writer.key("link_kind");
  writer.plain_string_value(link_kind_name(fit.link_kind));
  write_vector(writer, "shape_params", fit.shape_params);
  if (fit.method == FitMethod::Fast) {  // absent means Default: default fits keep their bytes
    writer.key("fit_method");
    writer.plain_string_value("fast");
  }
  if (writes_fit_record(fit)) {
    write_fit_record(writer, *fit.family, fit.terms);
  }
  writer.end_object();
  // take returns the text that has been built up as the finished body.
  return writer.take();
}

}  // namespace krelm
