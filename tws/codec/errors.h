#pragma once
// The client's one error type, TwsError, with its payload types, and the server notice record.
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/debug_text.h"
#include "tws/codec/proto_wire.h"

namespace kestrova::tws {

// ---- payloads ----

enum class IoErrorKind {
  NotFound,
  PermissionDenied,
  ConnectionRefused,
  ConnectionReset,
  ConnectionAborted,
  NotConnected,
  AddrInUse,
  AddrNotAvailable,
  BrokenPipe,
  AlreadyExists,
  WouldBlock,
  InvalidInput,
  InvalidData,
  TimedOut,
  WriteZero,
  Interrupted,
  UnexpectedEof,
  Other,
};
std::string_view io_error_kind_name(IoErrorKind kind);

// A socket or stream failure: its kind and its text.
struct IoError {
  IoErrorKind kind = IoErrorKind::Other;
  std::string text;
  bool operator==(const IoError&) const = default;
};

// Failure of reading a decimal integer.
struct IntParseError {
  enum class Kind { Empty, InvalidDigit, PosOverflow, NegOverflow };
  Kind kind = Kind::Empty;
  std::string display() const;
  bool operator==(const IntParseError&) const = default;
};

// Parses an optional sign and decimal digits into a signed 32-bit number.
std::optional<std::int32_t> parse_i32(std::string_view text, IntParseError* error = nullptr);

// Bytes that are not UTF-8: the bytes and where the first bad sequence is.
struct Utf8Error {
  Bytes bytes;
  std::size_t valid_up_to = 0;
  std::optional<std::size_t> error_len;  // absent: the input ended inside a sequence
  std::string display() const;
  bool operator==(const Utf8Error&) const = default;
};

// Failure of the date-time parser.
struct TimeParseError {
  enum class Kind { InvalidComponent, InvalidLiteral, TrailingCharacters, InsufficientInformation, ComponentRange };
  Kind kind = Kind::InvalidComponent;
  std::string component;  // for InvalidComponent and ComponentRange
  std::string display() const;
  bool operator==(const TimeParseError&) const = default;
};

// An invalid argument of a historical-data request.
struct RequestArgumentError {
  enum class Kind { BarSize, Duration, WhatToShow, ParseIntError };
  Kind kind = Kind::BarSize;
  std::string text;
  std::optional<IntParseError> parse_error;  // Duration and ParseIntError
  std::string display() const;
  std::string debug() const;
  bool operator==(const RequestArgumentError&) const = default;
};
inline std::string display_request_argument_error(const RequestArgumentError& e) { return e.display(); }

// How much of a notice's texts the display and debug forms show: an ordinary notice, a few hundred
// bytes at most, whole and unchanged; a huge one from the peer only in part (bounded_quote).
inline constexpr std::size_t kNoticeTextLimit = 512;

// A server notice: an error, warning or state report of TWS or IB Gateway.
struct Notice {
  std::int32_t code = 0;
  std::string message;
  std::optional<std::chrono::sys_time<std::chrono::milliseconds>> error_time;
  std::string advanced_order_reject_json;
  // Set where the texts are kept as their bounded_quote (a notice read from the peer, build_notice):
  // a huge notice is then copied, to every listener and every waiting request, as cheaply as any other,
  // and shows as it would whole.
  bool texts_bounded = false;
  // "[" code "] " message, the message bounded to kNoticeTextLimit bytes
  std::string display() const;
  std::string debug() const;
  bool operator==(const Notice&) const = default;
};

// ---- the error ----

class TwsError {
 public:
  struct Io { IoError error; bool operator==(const Io&) const = default; };
  struct ParseInt { IntParseError error; bool operator==(const ParseInt&) const = default; };
  struct FromUtf8 { Utf8Error error; bool operator==(const FromUtf8&) const = default; };
  struct ParseTime { TimeParseError error; bool operator==(const ParseTime&) const = default; };
  struct Poison { std::string text; bool operator==(const Poison&) const = default; };
  struct NotImplemented { bool operator==(const NotImplemented&) const = default; };
  struct Parse {
    Parse() = default;
    // The field is kept as an error text quotes it (base::bounded_quote): an error that carries a
    // huge field is copied as cheaply as any other.
    Parse(std::size_t at, std::string_view field, std::string why)
        : index(at), value(base::bounded_quote(field)), message(std::move(why)) {}
    std::size_t index = 0;
    std::string value;  // bounded
    std::string message;
    bool operator==(const Parse&) const = default;
  };
  struct ServerVersion {
    std::int32_t required = 0;
    std::int32_t actual = 0;
    std::string feature;
    bool operator==(const ServerVersion&) const = default;
  };
  struct Simple { std::string text; bool operator==(const Simple&) const = default; };
  struct InvalidArgument { std::string text; bool operator==(const InvalidArgument&) const = default; };
  struct ConnectionFailed { bool operator==(const ConnectionFailed&) const = default; };
  struct ConnectionRejected { std::string text; bool operator==(const ConnectionRejected&) const = default; };
  struct UnsupportedTimeZone { std::string zone; bool operator==(const UnsupportedTimeZone&) const = default; };
  struct ConnectionReset { bool operator==(const ConnectionReset&) const = default; };
  struct Cancelled { bool operator==(const Cancelled&) const = default; };
  struct Shutdown { bool operator==(const Shutdown&) const = default; };
  struct EndOfStream { bool operator==(const EndOfStream&) const = default; };
  struct UnexpectedResponse { std::string text; bool operator==(const UnexpectedResponse&) const = default; };
  struct UnexpectedEndOfStream { bool operator==(const UnexpectedEndOfStream&) const = default; };
  struct ServerNotice { kestrova::tws::Notice notice; bool operator==(const ServerNotice&) const = default; };
  struct AlreadySubscribed { bool operator==(const AlreadySubscribed&) const = default; };
  struct HistoricalParseError { RequestArgumentError error; bool operator==(const HistoricalParseError&) const = default; };
  struct ProtobufDecode { ProtoDecodeError error; bool operator==(const ProtobufDecode&) const = default; };

