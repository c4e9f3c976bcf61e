/*
 * Does decimal arithmetic on 128-bit integers while stored magnitudes stay within 96 bits, which
 * leaves room for a step such as times ten before the result is checked. Text goes through
 * parse_plain, which tries a quick 64-bit path and falls back to a digit loop; scientific text
 * reuses it for the mantissa and then moves the scale. Addition aligns both operands to one scale,
 * multiplication works on 32-bit limbs, and both give up fractional digits before they report that
 * nothing fits. Parsed, added and multiplied results pass through from_parts, which keeps zero
 * free of a sign.
 */
#include "openapi/decimal.h"

#include <algorithm>

namespace kestrova::openapi {
namespace {

using Mag = Decimal::Magnitude;

// Holds for n up to 38; 10^39 no longer fits in 128 bits and would wrap.
constexpr Mag pow10(std::uint32_t n) {
  Mag v = 1;
  for (std::uint32_t i = 0; i < n; ++i) v *= 10;
  return v;
}

// Divides by 10^n rounding half to even. `sticky` tells that nonzero digits were dropped before.
Mag div_round_half_even(Mag value, std::uint32_t n, bool sticky = false) {
  if (n == 0) return value;
  // A 128-bit value is below 3.5 * 10^38, less than half of 10^39, so it rounds to 0 without
  // computing a power that would wrap.
  if (n > 38) return 0;
  const Mag div = pow10(n);
  const Mag q = value / div;
  const Mag r = value % div;
  const Mag half = div / 2;
  // An exact half goes to the even neighbour: 25 by one digit gives 2, 35 gives 4. With sticky set
  // the true value lies above the half, so 25 gives 3.
  if (r > half || (r == half && (sticky || (q & 1) != 0))) return q + 1;
  return q;
}

// Rounds at the next digit `next` (0-9) with `sticky` for any nonzero digit after it.
Mag round_with_digit(Mag q, int next, bool sticky) {
  if (next > 5 || (next == 5 && (sticky || (q & 1) != 0))) return q + 1;
  return q;
}

// A working value: the magnitude may pass 96 bits until normalise has run, and a zero may still
// carry a sign until from_parts drops it.
struct Parsed {
  Mag magnitude = 0;
  bool negative = false;
  std::uint32_t scale = 0;
};

// Brings an over-full magnitude back into 96 bits by dropping fractional digits.
std::optional<Parsed> normalise(Parsed p) {
  while (p.magnitude > Decimal::kMaxMagnitude) {
    if (p.scale == 0) return std::nullopt;
    p.magnitude = div_round_half_even(p.magnitude, 1);
    --p.scale;
  }
  return p;
}

// Texts of at most 18 digits (every price the server sends) fit in 64 bits without rounding.
std::optional<Parsed> parse_short(std::string_view text) {
  // None means "not handled here", not "invalid": the caller then runs the full loop, which also
  // words the error. The text must not be empty, because text[0] is read next.
  if (text.size() > 20) return std::nullopt;
  Parsed p;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    p.negative = text[0] == '-';
    ++i;
  }
  std::uint64_t v = 0;
  int digits = 0;
  bool in_fraction = false;
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.' && !in_fraction) {
      in_fraction = true;
      continue;
    }
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<std::uint64_t>(c - '0');
    ++digits;
    if (in_fraction) ++p.scale;
  }
  // Twenty bare digits can wrap v; the digit count discards that result here.
  if (digits == 0 || digits > 18) return std::nullopt;
  p.magnitude = v;
  return p;
}

