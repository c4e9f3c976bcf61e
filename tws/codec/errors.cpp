/*
 * Renders error values as text in two forms and holds the small parsing and formatting helpers
 * around them. The display() methods give a sentence to read, while the debug() methods give a
 * nested, constructor-like form with strings passed through debug_quote. TwsError stores one
 * alternative in value_; both of its methods visit that value and delegate to the display() or
 * debug() of an error nested inside it. parse_i32 is where an IntParseError gets its kind, which
 * the renderers later turn into words. Nothing here keeps state between calls.
 */
#include "tws/codec/errors.h"

#include <charconv>
#include <cstdio>
#include <limits>

namespace kestrova::tws {

// The returned views point at string literals, so they stay valid for the life of the program.
// TwsError::debug prints these names as the kind of an Io error.
std::string_view io_error_kind_name(IoErrorKind kind) {
  switch (kind) {
    case IoErrorKind::NotFound: return "NotFound";
    case IoErrorKind::PermissionDenied: return "PermissionDenied";
    case IoErrorKind::ConnectionRefused: return "ConnectionRefused";
    case IoErrorKind::ConnectionReset: return "ConnectionReset";
    case IoErrorKind::ConnectionAborted: return "ConnectionAborted";
    case IoErrorKind::NotConnected: return "NotConnected";
    case IoErrorKind::AddrInUse: return "AddrInUse";
    case IoErrorKind::AddrNotAvailable: return "AddrNotAvailable";
    case IoErrorKind::BrokenPipe: return "BrokenPipe";
    case IoErrorKind::AlreadyExists: return "AlreadyExists";
    case IoErrorKind::WouldBlock: return "WouldBlock";
    case IoErrorKind::InvalidInput: return "InvalidInput";
    case IoErrorKind::InvalidData: return "InvalidData";
    case IoErrorKind::TimedOut: return "TimedOut";
    case IoErrorKind::WriteZero: return "WriteZero";
    case IoErrorKind::Interrupted: return "Interrupted";
    case IoErrorKind::UnexpectedEof: return "UnexpectedEof";
    case IoErrorKind::Other: return "Other";
  }
  // Reached only if kind holds a value outside the listed enumerators. With no default in the
  // switch, compilers can still warn when a new enumerator lacks a case.
  return "Other";
}

// The wording depends on kind alone; the text that failed to parse is not kept here, so callers
// that want it shown add it themselves, as RequestArgumentError::display does.
std::string IntParseError::display() const {
  switch (kind) {
    case Kind::Empty: return "cannot parse integer from empty string";
    case Kind::InvalidDigit: return "invalid digit found in string";
    case Kind::PosOverflow: return "number too large to fit in target type";
    case Kind::NegOverflow: return "number too small to fit in target type";
  }
  return "invalid digit found in string";
}

// Strict decimal parse of the whole text: one optional sign, then digits only, with no spaces or
// trailing characters. "+7" gives 7, "" fails as Empty and "12a" as InvalidDigit. The error
// pointer may be null, and its target is written only on failure, so a successful call leaves an
// old kind in place.
std::optional<std::int32_t> parse_i32(std::string_view text, IntParseError* error) {
  auto fail = [&](IntParseError::Kind kind) -> std::optional<std::int32_t> {
    if (error) error->kind = kind;
    return std::nullopt;
  };
  if (text.empty()) return fail(IntParseError::Kind::Empty);
  bool negative = false;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    negative = text[0] == '-';
    i = 1;
    // A lone sign has no digits. Without this check the loop would not run and "-" would parse as
    // 0.
    if (text.size() == 1) return fail(IntParseError::Kind::InvalidDigit);
  }
  // Accumulates the magnitude in 64 bits. The checks below keep it at or under 2147483648 between
  // digits, so the next step reaches at most 21474836489 and cannot overflow.
  std::int64_t value = 0;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    // Errors surface in reading order: "2147483648x" fails as PosOverflow at its tenth digit,
    // before the x is looked at, while "21x" fails as InvalidDigit.
    if (c < '0' || c > '9') return fail(IntParseError::Kind::InvalidDigit);
    value = value * 10 + (c - '0');
    // Overflow is reported at the digit where it happens, as the digits are read left to right.
    if (!negative && value > std::numeric_limits<std::int32_t>::max()) return fail(IntParseError::Kind::PosOverflow);
    // The negative range reaches one further than the positive: "-2147483648" passes,
    // "-2147483649" fails at its last digit.
    if (negative && -value < std::numeric_limits<std::int32_t>::min()) return fail(IntParseError::Kind::NegOverflow);
  }
  // Negate while still in 64 bits, because the magnitude 2147483648 has no positive 32-bit form.
  return static_cast<std::int32_t>(negative ? -value : value);
}

