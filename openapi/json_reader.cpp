/*
 * Pulls typed values out of a JSON text in one forward pass, without building a tree. Callers ask
 * for the value they expect, and `read_record` walks an object and calls back for the value of
 * each known key. The methods share one cursor, one nesting counter and one key path. A mismatch
 * throws `Failure`, with the byte offset turned into line and column. A throw does not unwind the
 * counter or the path, so a reader is not to be used again after a failure. Writing is limited to
 * quoting a single string.
 */
#include "openapi/json_reader.h"

#include <charconv>
#include <cstdio>

#include "base/utf8.h"

namespace kestrova::openapi::json {
namespace {

bool is_ws(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// Expects a code point that is not a surrogate and is at most 0x10FFFF; `read_string_into` ensures
// both. For example 0x20AC takes the three-byte branch and becomes E2 82 AC.
void put_utf8(std::string& out, char32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

}  // namespace

void Reader::fail_at(std::size_t at, std::string description) const {
  if (text_.empty()) throw Failure{JsonDecodeError{std::move(description), std::make_pair(std::size_t{1}, std::size_t{0})}, path_};
  if (at >= text_.size()) at = text_.size() - 1;
  std::size_t line = 1, line_start = 0;
  for (std::size_t i = 0; i < at; ++i) {
    if (text_[i] == '\n') {
      ++line;
      line_start = i + 1;
    }
  }
  throw Failure{JsonDecodeError{std::move(description), std::make_pair(line, at - line_start + 1)}, path_};
}

void Reader::skip_whitespace() {
  while (pos_ < text_.size() && is_ws(text_[pos_])) ++pos_;
}

// To be called after the outermost value: the read methods stop right behind their value and do
// not look at what follows.
void Reader::expect_end() {
  skip_whitespace();
  if (pos_ < text_.size()) fail("trailing characters");
}

// Moves past whitespace but does not consume the character it returns. Callers rely on `pos_` then
// standing on the first character of the value.
char Reader::peek_or_fail() {
  skip_whitespace();
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  return text_[pos_];
}

// `skip_value_at_depth` recurses once per nested container, so this limit also bounds the stack.
// The 128th level is accepted and the 129th fails. Normal exits pair this with `leave`.
void Reader::enter() {
  if (++depth_ > kMaxDepth) fail("recursion limit exceeded");
}

// The first letter decides: a value starting with "n" must be the full word, while another value
// is left unread for the next call.
bool Reader::take_null() {
  if (peek_or_fail() != 'n') return false;
  if (text_.substr(pos_, 4) != "null") fail("expected ident");
  pos_ += 4;
  return true;
}

// Checks the JSON number grammar without converting, and returns a view into the text that lives
// only as long as the text does. "-0.5e+3" passes; "+1", ".5" and "1." are refused. Whitespace
// must already have been skipped.
std::string_view Reader::read_number_text() {
  std::size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') ++pos_;
  if (pos_ >= text_.size()) fail("EOF while parsing a value");
  if (text_[pos_] == '0') {
    ++pos_;
    // A leading zero stands alone: "0" and "0.5" are numbers, "012" is not.
    if (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') fail("invalid number");
  } else if (text_[pos_] >= '1' && text_[pos_] <= '9') {
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  } else {
    fail("invalid number");
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) fail("invalid number");
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
    if (pos_ >= text_.size()) fail("EOF while parsing a value");
    if (!(text_[pos_] >= '0' && text_[pos_] <= '9')) fail("invalid number");
    while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
  }
  return text_.substr(start, pos_ - start);
}

// Expects the cursor on the opening quotation mark and leaves it behind the closing one. With a
// null `out` the string is checked in full but not stored, which is how skipped values and their
// keys are read.
void Reader::read_string_into(std::string* out) {
  // At the opening quotation mark.
  ++pos_;
  for (;;) {
    if (pos_ >= text_.size()) fail("EOF while parsing a string");
    unsigned char c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      ++pos_;
      return;
    }
    if (c < 0x20) fail("control character (\\u0000-\\u001F) found while parsing a string");
    if (c == '\\') {
      ++pos_;
      if (pos_ >= text_.size()) fail("EOF while parsing a string");
      // The cursor passes the escape letter here, so `hex4` starts on the first hex digit.
      char e = text_[pos_++];
      switch (e) {
        case '"': if (out) *out += '"'; break;
        case '\\': if (out) *out += '\\'; break;
        case '/': if (out) *out += '/'; break;
        case 'b': if (out) *out += '\b'; break;
        case 'f': if (out) *out += '\f'; break;
        case 'n': if (out) *out += '\n'; break;
        case 'r': if (out) *out += '\r'; break;
        case 't': if (out) *out += '\t'; break;
        case 'u': {
          auto hex4 = [this]() -> char32_t {
            // Checked once up front, so the loop below needs no bounds test of its own.
            if (pos_ + 4 > text_.size()) fail("EOF while parsing a string");
            char32_t v = 0;
            for (int i = 0; i < 4; ++i) {
              char h = text_[pos_];
              int d = (h >= '0' && h <= '9') ? h - '0' : (h >= 'a' && h <= 'f') ? h - 'a' + 10 : (h >= 'A' && h <= 'F') ? h - 'A' + 10 : -1;
              if (d < 0) fail("invalid escape");
              v = v * 16 + static_cast<char32_t>(d);
              ++pos_;
            }
            return v;
          };
          char32_t cp = hex4();
          if (cp >= 0xDC00 && cp <= 0xDFFF) fail("lone leading surrogate in hex escape");
          // Characters above 0xFFFF are written as two escapes, and a high half must be followed
          // directly by a low half. For D83D and DE00 the sum is 0x10000 + 0xF400 + 0x200 =
          // 0x1F600.
          if (cp >= 0xD800 && cp <= 0xDBFF) {
            if (text_.substr(pos_, 2) != "\\u") fail("unexpected end of hex escape");
            pos_ += 2;
            char32_t low = hex4();
            if (low < 0xDC00 || low > 0xDFFF) fail("lone leading surrogate in hex escape");
            cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
          }
          if (out) put_utf8(*out, cp);
          break;
        }
        default: fail("invalid escape");
      }
      continue;
    }
    if (c < 0x80) {
      if (out) *out += static_cast<char>(c);
      ++pos_;
      continue;
    }
    // A multi-byte sequence is checked as a whole and its bytes are copied unchanged.
    auto step = base::read_utf8(text_, pos_);
    if (!step.valid) fail("invalid unicode code point");
    if (out) out->append(text_.substr(pos_, step.length));
    pos_ += step.length;
  }
}

// Describes the value for an "invalid type" message and puts the cursor back. Strings and numbers
// are really read, so a malformed one throws its own error from here and the type mismatch is
// never reported.
std::string Reader::describe_next_value() {
  std::size_t save = pos_;
  char c = peek_or_fail();
  std::string what;
  if (c == '"') {
    std::string s;
    read_string_into(&s);
    what = "string " + base::debug_quote(s);
  } else if (c == '-' || (c >= '0' && c <= '9')) {
    auto t = read_number_text();
    // The spelling decides, not the value: "1e3" is called a floating point.
    if (t.find_first_of(".eE") != std::string_view::npos) {
      what = "floating point `" + std::string(t) + "`";
    } else {
      what = "integer `" + std::string(t) + "`";
    }
  } else if (c == '{') {
    what = "map";
  } else if (c == '[') {
    what = "sequence";
  } else if (c == 't' || c == 'f') {
    what = c == 't' ? "boolean `true`" : "boolean `false`";
  } else if (c == 'n') {
    what = "null";
  } else {
    what = "value";
  }
  pos_ = save;
  return what;
}

std::string Reader::read_string() {
  char c = peek_or_fail();
  if (c != '"') {
    std::size_t at = pos_;
    fail_at(at, "invalid type: " + describe_next_value() + ", expected a string");
  }
  std::string out;
  read_string_into(&out);
  return out;
}

// `substr` is cut off at the end of the text, so a short input simply fails to match instead of
// reading past the end.
bool Reader::read_bool() {
  char c = peek_or_fail();
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    return false;
  }
  (void)c;
  fail("invalid type: " + describe_next_value() + ", expected a boolean");
}

// Accepts whole numbers from `min` to `max`, both included. With 0 and 65535, "70000" is an
// invalid value, and "1.0" is refused as a floating point although it is whole.
std::int64_t Reader::read_i64(std::int64_t min, std::int64_t max, std::string_view type_name) {
  char c = peek_or_fail();
  // Kept because `read_number_text` moves the cursor behind the number, while the errors should
  // point at its first character.
  std::size_t start = pos_;
  if (!(c == '-' || (c >= '0' && c <= '9'))) {
    fail_at(start, "invalid type: " + describe_next_value() + ", expected " + std::string(type_name));
  }
  auto t = read_number_text();
  if (t.find_first_of(".eE") != std::string_view::npos) {
    fail_at(start, "invalid type: floating point `" + std::string(t) + "`, expected " + std::string(type_name));
  }
  std::int64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  // A number too large for 64 bits is reported by `from_chars` through `ec` and gets the same
  // message as one outside the limits.
  if (ec != std::errc() || p != t.data() + t.size() || v < min || v > max) {
    fail_at(start, "invalid value: integer `" + std::string(t) + "`, expected " + std::string(type_name));
  }
  return v;
}

std::uint64_t Reader::read_u64(std::string_view type_name) {
  char c = peek_or_fail();
  std::size_t start = pos_;
  if (!(c == '-' || (c >= '0' && c <= '9'))) {
    fail_at(start, "invalid type: " + describe_next_value() + ", expected " + std::string(type_name));
  }
  auto t = read_number_text();
  if (t.find_first_of(".eE") != std::string_view::npos) {
    fail_at(start, "invalid type: floating point `" + std::string(t) + "`, expected " + std::string(type_name));
  }
  // Refuses "-0" as well, which `read_i64` accepts as 0.
  if (t[0] == '-') {
    fail_at(start, "invalid value: integer `" + std::string(t) + "`, expected " + std::string(type_name));
  }
  std::uint64_t v = 0;
  auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), v);
  if (ec != std::errc() || p != t.data() + t.size()) {
    fail_at(start, "invalid value: integer `" + std::string(t) + "`, expected " + std::string(type_name));
  }
  return v;
}