std::expected<Parsed, std::string> parse_plain(std::string_view text) {
  if (text.empty()) return std::unexpected(std::string("Invalid decimal: empty"));
  if (auto quick = parse_short(text)) return *quick;
  Parsed p;
  std::size_t i = 0;
  if (text[0] == '+' || text[0] == '-') {
    p.negative = text[0] == '-';
    ++i;
  }
  bool any_digit = false;
  bool in_fraction = false;
  bool full = false;        // no more fractional digits fit; the rest only round
  int first_dropped = -1;   // first digit that did not fit
  bool sticky = false;      // nonzero digits after the first dropped one
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '.') {
      if (in_fraction) return std::unexpected(std::string("Invalid decimal: two decimal points"));
      in_fraction = true;
      continue;
    }
    if (c < '0' || c > '9') return std::unexpected(std::string("Invalid decimal: unknown character"));
    any_digit = true;
    const int d = c - '0';
    if (!in_fraction) {
      // Cannot wrap: the magnitude is at most 2^96 - 1, so ten times it plus 9 stays below 2^100.
      const Mag next = p.magnitude * 10 + static_cast<Mag>(d);
      if (next > Decimal::kMaxMagnitude)
        return std::unexpected(std::string("Invalid decimal: overflow from too many digits"));
      p.magnitude = next;
      continue;
    }
    if (full) {
      if (first_dropped < 0) first_dropped = d;
      else if (d != 0) sticky = true;
      continue;
    }
    const Mag next = p.magnitude * 10 + static_cast<Mag>(d);
    if (p.scale >= Decimal::kMaxScale || next > Decimal::kMaxMagnitude) {
      // The digit that does not fit stays out of the magnitude and decides the rounding, while
      // later ones are still validated but only feed sticky. A dropped 5 followed by zeros is a
      // tie; 5 followed by 01 rounds up.
      full = true;
      first_dropped = d;
      continue;
    }
    p.magnitude = next;
    ++p.scale;
  }
  if (!any_digit) return std::unexpected(std::string("Invalid decimal: no digits"));
  if (first_dropped >= 0) p.magnitude = round_with_digit(p.magnitude, first_dropped, sticky);
  // Rounding up can turn 2^96 - 1 into 2^96, one past the limit, so the size is checked again.
  auto n = normalise(p);
  if (!n) return std::unexpected(std::string("Invalid decimal: overflow from too many digits"));
  return *n;
}

}  // namespace

std::optional<Decimal> Decimal::from_parts(Magnitude magnitude, bool negative, std::uint32_t scale) {
  if (magnitude > kMaxMagnitude || scale > kMaxScale) return std::nullopt;
  Decimal d;
  d.magnitude_ = magnitude;
  // "-0.00" becomes an unsigned zero that keeps its scale and prints as "0.00".
  d.negative_ = negative && magnitude != 0;
  d.scale_ = scale;
  return d;
}

Decimal Decimal::from_int(std::int64_t value) {
  Decimal d;
  d.negative_ = value < 0;
  // Widened before negation, because the lowest int64 has no positive counterpart in 64 bits.
  d.magnitude_ = value < 0 ? static_cast<Mag>(-static_cast<__int128>(value)) : static_cast<Mag>(value);
  return d;
}

std::expected<Decimal, std::string> Decimal::parse(std::string_view text) {
  auto p = parse_plain(text);
  if (!p) return std::unexpected(p.error());
  // The dereference relies on parse_plain giving a magnitude within 96 bits and a scale of at most
  // 28.
  return *from_parts(p->magnitude, p->negative, p->scale);
}