// A set error_len means a bad sequence of that many bytes; an absent one means the input stopped
// partway through a sequence. Length 1 at index 4 reads "invalid utf-8 sequence of 1 bytes from
// index 4".
std::string Utf8Error::display() const {
  if (error_len) {
    return "invalid utf-8 sequence of " + std::to_string(*error_len) + " bytes from index " +
           std::to_string(valid_up_to);
  }
  return "incomplete utf-8 byte sequence from index " + std::to_string(valid_up_to);
}

// The component text appears only for InvalidComponent and ComponentRange; the other kinds ignore
// it.
std::string TimeParseError::display() const {
  switch (kind) {
    case Kind::InvalidComponent: return "the '" + component + "' component could not be parsed";
    case Kind::InvalidLiteral: return "a character literal was not valid";
    case Kind::TrailingCharacters: return "unexpected trailing characters; the end of input was expected";
    case Kind::InsufficientInformation:
      return "the `Parsed` struct did not include enough information to construct the type";
    case Kind::ComponentRange: return component + " was not in range";
  }
  return "a character literal was not valid";
}

// The input is shown between single quotes without escaping; debug() is the form that escapes
// through debug_quote. Only Duration and ParseIntError append the integer parse reason, and with
// no parse_error their message ends in a space after the quoted input.
std::string RequestArgumentError::display() const {
  const std::string parse = parse_error ? parse_error->display() : std::string();
  switch (kind) {
    case Kind::BarSize: return "Invalid BarSize input '" + text + "'";
    case Kind::Duration: return "Invalid Duration input '" + text + "' " + parse;
    case Kind::WhatToShow: return "Invalid WhatToShow input '" + text + "'";
    case Kind::ParseIntError: return "ParseIntError '" + text + "' " + parse;
  }
  return text;
}

namespace {
// Takes an optional so that RequestArgumentError can pass its parse_error directly and
// TwsError::debug a plain IntParseError. An absent error is printed as Empty.
std::string int_parse_debug(const std::optional<IntParseError>& e) {
  // Indexed by the numeric value of Kind, so the names must stay in enumerator order. A new kind
  // needs an entry here, or the lookup runs past the array.
  static constexpr const char* kNames[] = {"Empty", "InvalidDigit", "PosOverflow", "NegOverflow"};
  return std::string("ParseIntError { kind: ") + (e ? kNames[static_cast<int>(e->kind)] : "Empty") + " }";
}
}  // namespace

std::string RequestArgumentError::debug() const {
  switch (kind) {
    case Kind::BarSize: return "BarSize(" + debug_quote(text) + ")";
    case Kind::Duration: return "Duration(" + debug_quote(text) + ", " + int_parse_debug(parse_error) + ")";
    case Kind::WhatToShow: return "WhatToShow(" + debug_quote(text) + ")";
    case Kind::ParseIntError: return "ParseIntError(" + debug_quote(text) + ", " + int_parse_debug(parse_error) + ")";
  }
  return text;
}

std::string Notice::display() const {
  std::string text = "[";
  text.append(std::to_string(code)).append("] ");
  // texts_bounded says the texts need no further limiting, so they are used as they are; otherwise
  // bounded_quote applies kNoticeTextLimit. Code 200 with message "No match" and the flag set
  // gives "[200] No match".
  text.append(texts_bounded ? message : bounded_quote(message, kNoticeTextLimit));
  return text;
}

std::string Notice::debug() const {
  // Shared by both text fields, since texts_bounded covers the two together. The limit is applied
  // first and debug_quote last, so the outer quoting stays whole.
  const auto shown = [this](const std::string& text) {
    return debug_quote(texts_bounded ? text : bounded_quote(text, kNoticeTextLimit));
  };
  std::string text = "Notice { code: " + std::to_string(code) + ", message: " + shown(message) + ", error_time: ";
  text += error_time ? "Some(" + format_utc(*error_time) + ")" : std::string("None");
  text += ", advanced_order_reject_json: " + shown(advanced_order_reject_json) + " }";
  return text;
}