// Checks the syntax of any value while moving past it. Duplicate keys inside a skipped object are
// not noticed, since its keys are not stored.
void Reader::skip_value_at_depth() {
  char c = peek_or_fail();
  switch (c) {
    case '"': read_string_into(nullptr); return;
    case '{': {
      enter();
      ++pos_;
      // The empty object is handled apart because the loop demands a key on each round. That is
      // also what refuses a comma before the closing brace.
      if (peek_or_fail() == '}') {
        ++pos_;
        leave();
        return;
      }
      for (;;) {
        if (peek_or_fail() != '"') fail("key must be a string");
        read_string_into(nullptr);
        if (peek_or_fail() != ':') fail("expected `:`");
        ++pos_;
        skip_value_at_depth();
        char n = peek_or_fail();
        ++pos_;
        if (n == '}') break;
        // The separator has already been passed, so `pos_ - 1` points back at it.
        if (n != ',') fail_at(pos_ - 1, "expected `,` or `}`");
      }
      leave();
      return;
    }
    case '[': {
      enter();
      ++pos_;
      if (peek_or_fail() == ']') {
        ++pos_;
        leave();
        return;
      }
      for (;;) {
        skip_value_at_depth();
        char n = peek_or_fail();
        ++pos_;
        if (n == ']') break;
        if (n != ',') fail_at(pos_ - 1, "expected `,` or `]`");
      }
      leave();
      return;
    }
    case 't':
      if (text_.substr(pos_, 4) != "true") fail("expected ident");
      pos_ += 4;
      return;
    case 'f':
      if (text_.substr(pos_, 5) != "false") fail("expected ident");
      pos_ += 5;
      return;
    case 'n':
      if (text_.substr(pos_, 4) != "null") fail("expected ident");
      pos_ += 4;
      return;
    default:
      if (c == '-' || (c >= '0' && c <= '9')) {
        read_number_text();
        return;
      }
      fail("expected value");
  }
}