std::expected<Decimal, std::string> Decimal::parse_scientific(std::string_view text) {
  const auto e = text.find_first_of("eE");
  if (e == std::string_view::npos) return std::unexpected(std::string("Invalid decimal: no exponent"));
  auto mantissa = parse_plain(text.substr(0, e));
  if (!mantissa) return std::unexpected(mantissa.error());
  std::string_view exp_text = text.substr(e + 1);
  bool exp_negative = false;
  if (!exp_text.empty() && (exp_text[0] == '+' || exp_text[0] == '-')) {
    exp_negative = exp_text[0] == '-';
    exp_text.remove_prefix(1);
  }
  if (exp_text.empty()) return std::unexpected(std::string("Invalid decimal: missing exponent"));
  std::int64_t exponent = 0;
  for (char c : exp_text) {
    if (c < '0' || c > '9') return std::unexpected(std::string("Invalid decimal: invalid exponent"));
    exponent = std::min<std::int64_t>(exponent * 10 + (c - '0'), 1'000'000);  // saturates; far beyond range
  }
  Parsed p = *mantissa;
  // Zero loses its scale whatever the exponent: "0.00e5" and "0e-99" both give 0.
  if (p.magnitude == 0) return *from_parts(0, false, 0);
  if (exp_negative) {
    const std::int64_t scale = static_cast<std::int64_t>(p.scale) + exponent;
    // "1.5e-28" is magnitude 15 at scale 29; one digit is dropped and the tie goes to the even 2
    // at scale 28. Values too small for scale 28 become zero rather than an error.
    if (scale > kMaxScale) {
      const std::int64_t drop = scale - kMaxScale;
      p.magnitude = drop > 38 ? 0 : div_round_half_even(p.magnitude, static_cast<std::uint32_t>(drop));
      p.scale = kMaxScale;
    } else {
      p.scale = static_cast<std::uint32_t>(scale);
    }
  } else {
    // The exponent uses up fractional digits first and only then appends zeros: "1.25e3" goes from
    // 125 at scale 2 to 125 at scale 0, then to 1250.
    const std::int64_t reduce = std::min<std::int64_t>(exponent, p.scale);
    p.scale -= static_cast<std::uint32_t>(reduce);
    std::int64_t grow = exponent - reduce;
    while (grow-- > 0) {
      // Checked before multiplying, which also bounds the loop: a nonzero magnitude allows at most
      // 28 rounds, even with a saturated exponent.
      if (p.magnitude > kMaxMagnitude / 10)
        return std::unexpected(std::string("Invalid decimal: exponent overflow"));
      p.magnitude *= 10;
    }
  }
  return *from_parts(p.magnitude, p.negative, p.scale);
}

Decimal Decimal::negated() const {
  Decimal d = *this;
  d.negative_ = !negative_ && magnitude_ != 0;
  return d;
}

std::optional<Decimal> Decimal::checked_add(const Decimal& other) const {
  // Try the finest common scale first, then coarser ones until the sum fits.
  const std::uint32_t top = std::max(scale_, other.scale_);
  // Each turn realigns the stored operands, so rounding does not build up from one scale to the
  // next. The counter is signed so that it can drop below zero and end the loop.
  for (std::int64_t s = top; s >= 0; --s) {
    const auto scale = static_cast<std::uint32_t>(s);
    auto align = [scale](const Decimal& d) -> std::optional<Mag> {
      if (d.scale_ >= scale) return div_round_half_even(d.magnitude_, d.scale_ - scale);
      const Mag f = pow10(scale - d.scale_);
      // The cap keeps the sum of two aligned magnitudes within 2^127. Exceeding it only moves the
      // loop on to a coarser scale.
      if (d.magnitude_ > (Mag(1) << 126) / f) return std::nullopt;
      return d.magnitude_ * f;
    };
    const auto a = align(*this);
    const auto b = align(other);
    if (!a || !b) continue;
    Mag mag;
    bool neg;
    // Magnitudes are unsigned, so with unlike signs the smaller is taken from the larger, whose
    // sign wins: 1.5 + -2 aligns to 15 and 20 and gives -0.5.
    if (negative_ == other.negative_) {
      mag = *a + *b;
      neg = negative_;
    } else if (*a >= *b) {
      mag = *a - *b;
      neg = negative_;
    } else {
      mag = *b - *a;
      neg = other.negative_;
    }
    if (mag <= kMaxMagnitude) return from_parts(mag, neg, scale);
  }
  return std::nullopt;
}

std::optional<Decimal> Decimal::checked_sub(const Decimal& other) const { return checked_add(other.negated()); }