// The generic lambda is compiled once per alternative, and if constexpr drops the branches that
// name members the alternative lacks. The final else takes whatever type is not listed, so a new
// alternative needs its own branch: otherwise it fails to compile or is labelled a protobuf decode
// error.
std::string TwsError::display() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Io>) return v.error.text;
        else if constexpr (std::is_same_v<T, ParseInt>) return v.error.display();
        else if constexpr (std::is_same_v<T, FromUtf8>) return v.error.display();
        else if constexpr (std::is_same_v<T, ParseTime>) return v.error.display();
        else if constexpr (std::is_same_v<T, Poison>) return v.text;
        else if constexpr (std::is_same_v<T, NotImplemented>) return "not implemented";
        else if constexpr (std::is_same_v<T, Parse>)
          return "parse error: " + std::to_string(v.index) + " - " + v.value + " - " + v.message;
        else if constexpr (std::is_same_v<T, ServerVersion>)
          return "server version " + std::to_string(v.required) + " required, got " + std::to_string(v.actual) +
                 ": " + v.feature;
        else if constexpr (std::is_same_v<T, Simple>) return "error occurred: " + v.text;
        else if constexpr (std::is_same_v<T, InvalidArgument>) return "InvalidArgument: " + v.text;
        else if constexpr (std::is_same_v<T, ConnectionFailed>) return "ConnectionFailed";
        else if constexpr (std::is_same_v<T, ConnectionRejected>) return "connection rejected: " + v.text;
        else if constexpr (std::is_same_v<T, UnsupportedTimeZone>) {
          // Bounded once and reused three times below: quoted in the prose and in the sample call,
          // but unquoted in the environment setting, where quotes would become part of the value.
          const std::string zone = bounded_quote(v.zone);
          return "unrecognized IB Gateway timezone " + debug_quote(zone) +
                 "; register a mapping with `kestrova::tws::register_timezone_alias(" + debug_quote(zone) +
                 ", \"<IANA-name>\")` before connecting, or set `DIVOD_TIMEZONE_ALIASES=" + zone +
                 "=<IANA-name>` in the environment. Built-in aliases for further zone names can be requested "
                 "from the Kestrova Desktop developers.";
        }
        else if constexpr (std::is_same_v<T, ConnectionReset>) return "ConnectionReset";
        else if constexpr (std::is_same_v<T, Cancelled>) return "Cancelled";
        else if constexpr (std::is_same_v<T, Shutdown>) return "Shutdown";
        else if constexpr (std::is_same_v<T, EndOfStream>) return "EndOfStream";
        else if constexpr (std::is_same_v<T, UnexpectedResponse>) return "UnexpectedResponse: " + v.text;
        else if constexpr (std::is_same_v<T, UnexpectedEndOfStream>) return "UnexpectedEndOfStream";
        else if constexpr (std::is_same_v<T, ServerNotice>) return v.notice.display();
        else if constexpr (std::is_same_v<T, AlreadySubscribed>) return "AlreadySubscribed";
        else if constexpr (std::is_same_v<T, HistoricalParseError>) return "HistoricalParseError: " + v.error.display();
        else return "protobuf decode error: " + v.error.display();
      },
      value_);
}

// Follows the same branch chain as display(), with the same catch-all at the end, so the two must
// be extended together. The label is not always the type's name: ServerNotice prints as
// "Notice(...)".
std::string TwsError::debug() const {
  return std::visit(
      [](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, Io>)
          return "Io(Custom { kind: " + std::string(io_error_kind_name(v.error.kind)) +
                 ", error: " + debug_quote(v.error.text) + " })";
        else if constexpr (std::is_same_v<T, ParseInt>)
          return "ParseInt(" + int_parse_debug(v.error) + ")";
        else if constexpr (std::is_same_v<T, FromUtf8>) {
          std::string bytes;
          for (std::size_t i = 0; i < v.error.bytes.size(); ++i) {
            // The separator goes before each byte except the first, so 65 and 66 print as "65, 66"
            // and an empty sequence leaves "[]".
            if (i) bytes += ", ";
            bytes += std::to_string(v.error.bytes[i]);
          }
          return "FromUtf8(FromUtf8Error { bytes: [" + bytes + "], error: Utf8Error { valid_up_to: " +
                 std::to_string(v.error.valid_up_to) + ", error_len: " +
                 (v.error.error_len ? "Some(" + std::to_string(*v.error.error_len) + ")" : std::string("None")) +
                 " } })";
        } else if constexpr (std::is_same_v<T, ParseTime>)
          return "ParseTime(ParseError(" + debug_quote(v.error.display()) + "))";
        else if constexpr (std::is_same_v<T, Poison>) return "Poison(" + debug_quote(v.text) + ")";
        else if constexpr (std::is_same_v<T, NotImplemented>) return "NotImplemented";
        else if constexpr (std::is_same_v<T, Parse>)
          return "Parse(" + std::to_string(v.index) + ", " + debug_quote(v.value) + ", " +
                 debug_quote(v.message) + ")";
        else if constexpr (std::is_same_v<T, ServerVersion>)
          return "ServerVersion(" + std::to_string(v.required) + ", " + std::to_string(v.actual) + ", " +
                 debug_quote(v.feature) + ")";
        else if constexpr (std::is_same_v<T, Simple>) return "Simple(" + debug_quote(v.text) + ")";
        else if constexpr (std::is_same_v<T, InvalidArgument>) return "InvalidArgument(" + debug_quote(v.text) + ")";
        else if constexpr (std::is_same_v<T, ConnectionFailed>) return "ConnectionFailed";
        else if constexpr (std::is_same_v<T, ConnectionRejected>)
          return "ConnectionRejected(" + debug_quote(v.text) + ")";
        else if constexpr (std::is_same_v<T, UnsupportedTimeZone>)
          return "UnsupportedTimeZone(" + debug_quote(bounded_quote(v.zone)) + ")";
        else if constexpr (std::is_same_v<T, ConnectionReset>) return "ConnectionReset";
        else if constexpr (std::is_same_v<T, Cancelled>) return "Cancelled";
        else if constexpr (std::is_same_v<T, Shutdown>) return "Shutdown";
        else if constexpr (std::is_same_v<T, EndOfStream>) return "EndOfStream";
        else if constexpr (std::is_same_v<T, UnexpectedResponse>)
          return "UnexpectedResponse(" + debug_quote(v.text) + ")";
        else if constexpr (std::is_same_v<T, UnexpectedEndOfStream>) return "UnexpectedEndOfStream";
        else if constexpr (std::is_same_v<T, ServerNotice>) return "Notice(" + v.notice.debug() + ")";
        else if constexpr (std::is_same_v<T, AlreadySubscribed>) return "AlreadySubscribed";
        else if constexpr (std::is_same_v<T, HistoricalParseError>)
          return "HistoricalParseError(" + v.error.debug() + ")";
        else return "ProtobufDecode(" + v.error.debug() + ")";
      },
      value_);
}

