// Every refusal of deserialize_fit, in the order of its checks: frame header first, then
// the JSON document with the position of the failure, each as an InvalidParameter.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

#include "body_text.hpp"
#include "fit/persistence/frame.hpp"
#include "sample_fits.hpp"

namespace krelm {
namespace {

using testing::frame_around;
using testing::replace_once;

// A small Re fit written by serialize_fit (see the layout test for its exact text).
const std::string small_body =
    R"({"beta":{"v":1,"dim":[3],"data":[0.5,1.25,-2.0]},)"
    R"("rho":{"v":1,"dim":[1],"data":[0.0]},"lambda":{"v":1,"dim":[1],"data":[1.0]},)"
    R"("scale":1.0,"edf_total":2.5,"edf_per_term":{"v":1,"dim":[1],"data":[1.5]},)"
    R"("n":10,"n_iters":3,"converged":true,"reml_value":-4.0,)"
    R"("predictor":{"kind":"re","levels":[1.0,2.0]},)"
    R"("vcov":{"v":1,"dim":[3,3],"data":[1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0]},)"
    R"("link_kind":"Identity","shape_params":{"v":1,"dim":[0],"data":[]}})";

// Takes the frame by value and returns a copy with the single byte at `offset` overwritten.
std::string with_header_byte(std::string frame, std::size_t offset, unsigned char value) {
  frame[offset] = static_cast<char>(value);
  return frame;
}

// Overwrites the eight length bytes at offsets 9 to 16, least significant byte first, mirroring
// little_endian_at in the layout test.
std::string with_length(std::string frame, std::uint64_t length) {
  for (std::size_t i = 0; i < 8; ++i) {
    frame[9 + i] = static_cast<char>((length >> (8 * i)) & 0xFFU);
  }
  return frame;
}

// The body with `from` replaced by `to`, and the failure position one past the last byte of
// `marker` in the new body (`marker` defaults to `to`).
struct Edit {
  // The edited body that gets framed and loaded.
  std::string body;
  // The byte offset the reader is expected to report, which is the end of the probe text.
  std::size_t position;
};

// The position is one past the probe. For example, replacing "kind":"re" with "kind":"spline"
// makes the probe the new text, so the position falls just after the closing quote of spline. A
// deletion passes an empty `to`, so it needs an explicit marker. An empty probe would match at
// offset 0.
Edit edit(std::string_view from, std::string_view to, std::string_view marker = {}) {
  const std::string body = replace_once(small_body, from, to);
  const std::string_view probe = marker.empty() ? to : marker;
  const std::size_t at = body.find(probe);
  EXPECT_NE(at, std::string::npos) << probe;
  return {body, at + probe.size()};
}

// Builds the expected message. Every test body here sits on one line, so the line is always 1 and
// the column equals the byte position.
std::string json_failure(std::size_t position, const std::string& detail) {
  return "FittedGam::deserialize: JSON decode failed at byte " + std::to_string(position) + ": " +
         detail + " at line 1 column " + std::to_string(position);
}

// An empty `message` marks a case that must load successfully rather than be refused.
struct ErrorCase {
  std::string label;
  std::string bytes;
  std::string message;
};

std::vector<ErrorCase> header_cases() {
  // The unmodified frame, which each header case damages in one place.
  const std::string frame = frame_around(small_body);
  const std::string d = std::to_string(small_body.size());
  const std::string unsupported_4 =
      "FittedGam::deserialize: unsupported format_version=4 (this build expects 1 to 3). "
      "Re-serialize with a matching krelm release, or roll a migration.";
  // The cases follow the reader's order of checks: buffer size, magic, version, length overflow,
  // then truncation. In the first magic case, 'X' shows up as 88 in the reported bytes. Setting
  // byte 8 to 1 while byte 5 holds 1 gives 2^24 + 1 = 16777217, which proves all four version
  // bytes are read. UINT64_MAX plus the 17-byte header overflows, but UINT64_MAX - 17 does not, so
  // that length reaches the truncation check instead. A header with an empty body passes framing
  // and fails at JSON byte 0.
  return {
      {"empty", "", "FittedGam::deserialize: buffer too short (0 < 17 header bytes)"},
      {"one byte short of a header", frame.substr(0, 16),
       "FittedGam::deserialize: buffer too short (16 < 17 header bytes)"},
      {"first byte altered", with_header_byte(frame, 0, 'X'),
       "FittedGam::deserialize: bad magic; expected [75, 82, 69, 76, 77], got [88, 82, 69, 76, "
       "77]"},
      {"bad magic is reported before a bad version",
       with_header_byte(with_header_byte(frame, 4, 0xFF), 5, 4),
       "FittedGam::deserialize: bad magic; expected [75, 82, 69, 76, 77], got [75, 82, 69, 76, "
       "255]"},
      {"version 0", frame_around(small_body, 0),
       "FittedGam::deserialize: unsupported format_version=0 (this build expects 1 to 3). "
       "Re-serialize with a matching krelm release, or roll a migration."},
      {"version 4", frame_around(small_body, 4), unsupported_4},
      {"version is read as all four bytes", with_header_byte(frame, 8, 1),
       "FittedGam::deserialize: unsupported format_version=16777217 (this build expects 1 to 3). "
       "Re-serialize with a matching krelm release, or roll a migration."},
      {"bad version is reported before a truncated body", frame_around(small_body, 4).substr(0, 20),
       unsupported_4},
      {"length overflows with the header", with_length(frame, UINT64_MAX),
       "FittedGam::deserialize: length overflow"},
      {"largest length that does not overflow", with_length(frame, UINT64_MAX - 17),
       "FittedGam::deserialize: truncated body (have " + d +
           " bytes, header says 18446744073709551598 payload bytes follow the 17-byte header)"},
      {"cut short by one byte", frame.substr(0, frame.size() - 1),
       "FittedGam::deserialize: truncated body (have " + std::to_string(small_body.size() - 1) +
           " bytes, header says " + d + " payload bytes follow the 17-byte header)"},
      {"header only, empty body", frame_around(""), json_failure(0, "EOF while parsing a value")},
  };
}

std::vector<ErrorCase> document_cases() {
  std::vector<ErrorCase> cases;
  // Frames an edited body and expects the JSON failure at the position that edit computed.
  const auto add = [&cases](std::string label, const Edit& e, const std::string& detail) {
    cases.push_back({std::move(label), frame_around(e.body), json_failure(e.position, detail)});
  };
  // Used when the body and position are built by hand rather than through edit.
  const auto add_body = [&cases](std::string label, const std::string& body, std::size_t position,
                                 const std::string& detail) {
    cases.push_back({std::move(label), frame_around(body), json_failure(position, detail)});
  };
  const std::size_t d = small_body.size();

  // A record missing its first field is reported at byte 2, just past the closing brace.
  add_body("empty object", "{}", 2, "missing field `beta`");
  add_body("a string is no record", R"("fit")", 1,
           "invalid type: string, expected struct FittedGam");
  // The two extra bytes are a space and x, so the failure falls right after x. The next case fails
  // one byte after its second document begins.
  add_body("trailing characters inside the body", small_body + " x", d + 2, "trailing characters");
  add_body("a second document", small_body + "{}", d + 1, "trailing characters");
  add_body("body cut inside the document", small_body.substr(0, 40), 40,
           "EOF while parsing a list");
  // The record's 14 member values in declaration order, used to build the array form of the
  // record.
  std::vector<std::string> values;
  for (const auto& member : testing::object_members(small_body)) {
    values.push_back(testing::member_value(member));
  }
  // Dropping the last value (shape_params) leaves 13 positional values, one short of a record.
  values.pop_back();
  const std::string thirteen = testing::join(values, '[', ']');
  add_body("array form with 13 values", thirteen, thirteen.size(),
           "invalid length 13, expected an array of 14 values");
  // shape_params is restored as an empty array and a fifteenth value, 0, is added. The failure is
  // reported right after that 0, before the closing ']'.
  values.push_back(R"({"v":1,"dim":[0],"data":[]})");
  values.emplace_back("0");
  const std::string fifteen = testing::join(values, '[', ']');
  add_body("array form with 15 values", fifteen, fifteen.size() - 1,
           "invalid length: more than 14 values, expected an array of 14 values");
  add("unknown predictor kind", edit(R"("kind":"re")", R"("kind":"spline")"),
      "unknown variant `spline`, expected one of `cr`, `re`, `cr_stable`, `additive`, `tensor`, "
      "`linear`, `factor`, `cyclic`, `varying`, `tensor_interaction`, `pspline`");
  // Without the tag, the predictor becomes {"levels":[1.0,2.0]}, and the missing kind is reported
  // where that object closes.
  add("predictor without kind", edit(R"("kind":"re",)", "", R"("levels":[1.0,2.0]})"),
      "missing field `kind`");
  // A duplicate is reported just past the second "kind": key, before its value is read.
  add("kind given twice",
      edit(R"("kind":"re",)", R"("kind":"re","kind":"re",)", R"("kind":"re","kind":)"),
      "duplicate field `kind`");
  add("kind not a string", edit(R"("kind":"re")", R"("kind":3)"),
      "invalid type: number, expected a predictor kind");
  add("payload field missing", edit(R"(,"levels":[1.0,2.0])", "", R"("kind":"re"})"),
      "missing field `levels`");
  add("record field given twice", edit(R"("n":10,)", R"("n":10,"n":10,)", R"("n":10,"n":)"),
      "duplicate field `n`");
  // With a record field deleted, the marker is the final "}}" of the body, so a missing record
  // field is reported at the end of the document.
  add("record field missing", edit(R"("n_iters":3,)", "", small_body.substr(d - 2)),
      "missing field `n_iters`");
  // In the next two cases, an array object reports an unknown or repeated key just past that key's
  // colon.
  add("unknown key inside an array object",
      edit(R"("rho":{"v":1,)", R"("rho":{"w":0,"v":1,)", R"("rho":{"w":)"),
      "unknown field `w`, expected one of `v`, `dim`, `data`");
  add("array object field given twice",
      edit(R"("rho":{"v":1,)", R"("rho":{"v":1,"v":1,)", R"("rho":{"v":1,"v":)"),
      "duplicate field `v`");
  add("array object without v", edit(R"("rho":{"v":1,)", R"("rho":{)", R"("data":[0.0]})"),
      "missing field `v`");
  add("array version 2", edit(R"("rho":{"v":1,)", R"("rho":{"v":2,)", R"("rho":{"v":2)"),
      "unknown array version");
  add("vector with two dims", edit(R"("dim":[3])", R"("dim":[3,1])"),
      "invalid length 2, expected 1 dimension");
  add("matrix with one dim", edit(R"("dim":[3,3])", R"("dim":[9])"),
      "invalid length 1, expected 2 dimensions");
  add("data count differs from dims", edit(R"("dim":[3])", R"("dim":[4])", R"(-2.0]})"),
      "data and dimension must match in size");
  // A dimension of 10^18 with no data is refused by the same size-match rule as a small mismatch.
  add("huge dim with no data", edit(R"("dim":[0])", R"("dim":[1000000000000000000])", "[]}"),
      "data and dimension must match in size");
  // 4294967296 squared is 2^64, which wraps to 0 in 64-bit unsigned arithmetic; the product must
  // still be refused rather than matched against the data count.
  add("dims whose product overflows",
      edit(R"("dim":[3,3])", R"("dim":[4294967296,4294967296])", R"(0.0,1.0]})"),
      "data and dimension must match in size");
  // The data text of the identity vcov in small_body, which the next case replaces along with its
  // dims.
  const std::string vcov_data = R"("data":[1.0,0.0,0.0,0.0,1.0,0.0,0.0,0.0,1.0]})";
  // A row count of 0 makes the product 0, matching the empty data. The column count of 2^63 is
  // still refused, one past the signed 64-bit maximum.
  add("no data but a column count beyond the index range",
      edit(R"("dim":[3,3],)" + vcov_data, R"("dim":[0,9223372036854775808],"data":[]})"),
      "data and dimension must match in size");
  // Unsigned fields accept only plain integer text, so 10.0 and 1e1 are both refused as floating
  // point.
  add("unsigned with a fraction", edit(R"("n":10,)", R"("n":10.0,)", R"("n":10.0)"),
      "invalid type: floating point, expected u64");
  add("unsigned with an exponent", edit(R"("n":10,)", R"("n":1e1,)", R"("n":1e1)"),
      "invalid type: floating point, expected u64");
  add("negative unsigned", edit(R"("n":10,)", R"("n":-10,)", R"("n":-10)"),
      "invalid value: negative integer, expected u64");
  // 2^64 is one past the largest u64.
  add("unsigned out of range",
      edit(R"("n":10,)", R"("n":18446744073709551616,)", R"("n":18446744073709551616)"),
      "number out of range");
  // The null is reported after its first letter, where the reader recognises a literal of the
  // wrong type.
  add("null unsigned", edit(R"("n":10,)", R"("n":null,)", R"("n":n)"),
      "invalid type: null, expected u64");
  add("converged as a number", edit(R"("converged":true)", R"("converged":1)"),
      "invalid type: number, expected a boolean");
  add("unknown link kind", edit(R"("Identity")", R"("Probit")"),
      "unknown variant `Probit`, expected one of `Identity`, `Log`, `Logit`");
  add("float given as a string", edit(R"("scale":1.0)", R"("scale":"1.0")", R"("scale":")"),
      "invalid type: string, expected f64");
  // 1e400 exceeds the largest finite double, so it is out of range rather than read as infinity.
  add("float overflow", edit(R"("scale":1.0)", R"("scale":1e400)"), "number out of range");
  add("levels as an array object",
      edit(R"("levels":[1.0,2.0])", R"("levels":{"v":1})", R"("levels":{)"),
      "invalid type: map, expected a sequence of f64");
  // "[1.0,2.0]" occurs only in levels, so this single replacement lands there.
  add("trailing comma", edit("[1.0,2.0]", "[1.0,2.0,]", "[1.0,2.0,]"), "trailing comma");
  // The failure comes right after "01", where a leading zero followed by another digit is
  // rejected.
  add("leading zero", edit(R"("n":10)", R"("n":010)", R"("n":01)"), "invalid number");
  add("bare word", edit(R"("converged":true)", R"("converged":yes)", R"("converged":y)"),
      "expected value");
  add("misspelled literal", edit(R"("converged":true)", R"("converged":ture)", R"("converged":tu)"),
      "expected ident");
  // A high surrogate escape that is not followed by a low one is refused while the key is being
  // read.
  add("lone surrogate in a key", edit(R"("n":10,)", R"("\ud800x":1,"n":10,)", R"("\ud800x)"),
      "lone leading surrogate in hex escape");
  add("invalid UTF-8 in a key", edit(R"("n":10,)", "\"\xC3\x28\":1,\"n\":10,", "\"\xC3"),
      "invalid UTF-8 in string");
  add("control character in a string", edit(R"("Identity")", "\"Iden\ttity\"", "\"Iden\t"),
      "control character (\\u0000-\\u001F) found while parsing a string");

  // 127 arrays inside the record object reach the 128 cap; one more is refused.
  const std::string at_cap = std::string(127, '[') + std::string(127, ']');
  // This case exercises the limit from below. Its empty message means it must load, with the
  // nested value ignored as an unknown key.
  cases.push_back(
      {"nesting exactly at the cap is read",
       frame_around(replace_once(small_body, R"("n":10,)", R"("skip":)" + at_cap + R"(,"n":10,)")),
       ""});
  // 100000 unclosed brackets, with the failure expected at the 128th. Parsing stops at the cap
  // instead of descending through every bracket.
  const Edit deep = edit(R"("n":10,)", R"("skip":)" + std::string(100000, '[') + R"(,"n":10,)",
                         R"("skip":)" + std::string(128, '['));
  add("nesting beyond the cap, without exhausting the stack", deep, "recursion limit exceeded");
  return cases;
}

// For each case, the fatal asserts stop the test at the first case that loads when it should not,
// or that fails with an error other than InvalidParameter. The message must then match exactly.
void expect_refusals(const std::vector<ErrorCase>& cases) {
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    const auto loaded = deserialize_fit(c.bytes);
    if (c.message.empty()) {
      EXPECT_TRUE(loaded.has_value()) << loaded.error().display();
      continue;
    }
    ASSERT_FALSE(loaded.has_value());
    ASSERT_TRUE(std::holds_alternative<InvalidParameter>(loaded.error().value));
    EXPECT_EQ(error_message(loaded.error()), c.message);
  }
}

TEST(PersistenceReadErrors, FrameHeaderChecksComeFirstInTheirOrder) {
  expect_refusals(header_cases());
}

TEST(PersistenceReadErrors, DocumentRulesReportDetailAndPosition) {
  // The untouched body must load, so every refusal below comes from its own edit.
  ASSERT_TRUE(deserialize_fit(frame_around(small_body)).has_value());
  expect_refusals(document_cases());
}

TEST(PersistenceReadErrors, MultiLineBodyReportsLineAndColumn) {
  const std::string body = "{\n  \"beta\": 1\n}";
  const auto loaded = deserialize_fit(frame_around(body));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(error_message(loaded.error()),
            "FittedGam::deserialize: JSON decode failed at byte 11: invalid type: number, "
            "expected an array object at line 2 column 11");
}

TEST(PersistenceReadErrors, TensorMarginBasisMustBeCr) {
  auto frame = serialize_fit(testing::sample_additive_fit());
  ASSERT_TRUE(frame.has_value());
  const std::string additive_body = testing::body_of_frame(*frame);
  const std::string damaged = replace_once(additive_body, R"("bs_b":"cr")", R"("bs_b":"tp")");
  // "bs_b":"tp" is 11 bytes long, so the failure sits just past the closing quote of tp.
  const std::size_t position = damaged.find(R"("bs_b":"tp")") + 11;
  const auto loaded = deserialize_fit(frame_around(damaged));
  ASSERT_FALSE(loaded.has_value());
  EXPECT_EQ(error_message(loaded.error()),
            json_failure(position, "unknown variant `tp`, expected `cr`"));
}

}  // namespace
}  // namespace krelm