std::optional<Decimal> Decimal::checked_mul(const Decimal& other) const {
  // The full product of two 96-bit magnitudes as six 32-bit limbs, least significant first.
  std::uint32_t a[3];
  std::uint32_t b[3];
  for (int i = 0; i < 3; ++i) {
    a[i] = static_cast<std::uint32_t>(magnitude_ >> (32 * i));
    b[i] = static_cast<std::uint32_t>(other.magnitude_ >> (32 * i));
  }
  std::uint64_t limbs[6] = {};
  for (int i = 0; i < 3; ++i) {
    std::uint64_t carry = 0;
    for (int j = 0; j < 3; ++j) {
      // Cannot overflow: the largest product plus two 32-bit terms, (2^32 - 1)^2 + 2 * (2^32 - 1),
      // is exactly 2^64 - 1.
      const std::uint64_t t = std::uint64_t{a[i]} * b[j] + (limbs[i + j] & 0xFFFFFFFFu) + carry;
      limbs[i + j] = t & 0xFFFFFFFFu;
      carry = t >> 32;
    }
    limbs[i + 3] += carry;
  }
  auto fits = [&] { return limbs[3] == 0 && limbs[4] == 0 && limbs[5] == 0; };
  // Divides the limbs by 10 and gives the remainder.
  auto div10 = [&] {
    // Long division from the top limb down; the remainder stays below 10, so each quotient fits
    // its 32-bit limb again.
    std::uint64_t rem = 0;
    for (int i = 5; i >= 0; --i) {
      const std::uint64_t cur = (rem << 32) | limbs[i];
      limbs[i] = cur / 10;
      rem = cur % 10;
    }
    return static_cast<int>(rem);
  };
  std::uint32_t scale = scale_ + other.scale_;
  // Drop digits one at a time, remembering the last dropped digit and whether any before it was
  // nonzero, then round once.
  int last = -1;
  bool sticky = false;
  while (!fits() || scale > kMaxScale) {
    if (scale == 0) return std::nullopt;
    // The digit about to be replaced must be noted first: dropping 1 and then 5 leaves last = 5
    // with sticky set, which rounds up instead of counting as a tie.
    if (last > 0) sticky = true;
    last = div10();
    --scale;
  }
  Mag mag = (Mag{limbs[2]} << 64) | (Mag{limbs[1]} << 32) | Mag{limbs[0]};
  if (last >= 0) mag = round_with_digit(mag, last, sticky);
  // The rounding above may have reached 2^96, which costs one more digit, or the result when no
  // fraction is left.
  if (mag > kMaxMagnitude) {
    if (scale == 0) return std::nullopt;
    mag = div_round_half_even(mag, 1);
    --scale;
  }
  return from_parts(mag, negative_ != other.negative_, scale);
}

std::string Decimal::to_string() const {
  std::string digits;
  Mag m = magnitude_;
  // Digits come out lowest first, and the do loop gives zero its one digit. Padding to one more
  // than the scale guarantees a digit before the point: magnitude 1 at scale 3 becomes "0001",
  // then "0.001".
  do {
    digits.push_back(static_cast<char>('0' + static_cast<int>(m % 10)));
    m /= 10;
  } while (m != 0);
  while (digits.size() <= scale_) digits.push_back('0');
  std::reverse(digits.begin(), digits.end());
  std::string out;
  if (negative_) out.push_back('-');
  if (scale_ == 0) return out + digits;
  out.append(digits, 0, digits.size() - scale_);
  out.push_back('.');
  out.append(digits, digits.size() - scale_, std::string::npos);
  return out;
}

std::strong_ordering operator<=>(const Decimal& a, const Decimal& b) {
  // Zeros are equal at whatever scale, and must not reach the sign test against a negative number.
  if (a.is_zero() && b.is_zero()) return std::strong_ordering::equal;
  if (a.negative_ != b.negative_) return a.negative_ ? std::strong_ordering::less : std::strong_ordering::greater;
  // Same sign: compare magnitudes at a common scale.
  auto cmp_mag = [](const Decimal& x, const Decimal& y) {
    Mag mx = x.magnitude_;
    Mag my = y.magnitude_;
    if (x.scale_ < y.scale_) {
      const Mag f = pow10(y.scale_ - x.scale_);
      // If scaling x up would pass 128 bits, x is already greater, since the other magnitude fits
      // in 96.
      if (mx > ~Mag(0) / f) return std::strong_ordering::greater;
      mx *= f;
    } else if (y.scale_ < x.scale_) {
      const Mag f = pow10(x.scale_ - y.scale_);
      if (my > ~Mag(0) / f) return std::strong_ordering::less;
      my *= f;
    }
    return mx <=> my;
  };
  const auto c = cmp_mag(a, b);
  // Between negatives the larger magnitude is the smaller number, so the order is reversed: -2 <
  // -1.
  return a.negative_ ? (0 <=> c) : c;
}

}  // namespace kestrova::openapi