// Most alternatives are copied as they are, but two are rebuilt. Io keeps its kind and text.
// ParseTime becomes Simple, so the result no longer answers is<ParseTime>(), and its message gains
// a prefix: "month was not in range" then displays as "error occurred: month was not in range".
TwsError clone_tws_error(const TwsError& error) {
  if (const auto* io = error.get_if<TwsError::Io>()) {
    return TwsError(IoError{io->error.kind, error.display()});
  }
  if (error.is<TwsError::ParseTime>()) return TwsError(TwsError::Simple{error.display()});
  return error;
}

TwsError poison_to_tws_error() {
  return TwsError(TwsError::Poison{"Mutex poison error: poisoned lock: another task failed inside"});
}

// Fixed notation without a precision yields the shortest digits that read back as the same double,
// never an exponent and regardless of locale: 1.5 gives "1.5" and 100.0 gives "100". The buffer
// holds the longest cases, which run to a little over 320 characters for the tiniest values.
std::string format_f64(double value) {
  char buffer[400];
  auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value, std::chars_format::fixed);
  if (ec != std::errc()) return "NaN";
  // to_chars writes no terminating zero, so the string is built from the range up to end.
  return std::string(buffer, end);
}

std::string format_utc(std::chrono::sys_time<std::chrono::milliseconds> time) {
  using namespace std::chrono;
  // floor rounds towards the past, which keeps the time of day non-negative before 1970. One
  // millisecond before the epoch gives day 1969-12-31 and 23:59:59.999; a truncating cast would
  // pick 1970-01-01 and leave negative fields.
  const auto day_point = floor<days>(time);
  const year_month_day ymd{day_point};
  const auto in_day = time - day_point;
  const auto h = duration_cast<hours>(in_day);
  const auto m = duration_cast<minutes>(in_day - h);
  const auto s = duration_cast<seconds>(in_day - h - m);
  // What remains after whole hours, minutes and seconds, between 0 and 999.
  const auto ms = (in_day - h - m - s).count();
  const int y = static_cast<int>(ymd.year());
  char buf[64];
  // The minus sign is written apart from the year because %04d counts it in the width: year -44
  // comes out as "-0044" rather than "-044".
  std::snprintf(buf, sizeof buf, "%s%04d-%02u-%02uT%02d:%02d:%02d", y < 0 ? "-" : "", y < 0 ? -y : y,
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()), static_cast<int>(h.count()),
                static_cast<int>(m.count()), static_cast<int>(s.count()));
  std::string out = buf;
  // Whole seconds carry no fraction; otherwise it is three digits, so 5 ms appends ".005". buf can
  // be reused because out already holds its own copy.
  if (ms != 0) {
    std::snprintf(buf, sizeof buf, ".%03d", static_cast<int>(ms));
    out += buf;
  }
  return out + "Z";
}

}  // namespace kestrova::tws