// The view starts at the value and ends right behind it, with inner whitespace kept: from " {"a":
// 1} ," it returns "{"a": 1}".
std::string_view Reader::read_raw() {
  skip_whitespace();
  std::size_t start = pos_;
  skip_value_at_depth();
  return text_.substr(start, pos_ - start);
}

// `field` and `unknown` must each consume exactly one value from this same reader, or the
// separator check after them fails. `required` needs an entry for each name. The array form has no
// keys to leave out, so there the optional fields must be present too.
void Reader::read_record(const Record& record) {
  char c = peek_or_fail();
  std::vector<bool> present(record.names.size(), false);
  if (c == '[' && record.array_form) {
    enter();
    ++pos_;
    std::size_t count = 0;
    if (peek_or_fail() == ']') {
      ++pos_;
    } else {
      for (;;) {
        // Tested before the element is read, so `field` never gets an index beyond `names`. With
        // two names, a third element gives "invalid length 3".
        if (count >= record.names.size()) {
          fail("invalid length " + std::to_string(count + 1) + ", expected " + std::string(record.expectation));
        }
        record.field(count);
        ++count;
        char n = peek_or_fail();
        ++pos_;
        if (n == ']') break;
        if (n != ',') fail_at(pos_ - 1, "expected `,` or `]`");
      }
    }
    if (count < record.names.size()) {
      fail_at(pos_ - 1, "invalid length " + std::to_string(count) + ", expected " + std::string(record.expectation));
    }
    leave();
    return;
  }
  if (c != '{') {
    fail("invalid type: " + describe_next_value() + ", expected " +
         (record.expectation.empty() ? std::string("a map") : std::string(record.expectation)));
  }
  enter();
  ++pos_;
  bool first = true;
  for (;;) {
    char n = peek_or_fail();
    if (n == '}') {
      if (!first) fail("trailing comma");
      ++pos_;
      break;
    }
    if (n != '"') fail("key must be a string");
    std::string key;
    read_string_into(&key);
    if (peek_or_fail() != ':') fail("expected `:`");
    ++pos_;
    std::size_t index = record.names.size();
    for (std::size_t i = 0; i < record.names.size(); ++i) {
      if (record.names[i] == key) index = i;
    }
    // Pushed before the duplicate check and the value, so that a failure in either carries this
    // key in its path.
    path_.push_back(key);
    if (index < record.names.size()) {
      if (present[index]) fail("duplicate field `" + key + "`");
      present[index] = true;
      record.field(index);
    } else if (record.unknown) {
      record.unknown(key);
    } else {
      skip_value_at_depth();
    }
    path_.pop_back();
    first = false;
    char sep = peek_or_fail();
    ++pos_;
    if (sep == '}') break;
    if (sep != ',') fail_at(pos_ - 1, "expected `,` or `}`");
    if (peek_or_fail() == '}') fail("trailing comma");
  }
  leave();
  // Runs after the closing brace, since keys may come in any order. For an absent optional key
  // `field` was never called, so whatever the caller set beforehand stays.
  for (std::size_t i = 0; i < record.names.size(); ++i) {
    if (!present[i] && record.required[i]) fail_at(pos_ - 1, "missing field `" + std::string(record.names[i]) + "`");
  }
}

std::string write_string(std::string_view text) {
  std::string out = "\"";
  for (char ch : text) {
    // Plain `char` may be signed; without the conversion, bytes from 0x80 up would look smaller
    // than 0x20 and be escaped.
    unsigned char c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case 8: out += "\\b"; break;
      case 9: out += "\\t"; break;
      case 10: out += "\\n"; break;
      case 12: out += "\\f"; break;
      case 13: out += "\\r"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
  return out;
}

}  // namespace kestrova::openapi::json