  // The 23 variants, in their fixed order.
  using Variant = std::variant<Io, ParseInt, FromUtf8, ParseTime, Poison, NotImplemented, Parse, ServerVersion, Simple,
                               InvalidArgument, ConnectionFailed, ConnectionRejected, UnsupportedTimeZone,
                               ConnectionReset, Cancelled, Shutdown, EndOfStream, UnexpectedResponse,
                               UnexpectedEndOfStream, ServerNotice, AlreadySubscribed, HistoricalParseError,
                               ProtobufDecode>;

  template <class T>
    requires std::is_constructible_v<Variant, T&&>
  TwsError(T&& value) : value_(std::forward<T>(value)) {}  // NOLINT: implicit by design

  // Conversions of the standard payloads.
  TwsError(IoError e) : value_(Io{std::move(e)}) {}                   // NOLINT
  TwsError(IntParseError e) : value_(ParseInt{e}) {}                  // NOLINT
  TwsError(Utf8Error e) : value_(FromUtf8{std::move(e)}) {}           // NOLINT
  TwsError(TimeParseError e) : value_(ParseTime{std::move(e)}) {}     // NOLINT
  TwsError(ProtoDecodeError e) : value_(ProtobufDecode{std::move(e)}) {}  // NOLINT
  TwsError(kestrova::tws::Notice n) : value_(ServerNotice{std::move(n)}) {}  // NOLINT

  const Variant& value() const { return value_; }
  std::size_t index() const { return value_.index(); }
  template <class T>
  const T* get_if() const { return std::get_if<T>(&value_); }
  template <class T>
  bool is() const { return std::holds_alternative<T>(value_); }

  // The text shown to the user. What a peer sent (a parse error's value, a time zone's name, a
  // notice's texts) is quoted through bounded_quote, in the log's form too, so that a huge field
  // never makes a huge text.
  std::string display() const;
  // Variant name and payload, as the log lines print an error.
  std::string debug() const;
  bool operator==(const TwsError&) const = default;

 private:
  Variant value_;
};

// The copy handed to each of several waiting requests: an I/O error keeps its kind and takes its
// display text; a date-time parse error becomes Simple with its display text; the rest is copied.
TwsError clone_tws_error(const TwsError& error);

// "Mutex poison error: poisoned lock: another task failed inside"
TwsError poison_to_tws_error();

// Prints a real as the shortest decimal text that reads back to the same value, without exponent
// and without a fraction for whole values ("100", "0.5").
std::string format_f64(double value);
using base::bounded_quote;
using base::debug_quote;
// RFC 3339 UTC text of an instant ("1970-01-01T00:00:00Z", fraction only when not zero).
std::string format_utc(std::chrono::sys_time<std::chrono::milliseconds> time);

}  // namespace kestrova::tws
