#pragma once
// A strict JSON reader for the client's small reply records: it reads one value at a time from a
// text, with exact error descriptions and the (line, column) at which reading stopped.
//
// Positions: lines count from 1; the column is the 1-based byte column of the character at which the
// error was found (for an unexpected end of input, the last character of the text).
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "openapi/error.h"

namespace kestrova::openapi::json {

// Raised inside the reader; the readers of records turn it into `JsonDecodeError` at their edge.
struct Failure {
  JsonDecodeError error;
  std::vector<std::string> path;  // the keys at which reading stopped, outermost first
};

inline constexpr int kMaxDepth = 128;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  void skip_whitespace();
  bool at_end() {
    skip_whitespace();
    return pos_ >= text_.size();
  }
  // "trailing characters" unless only whitespace is left.
  void expect_end();

  // True (and the null consumed) when the next value is null.
  bool take_null();
  std::string read_string();
  bool read_bool();
  std::int64_t read_i64(std::int64_t min, std::int64_t max, std::string_view type_name);
  std::uint64_t read_u64(std::string_view type_name = "u64");
  // Validates any value and returns its exact text (whitespace before it skipped).
  std::string_view read_raw();
  void skip_value() { (void)read_raw(); }

  // Reads an object whose known keys are `names`: `field(index)` reads the value of a known key; an
  // unknown key's value is skipped. A known key given twice is "duplicate field `k`"; after the object,
  // the first absent required key (in the order of `names`) is "missing field `k`". `present[i]` tells
  // the caller which keys appeared. With `array_form`, a JSON array holding the values in the order of
  // `names` is accepted too and must have exactly that many elements ("invalid length N, expected
  // `expectation`").
  struct Record {
    // (A constructor, so that a record given without its last settings takes their defaults.)
    Record(std::vector<std::string_view> names, std::vector<bool> required, std::function<void(std::size_t)> field,
           bool array_form = false, std::string_view expectation = {},
           std::function<void(std::string_view key)> unknown = {})
        : names(std::move(names)),
          required(std::move(required)),
          field(std::move(field)),
          array_form(array_form),
          expectation(expectation),
          unknown(std::move(unknown)) {}
    std::vector<std::string_view> names;
    std::vector<bool> required;
    std::function<void(std::size_t)> field;
    bool array_form = false;
    std::string_view expectation;  // e.g. "struct OAuthToken with 4 elements"
    std::function<void(std::string_view key)> unknown;  // default: skip the value
  };
  void read_record(const Record& record);

  [[noreturn]] void fail(std::string description) const { fail_at(pos_, std::move(description)); }
  [[noreturn]] void fail_at(std::size_t at, std::string description) const;

  std::size_t position() const { return pos_; }

 private:
  char peek_or_fail();
  void enter();
  void leave() { --depth_; }
  std::string_view read_number_text();
  void read_string_into(std::string* out);
  void skip_value_at_depth();
  std::string describe_next_value();

  std::string_view text_;
  std::size_t pos_ = 0;
  int depth_ = 0;
  std::vector<std::string> path_;
};

// Runs `body` on a reader of `text`; a failure becomes the JsonDecodeError (and its key path).
template <class T>
struct Outcome {
  std::optional<T> value;
  std::optional<Failure> failure;
};

template <class T>
Outcome<T> read_with(std::string_view text, const std::function<T(Reader&)>& body) {
  Reader reader(text);
  try {
    return {body(reader), std::nullopt};
  } catch (Failure& f) {
    return {std::nullopt, std::move(f)};
  }
}

// JSON string form of a text: quotation mark and backslash escaped, \b \t \n \f \r by name, other
// control characters as \u00xx (lower-case hex); everything else unchanged.
std::string write_string(std::string_view text);

}  // namespace kestrova::openapi::json
