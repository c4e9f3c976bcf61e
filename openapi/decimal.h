// Exact decimal numbers: a 96-bit magnitude, a sign and a scale of 0 to 28 fractional digits.
#pragma once

#include <compare>
#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <string_view>

namespace kestrova::openapi {

class Decimal {
 public:
  using Magnitude = unsigned __int128;
  static constexpr std::uint32_t kMaxScale = 28;
  // 2^96 - 1 = 79228162514264337593543950335.
  static constexpr Magnitude kMaxMagnitude = (Magnitude{1} << 96) - 1;

  constexpr Decimal() = default;

  // A decimal from its parts; none when the magnitude needs more than 96 bits or the scale is above 28.
  static std::optional<Decimal> from_parts(Magnitude magnitude, bool negative, std::uint32_t scale);
  static Decimal from_int(std::int64_t value);

  // Plain notation: an optional sign, digits with at most one decimal point, at least one digit, nothing
  // else (no spaces, no grouping, no exponent). Fractional digits beyond 28, or beyond what fits in 96
  // bits, are rounded half to even; an integer part that does not fit in 96 bits is refused.
  static std::expected<Decimal, std::string> parse(std::string_view text);
  // Scientific notation: a plain mantissa, then "e" or "E", then an optionally signed decimal exponent.
  static std::expected<Decimal, std::string> parse_scientific(std::string_view text);

  Magnitude magnitude() const { return magnitude_; }
  bool is_negative() const { return negative_; }
  bool is_zero() const { return magnitude_ == 0; }
  std::uint32_t scale() const { return scale_; }

  // Exact sum; when the exact sum needs more digits than fit, fractional digits are rounded away
  // (half to even); none when even the integral sum does not fit.
  std::optional<Decimal> checked_add(const Decimal& other) const;
  std::optional<Decimal> checked_sub(const Decimal& other) const;
  // Exact product; fractional digits that do not fit are rounded away (half to even); none when even
  // the integral product does not fit.
  std::optional<Decimal> checked_mul(const Decimal& other) const;
  Decimal negated() const;

  // The number with its scale: "1.50", "-0.001", "150".
  std::string to_string() const;

  // Numeric comparison: 1.5 == 1.50.
  friend std::strong_ordering operator<=>(const Decimal& a, const Decimal& b);
  friend bool operator==(const Decimal& a, const Decimal& b) { return (a <=> b) == 0; }

 private:
  Magnitude magnitude_ = 0;
  bool negative_ = false;  // never set for zero
  std::uint32_t scale_ = 0;
};

}  // namespace kestrova::openapi
