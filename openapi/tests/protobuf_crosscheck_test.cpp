// The project's codec against protoc's: random messages encoded by one side must read back identically
// on the other, and the request encodings must be byte for byte the same.
#include <gtest/gtest.h>

#include <random>

#include "openapi/quote_proto.h"
#include "openapi/tests/proto/quote_crosscheck.pb.h"

namespace kestrova::openapi {
namespace {

namespace qp = quote_proto;
namespace cc = kestrova::crosscheck;

// Source of test data: a seeded generator with helpers that favour edge cases (empty strings,
// zeros, extreme integers, undefined enum numbers) over uniform values. Each call advances the one
// engine, so adding, removing or reordering a draw changes all the data that follows it in that
// test.
class Rng {
 public:
  // There is no default seed: each test passes a constant, so a failure repeats on the next run
  // with the same messages.
  explicit Rng(std::uint64_t seed) : gen_(seed) {}
  // Plain modulo is used because the standard fixes the output of mt19937_64 but not that of
  // std::uniform_int_distribution, so the numbers are the same with every standard library. The
  // result lies in 0 to n - 1, and n must be positive, since zero would be a division by zero.
  int below(int n) { return static_cast<int>(gen_() % static_cast<std::uint64_t>(n)); }
  bool coin() { return below(2) == 0; }
  std::string text() {
    // Each piece is valid UTF-8 by itself, so any joining of them is too. That matters because
    // both sides refuse malformed strings. The list mixes an empty piece, quotes and a backslash,
    // control bytes and multi-byte characters.
    static const char* pieces[] = {"", "A", "AAPL.US", "700.HK", "1.5", "-0.25", "\xe8\x85\xbe\xe8\xae\xaf", "e\"\\",
                                   "\x01\x7f", "20240105", "\xf0\x9f\x93\x88"};
    std::string out;
    // Joins zero to three pieces, so the result can be empty either because n is 0 or because only
    // empty pieces were drawn. Drawing "A" and then "1.5" gives "A1.5".
    const int n = below(4);
    for (int i = 0; i < n; ++i) out += pieces[below(std::size(pieces))];
    return out;
  }
  std::int64_t i64() {
    switch (below(5)) {
      case 0: return 0;
      // Small values on both sides of zero, from -150 to 149, which covers the one-byte and
      // two-byte varint lengths as well as negative numbers.
      case 1: return below(300) - 150;
      // Any 64-bit pattern, so about half of these are negative.
      case 2: return static_cast<std::int64_t>(gen_());
      case 3: return std::numeric_limits<std::int64_t>::min();
      // Ranges from 1704445200 to 1704545199, which still fits in 32 bits, so i32() passes these
      // values on unchanged.
      default: return 1704445200 + below(100000);
    }
  }
  // Keeps the low 32 bits of an i64() draw. The 64-bit minimum has only its top bit set and
  // becomes 0, so zero comes up in about two of five draws.
  std::int32_t i32() { return static_cast<std::int32_t>(i64()); }
  // Zero is forced in half of the draws, because a default value is left off the wire and the
  // reader has to supply it.
  std::uint64_t u64() { return coin() ? 0 : gen_(); }
  std::uint32_t u32() { return static_cast<std::uint32_t>(u64()); }
  template <class E>
  E enumeration(std::initializer_list<int> defined) {
    // One draw in four ignores the list and takes an arbitrary i32(), which may still happen to be
    // a defined number such as 0. Both codecs have to carry unknown numbers through unchanged.
    if (below(4) == 0) return static_cast<E>(i32());  // numbers the enumeration does not define
    // Picks an element by offset, so the list must not be empty: below(0) would divide by zero.
    return static_cast<E>(*(defined.begin() + below(static_cast<int>(defined.size()))));
  }
  std::vector<std::string> texts() {
    // Zero to three strings, and single elements may be empty. A repeated field has to keep such
    // elements, while a lone empty string field is left out.
    std::vector<std::string> v(below(4));
    for (auto& s : v) s = text();
    return v;
  }
  std::vector<std::int32_t> ints() {
    std::vector<std::int32_t> v(below(5));
    for (auto& x : v) x = i32();
    return v;
  }
  std::map<std::string, std::string> string_map() {
    std::map<std::string, std::string> m;
    // The count is drawn once, before the loop. Equal keys overwrite each other, so the map can
    // end up smaller than the count, and an empty key is possible. The right side of the
    // assignment is evaluated first, so the value is drawn before its key.
    for (int i = below(4); i > 0; --i) m[text()] = text();
    return m;
  }

 private:
  // Shared state of all the helpers. Copying an Rng would replay the same sequence, which is why
  // the functions here take it by reference.
  std::mt19937_64 gen_;
};

// The numbers have gaps, here between 27 and 101, so the lists are written out instead of being
// drawn as a range.
constexpr std::initializer_list<int> kCommands = {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17, 18, 19,
                                                  20, 21, 22, 23, 24, 25, 26, 27, 101, 102, 103, 104};
constexpr std::initializer_list<int> kSubTypes = {0, 1, 2, 3, 4};
constexpr std::initializer_list<int> kPeriods = {0, 1, 2, 3, 5, 10, 15, 20, 30, 45, 60, 120, 180, 240, 1000, 2000,
                                                 3000, 3500, 4000};

// protoc writes every map entry with both its key and its value; the project leaves an empty key or
// value out of the entry. The bytes agree when no entry has an empty part.
bool all_parts_present(const std::map<std::string, std::string>& m) {
  // For {"A": ""} the project's entry is 0A 01 41, the key alone, while protoc adds 12 00 for the
  // empty value. Both read back as the same map, but the bytes differ. An empty map passes, since
  // there is no entry to disagree about.
  for (const auto& [k, v] : m)
    if (k.empty() || v.empty()) return false;
  return true;
}

std::string serialize(const google::protobuf::Message& m) {
  std::string out;
  google::protobuf::io::StringOutputStream stream(&out);
  google::protobuf::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);  // map entries in key order, as the project writes them
  m.SerializeToCodedStream(&coded);
  // The coded stream works in a buffer that the string stream has already grown beyond the data.
  // Trim gives the unused tail back. It has to happen before the return, because the string is
  // handed over while the coded stream is still alive, and would otherwise carry surplus bytes.
  coded.Trim();
  return out;
}

template <class M>
M parse(const Bytes& b) {
  M m;
  // EXPECT is used because the ASSERT macros need a function returning void. After a failed parse
  // the partly filled message is still returned, so the caller's comparisons report further
  // failures.
  EXPECT_TRUE(m.ParseFromArray(b.data(), static_cast<int>(b.size())));
  return m;
}

// Bridges protobuf's std::string output and the project's byte container, so that both encodings
// can be compared with one EXPECT_EQ.
Bytes to_bytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

// ---------------------------------------------------------------- requests: project -> protoc

template <class P>
std::vector<qp::SubType> sub_types(const P& p) {
  std::vector<qp::SubType> v;
  // The generated accessor hands repeated enum values out as plain ints, so each is cast to the
  // project's type to make the vectors comparable.
  for (int x : p.sub_type()) v.push_back(static_cast<qp::SubType>(x));
  return v;
}
template <class M>
std::vector<std::string> strings(const M& field) {
  return std::vector<std::string>(field.begin(), field.end());
}
template <class M>
std::map<std::string, std::string> string_map(const M& field) {
  // Copies protobuf's unordered map into a sorted one, so the comparison does not depend on
  // iteration order.
  return std::map<std::string, std::string>(field.begin(), field.end());
}

// Each block checks an encoder in two steps. Reading the bytes with protoc proves the field
// numbers and values. Writing the parsed message again and comparing the bytes also catches
// differences that parse alike, such as a default value written out or fields in another order.
TEST(ProtobufCrossCheck, RequestsMatchByteForByte) {
  Rng rng(20240105);
  for (int i = 0; i < 300; ++i) {
    {
      // Members of a braced list are evaluated from left to right, so the token is drawn before
      // the map and the sequence does not depend on the compiler.
      qp::AuthRequest ours{rng.text(), rng.string_map()};
      const Bytes b = qp::encode_auth_request(ours);
      auto theirs = parse<cc::AuthRequest>(b);
      EXPECT_EQ(theirs.token(), ours.token);
      EXPECT_EQ(string_map(theirs.metadata()), ours.metadata);
      // The field comparisons above run for all maps. Just the byte comparison is skipped when an
      // entry has an empty key or value.
      if (all_parts_present(ours.metadata)) {
        EXPECT_EQ(to_bytes(serialize(theirs)), b);
      }
    }
    {
      qp::ReconnectRequest ours{rng.text(), rng.string_map()};
      // The same function name serves both kinds of request, chosen by the argument's type, so
      // passing the wrong struct would still compile and encode the other message.
      const Bytes b = qp::encode_auth_request(ours);
      auto theirs = parse<cc::ReconnectRequest>(b);
      EXPECT_EQ(theirs.session_id(), ours.session_id);
      EXPECT_EQ(string_map(theirs.metadata()), ours.metadata);
      if (all_parts_present(ours.metadata)) {
        EXPECT_EQ(to_bytes(serialize(theirs)), b);
      }
    }
    {
      qp::UserQuoteProfileRequest ours{rng.text()};
      const Bytes b = qp::encode_user_quote_profile_request(ours);
      auto theirs = parse<cc::UserQuoteProfileRequest>(b);
      EXPECT_EQ(theirs.language(), ours.language);
      EXPECT_EQ(to_bytes(serialize(theirs)), b);
    }
    {
      qp::SubscribeRequest ours{rng.texts(), {}, rng.coin()};
      // The list is filled after the braces, because its length needs its own draw. It may be
      // empty, hold duplicates or contain undefined numbers.
      for (int k = rng.below(4); k > 0; --k) ours.sub_type.push_back(rng.enumeration<qp::SubType>(kSubTypes));
      const Bytes b = qp::encode_subscribe_request(ours);
      auto theirs = parse<cc::SubscribeRequest>(b);
      EXPECT_EQ(strings(theirs.symbol()), ours.symbol);
      // This holds only if protoc keeps undefined numbers in the field itself. If it moved them to
      // the unknown fields, the list would come out shorter.
      EXPECT_EQ(sub_types(theirs), ours.sub_type);
      EXPECT_EQ(theirs.is_first_push(), ours.is_first_push);
      EXPECT_EQ(to_bytes(serialize(theirs)), b);
    }
    {
      qp::UnsubscribeRequest ours{rng.texts(), {}, rng.coin()};
      for (int k = rng.below(4); k > 0; --k) ours.sub_type.push_back(rng.enumeration<qp::SubType>(kSubTypes));
      const Bytes b = qp::encode_subscribe_request(ours);
      auto theirs = parse<cc::UnsubscribeRequest>(b);
      EXPECT_EQ(strings(theirs.symbol()), ours.symbol);
      EXPECT_EQ(sub_types(theirs), ours.sub_type);
      EXPECT_EQ(theirs.unsub_all(), ours.unsub_all);
      EXPECT_EQ(to_bytes(serialize(theirs)), b);
    }
    {
      qp::MultiSecurityRequest ours{rng.texts()};
      const Bytes b = qp::encode_multi_security_request(ours);
      auto theirs = parse<cc::MultiSecurityRequest>(b);
      EXPECT_EQ(strings(theirs.symbol()), ours.symbol);
      // The symbols may include empty strings, and each needs its own tag and a zero length.
      // Dropping one would turn a list of two into a list of one.
      EXPECT_EQ(to_bytes(serialize(theirs)), b);
    }
    {
      qp::MarketTradeDayRequest ours{rng.text(), rng.text(), rng.text()};
      const Bytes b = qp::encode_market_trade_day_request(ours);
      auto theirs = parse<cc::MarketTradeDayRequest>(b);
      EXPECT_EQ(theirs.market(), ours.market);
      EXPECT_EQ(theirs.beg_day(), ours.beg_day);
      EXPECT_EQ(theirs.end_day(), ours.end_day);
      EXPECT_EQ(to_bytes(serialize(theirs)), b);
    }
    {
      // The period and the adjust type may be undefined numbers, while the trade session is a
      // plain integer here and takes any i32().
      qp::SecurityCandlestickRequest ours{rng.text(), rng.enumeration<qp::Period>(kPeriods), rng.i32(),
                                          rng.enumeration<qp::AdjustType>({0, 1}), rng.i32()};
      const Bytes b = qp::encode_security_candlestick_request(ours);
      auto theirs = parse<cc::SecurityCandlestickRequest>(b);
      EXPECT_EQ(theirs.symbol(), ours.symbol);
      // The two enums are unrelated types, so they are compared through int.
      EXPECT_EQ(static_cast<int>(theirs.period()), static_cast<int>(ours.period));
      EXPECT_EQ(theirs.count(), ours.count);
      EXPECT_EQ(static_cast<int>(theirs.adjust_type()), static_cast<int>(ours.adjust_type));
      EXPECT_EQ(theirs.trade_session(), ours.trade_session);
      EXPECT_EQ(to_bytes(serialize(theirs)), b);
    }
  }
}

// ---------------------------------------------------------------- replies and pushes: protoc -> project

void fill(Rng& r, cc::PackageDetail& p) {
  // The fill overloads set all fields of a nested message. A field that draws an empty string or
  // zero is still left off the wire, so the decoder also meets partly empty messages.
  p.set_key(r.text());
  p.set_name(r.text());
  p.set_description(r.text());
  p.set_start(r.i64());
  p.set_end(r.i64());
}
// The ours overloads build the expected project struct by position. Neighbours of the same type,
// such as start and end, would compile in the wrong order and show up just as a mismatch.
qp::PackageDetail ours(const cc::PackageDetail& p) { return {p.key(), p.name(), p.description(), p.start(), p.end()}; }

void fill(Rng& r, cc::PrePostQuote& p) {
  // Filling a message obtained from a mutable accessor also marks it as present, even if all the
  // values drawn are defaults.
  p.set_last_done(r.text());
  p.set_timestamp(r.i64());
  p.set_volume(r.i64());
  p.set_turnover(r.text());
  p.set_high(r.text());
  p.set_low(r.text());
  p.set_prev_close(r.text());
}
qp::PrePostQuote ours(const cc::PrePostQuote& p) {
  return {p.last_done(), p.timestamp(), p.volume(), p.turnover(), p.high(), p.low(), p.prev_close()};
}

template <class R>
std::vector<std::int32_t> ints(const R& field) {
  return std::vector<std::int32_t>(field.begin(), field.end());
}

// Encodes with protoc, decodes with the project and compares with a field-by-field conversion of
// the original message, so protoc's parser plays no part. The decoder's type is deduced, so a
// decoder passed by name must not be overloaded.
template <class Theirs, class Decode, class Convert>
void check_decode(const Theirs& theirs, Decode decode, Convert convert) {
  const Bytes b = to_bytes(serialize(theirs));
  auto decoded = decode(b);
  // A failed assertion leaves just this helper. It keeps the next line from reading a missing
  // value, and the test goes on with its next message.
  ASSERT_TRUE(decoded) << decoded.error().text();
  EXPECT_EQ(*decoded, convert(theirs)) << theirs.DebugString();
}

// The opposite direction to the request test: protoc writes and the project reads. Each round
// builds one random message of each reply and push kind, and the converter passed along spells out
// what the decoder should return.
TEST(ProtobufCrossCheck, RepliesDecodeAsProtocWroteThem) {
  Rng r(42);
  for (int i = 0; i < 300; ++i) {
    {
      cc::AuthResponse p;
      p.set_session_id(r.text());
      p.set_expires(r.i64());
      p.set_limit(r.u32());
      p.set_online(r.u32());
      check_decode(p, qp::decode_auth_response, [](const cc::AuthResponse& p) {
        return qp::AuthResponse{p.session_id(), p.expires(), p.limit(), p.online()};
      });
      cc::ReconnectResponse q;
      q.set_session_id(r.text());
      q.set_expires(r.i64());
      q.set_limit(r.u32());
      q.set_online(r.u32());
      check_decode(q, qp::decode_reconnect_response, [](const cc::ReconnectResponse& p) {
        return qp::ReconnectResponse{p.session_id(), p.expires(), p.limit(), p.online()};
      });
    }
    {
      cc::Error p;
      p.set_code(r.u64());
      p.set_msg(r.text());
      check_decode(p, qp::decode_ws_error, [](const cc::Error& p) { return qp::Error{p.code(), p.msg()}; });
    }
    {
      cc::UserQuoteProfileResponse p;
      p.set_member_id(r.i64());
      p.set_quote_level(r.text());
      p.set_subscribe_limit(r.i32());
      p.set_history_candlestick_limit(r.i32());
      for (int k = r.below(4); k > 0; --k) {
        auto* rl = p.add_rate_limit();
        // May be a number the enum does not define. The decoder has to keep it, because the
        // converter casts it without a check.
        rl->set_command(r.enumeration<cc::Command>(kCommands));
        rl->set_limit(r.i32());
        rl->set_burst(r.i32());
      }
      if (r.coin()) {
        // Calling the mutable accessor makes the detail present even if both loops below run zero
        // times. The decoder must then return an engaged but empty detail, not a missing one.
        auto* d = p.mutable_quote_level_detail();
        // If the same key is drawn twice, the second fill overwrites all fields of the entry, so
        // the map keeps the last values.
        for (int k = r.below(4); k > 0; --k) fill(r, (*d->mutable_by_package_key())[r.text()]);
        for (int k = r.below(3); k > 0; --k) {
          // A repeated market code finds the entry made earlier: its packages are added to the
          // existing ones, while the warning message is replaced.
          auto& m = (*d->mutable_by_market_code())[r.text()];
          for (int j = r.below(3); j > 0; --j) fill(r, *m.add_packages());
          m.set_warning_msg(r.text());
        }
      }
      check_decode(p, qp::decode_user_quote_profile_response, [](const cc::UserQuoteProfileResponse& p) {
        qp::UserQuoteProfileResponse o{p.member_id(), p.quote_level(), p.subscribe_limit(),
                                       p.history_candlestick_limit(), {}, std::nullopt};
        for (const auto& rl : p.rate_limit())
          o.rate_limit.push_back({static_cast<qp::Command>(rl.command()), rl.limit(), rl.burst()});
        if (p.has_quote_level_detail()) {
          // Engages the optional before the loops, so that a detail with two empty maps differs
          // from no detail at all.
          o.quote_level_detail.emplace();
          for (const auto& [k, v] : p.quote_level_detail().by_package_key())
            o.quote_level_detail->by_package_key[k] = ours(v);
          for (const auto& [k, v] : p.quote_level_detail().by_market_code()) {
            // Indexing creates the entry even when it has no packages and an empty warning, as
            // such an entry still counts in the comparison.
            auto& m = o.quote_level_detail->by_market_code[k];
            for (const auto& pk : v.packages()) m.packages.push_back(ours(pk));
            m.warning_msg = v.warning_msg();
          }
        }
        return o;
      });
    }
    {
      cc::SecurityStaticInfoResponse p;
      for (int k = r.below(3); k > 0; --k) {
        auto* s = p.add_secu_static_info();
        s->set_symbol(r.text());
        s->set_name_cn(r.text());
        s->set_name_en(r.text());
        s->set_name_hk(r.text());
        s->set_listing_date(r.text());
        s->set_exchange(r.text());
        s->set_currency(r.text());
        s->set_lot_size(r.i32());
        s->set_total_shares(r.i64());
        s->set_circulating_shares(r.i64());
        s->set_hk_shares(r.i64());
        s->set_eps(r.text());
        s->set_eps_ttm(r.text());
        s->set_bps(r.text());
        s->set_dividend_yield(r.text());
        // Zero to four numbers, including negative and zero ones. Inside a list a zero has to be
        // kept, unlike in a single field.
        for (int x : r.ints()) s->add_stock_derivatives(x);
        s->set_board(r.text());
      }
      check_decode(p, qp::decode_security_static_info_response, [](const cc::SecurityStaticInfoResponse& p) {
        qp::SecurityStaticInfoResponse o;
        for (const auto& s : p.secu_static_info())
          o.secu_static_info.push_back({s.symbol(), s.name_cn(), s.name_en(), s.name_hk(), s.listing_date(),
                                        s.exchange(), s.currency(), s.lot_size(), s.total_shares(),
                                        s.circulating_shares(), s.hk_shares(), s.eps(), s.eps_ttm(), s.bps(),
                                        s.dividend_yield(), ints(s.stock_derivatives()), s.board()});
        return o;
      });
    }
    {
      cc::SecurityQuoteResponse p;
      for (int k = r.below(3); k > 0; --k) {
        auto* q = p.add_secu_quote();
        q->set_symbol(r.text());
        q->set_last_done(r.text());
        q->set_prev_close(r.text());
        q->set_open(r.text());
        q->set_high(r.text());
        q->set_low(r.text());
        q->set_timestamp(r.i64());
        q->set_volume(r.i64());
        q->set_turnover(r.text());
        q->set_trade_status(r.i32());
        // Three separate coin tosses, so all eight combinations of present and absent quotes can
        // occur.
        if (r.coin()) fill(r, *q->mutable_pre_market_quote());
        if (r.coin()) fill(r, *q->mutable_post_market_quote());
        if (r.coin()) fill(r, *q->mutable_over_night_quote());
      }
      check_decode(p, qp::decode_security_quote_response, [](const cc::SecurityQuoteResponse& p) {
        qp::SecurityQuoteResponse o;
        for (const auto& q : p.secu_quote()) {
          qp::SecurityQuote s{q.symbol(), q.last_done(), q.prev_close(), q.open(),     q.high(), q.low(),
                              q.timestamp(), q.volume(), q.turnover(), q.trade_status(), {}, {}, {}};
          // For an unset field the accessor returns a message full of defaults. Without this check
          // an absent quote could not be told from one that is present but empty.
          if (q.has_pre_market_quote()) s.pre_market_quote = ours(q.pre_market_quote());
          if (q.has_post_market_quote()) s.post_market_quote = ours(q.post_market_quote());
          if (q.has_over_night_quote()) s.over_night_quote = ours(q.over_night_quote());
          o.secu_quote.push_back(std::move(s));
        }
        return o;
      });
    }
    {
      cc::MarketTradeDayResponse p;
      // The two lists are drawn separately and have the same type, so a decoder that mixed them up
      // would fail whenever they differ.
      for (const auto& s : r.texts()) p.add_trade_day(s);
      for (const auto& s : r.texts()) p.add_half_trade_day(s);
      check_decode(p, qp::decode_market_trade_day_response, [](const cc::MarketTradeDayResponse& p) {
        return qp::MarketTradeDayResponse{strings(p.trade_day()), strings(p.half_trade_day())};
      });
    }
    {
      cc::SecurityCandlestickResponse p;
      p.set_symbol(r.text());
      for (int k = r.below(4); k > 0; --k) {
        auto* c = p.add_candlesticks();
        c->set_close(r.text());
        c->set_open(r.text());
        c->set_low(r.text());
        c->set_high(r.text());
        c->set_volume(r.i64());
        c->set_turnover(r.text());
        c->set_timestamp(r.i64());
        // An enum in candlesticks, whereas the push messages below carry the trade session as a
        // plain integer and are filled with i32().
        c->set_trade_session(r.enumeration<cc::TradeSession>({0, 1, 2, 3}));
      }
      check_decode(p, qp::decode_security_candlestick_response, [](const cc::SecurityCandlestickResponse& p) {
        qp::SecurityCandlestickResponse o{p.symbol(), {}};
        for (const auto& c : p.candlesticks())
          o.candlesticks.push_back({c.close(), c.open(), c.low(), c.high(), c.volume(), c.turnover(), c.timestamp(),
                                    static_cast<qp::TradeSession>(c.trade_session())});
        return o;
      });
    }
    {
      cc::PushQuote p;
      p.set_symbol(r.text());
      p.set_sequence(r.i64());
      p.set_last_done(r.text());
      p.set_open(r.text());
      p.set_high(r.text());
      p.set_low(r.text());
      p.set_timestamp(r.i64());
      p.set_volume(r.i64());
      p.set_turnover(r.text());
      p.set_trade_status(r.i32());
      p.set_trade_session(r.i32());
      p.set_current_volume(r.i64());
      p.set_current_turnover(r.text());
      p.set_tag(r.i32());
      // Of the neighbouring fields, several share a type, so the random values are what reveals
      // two that were swapped in decoding.
      check_decode(p, qp::decode_push_quote, [](const cc::PushQuote& p) {
        return qp::PushQuote{p.symbol(),       p.sequence(),     p.last_done(),        p.open(),
                             p.high(),         p.low(),          p.timestamp(),        p.volume(),
                             p.turnover(),     p.trade_status(), p.trade_session(),    p.current_volume(),
                             p.current_turnover(), p.tag()};
      });
    }
    {
      cc::PushDepth p;
      p.set_symbol(r.text());
      p.set_sequence(r.i64());
      for (int k = r.below(4); k > 0; --k) {
        // Each entry goes to a random side, so one side may stay empty while the other holds up to
        // three. The order within a side has to survive the round trip.
        auto* d = r.coin() ? p.add_ask() : p.add_bid();
        d->set_position(r.i32());
        d->set_price(r.text());
        d->set_volume(r.i64());
        d->set_order_num(r.i64());
      }
      check_decode(p, qp::decode_push_depth, [](const cc::PushDepth& p) {
        qp::PushDepth o{p.symbol(), p.sequence(), {}, {}};
        for (const auto& d : p.ask()) o.ask.push_back({d.position(), d.price(), d.volume(), d.order_num()});
        for (const auto& d : p.bid()) o.bid.push_back({d.position(), d.price(), d.volume(), d.order_num()});
        return o;
      });
    }
    {
      cc::PushBrokers p;
      p.set_symbol(r.text());
      p.set_sequence(r.i64());
      for (int k = r.below(4); k > 0; --k) {
        auto* b = r.coin() ? p.add_ask_brokers() : p.add_bid_brokers();
        b->set_position(r.i32());
        // A list inside a repeated message: each broker entry has its own length, from zero to
        // four, and ids must not run over into the next entry.
        for (int x : r.ints()) b->add_broker_ids(x);
      }
      check_decode(p, qp::decode_push_brokers, [](const cc::PushBrokers& p) {
        qp::PushBrokers o{p.symbol(), p.sequence(), {}, {}};
        for (const auto& b : p.ask_brokers()) o.ask_brokers.push_back({b.position(), ints(b.broker_ids())});
        for (const auto& b : p.bid_brokers()) o.bid_brokers.push_back({b.position(), ints(b.broker_ids())});
        return o;
      });
    }
    {
      cc::PushTrade p;
      p.set_symbol(r.text());
      p.set_sequence(r.i64());
      for (int k = r.below(4); k > 0; --k) {
        auto* t = p.add_trade();
        t->set_price(r.text());
        t->set_volume(r.i64());
        t->set_timestamp(r.i64());
        t->set_trade_type(r.text());
        t->set_direction(r.i32());
        t->set_trade_session(r.i32());
      }
      check_decode(p, qp::decode_push_trade, [](const cc::PushTrade& p) {
        qp::PushTrade o{p.symbol(), p.sequence(), {}};
        for (const auto& t : p.trade())
          o.trade.push_back({t.price(), t.volume(), t.timestamp(), t.trade_type(), t.direction(), t.trade_session()});
        return o;
      });
    }
  }
}

// Damaged bodies: whatever the project's decoder accepts, protoc's parser must accept with the same
// values (the project is stricter, never looser).
template <class Theirs, class Decode, class Convert>
void check_mutations(Rng& r, const Theirs& original, Decode decode, Convert convert, int rounds) {
  // Encoded once and copied for each round, so damage does not add up from one round to the next.
  const Bytes clean = to_bytes(serialize(original));
  for (int i = 0; i < rounds; ++i) {
    Bytes b = clean;
    for (int m = 1 + r.below(3); m > 0; --m) {
      // Drawn again for each change, because the length may have changed. The position is a valid
      // index, or 0 for an empty body, where below(0) would divide by zero.
      const std::size_t at = b.empty() ? 0 : static_cast<std::size_t>(r.below(static_cast<int>(b.size())));
      // Overwrites, inserts or deletes a byte, or cuts the body short. Cutting five bytes at
      // position 3 keeps the first three. An overwrite may draw the byte already there, so some
      // bodies stay intact.
      switch (r.below(4)) {
        case 0:
          if (!b.empty()) b[at] = static_cast<std::uint8_t>(r.below(256));
          break;
        case 1: b.insert(b.begin() + static_cast<std::ptrdiff_t>(at), static_cast<std::uint8_t>(r.below(256))); break;
        case 2:
          if (!b.empty()) b.erase(b.begin() + static_cast<std::ptrdiff_t>(at));
          break;
        default: b.resize(at); break;
      }
    }
    auto ours = decode(b);
    // A refusal by the project proves nothing here: protoc may accept the same body, and that
    // difference is allowed.
    if (!ours) continue;
    Theirs theirs;
    // The raw bytes are printed so that a failing body can be rebuilt by hand. The assertion ends
    // the remaining rounds for this original only.
    ASSERT_TRUE(theirs.ParseFromArray(b.data(), static_cast<int>(b.size()))) << testing::PrintToString(b);
    EXPECT_EQ(*ours, convert(theirs)) << testing::PrintToString(b);
  }
}

// Three message kinds, 40 originals of each and 200 damaged copies per original give 24000 bodies.
TEST(ProtobufCrossCheck, DamagedBodiesNeverDecodeDifferently) {
  Rng r(7);
  for (int i = 0; i < 40; ++i) {
    cc::PushBrokers brokers;
    brokers.set_symbol(r.text());
    brokers.set_sequence(r.i64());
    // At least one entry, so there are nested lengths to damage. In the random replies above the
    // count may be zero.
    for (int k = 1 + r.below(3); k > 0; --k) {
      auto* b = brokers.add_ask_brokers();
      b->set_position(r.i32());
      for (int x : r.ints()) b->add_broker_ids(x);
    }
    check_mutations(r, brokers, qp::decode_push_brokers, [](const cc::PushBrokers& p) {
      qp::PushBrokers o{p.symbol(), p.sequence(), {}, {}};
      for (const auto& b : p.ask_brokers()) o.ask_brokers.push_back({b.position(), ints(b.broker_ids())});
      // No bid entries are written, but a damaged tag can turn an ask entry into one, so both
      // sides are converted.
      for (const auto& b : p.bid_brokers()) o.bid_brokers.push_back({b.position(), ints(b.broker_ids())});
      return o;
    }, 200);

    cc::UserQuoteProfileResponse profile;
    profile.set_member_id(r.i64());
    profile.set_quote_level(r.text());
    auto* rl = profile.add_rate_limit();
    rl->set_command(cc::QuerySecurityQuote);
    rl->set_limit(r.i32());
    auto* d = profile.mutable_quote_level_detail();
    // The prefix keeps the key from being empty, so the undamaged body carries a written key for
    // this map entry.
    fill(r, (*d->mutable_by_package_key())["k" + r.text()]);
    auto& m = (*d->mutable_by_market_code())["US"];
    fill(r, *m.add_packages());
    m.set_warning_msg(r.text());
    check_mutations(r, profile, qp::decode_user_quote_profile_response, [](const cc::UserQuoteProfileResponse& p) {
      // The two limits are not set above, yet they are still compared, because a damaged tag may
      // move another value into them.
      qp::UserQuoteProfileResponse o{p.member_id(), p.quote_level(), p.subscribe_limit(),
                                     p.history_candlestick_limit(), {}, std::nullopt};
      for (const auto& rl : p.rate_limit())
        o.rate_limit.push_back({static_cast<qp::Command>(rl.command()), rl.limit(), rl.burst()});
      if (p.has_quote_level_detail()) {
        o.quote_level_detail.emplace();
        for (const auto& [k, v] : p.quote_level_detail().by_package_key()) o.quote_level_detail->by_package_key[k] = ours(v);
        for (const auto& [k, v] : p.quote_level_detail().by_market_code()) {
          auto& mm = o.quote_level_detail->by_market_code[k];
          for (const auto& pk : v.packages()) mm.packages.push_back(ours(pk));
          mm.warning_msg = v.warning_msg();
        }
      }
      return o;
    }, 200);

    cc::SecurityQuoteResponse quotes;
    auto* q = quotes.add_secu_quote();
    // Just a few fields are set, and only one of the three nested quotes. The converter still
    // covers the rest, which damage can bring into being.
    q->set_symbol(r.text());
    q->set_last_done(r.text());
    q->set_timestamp(r.i64());
    q->set_trade_status(r.i32());
    fill(r, *q->mutable_pre_market_quote());
    check_mutations(r, quotes, qp::decode_security_quote_response, [](const cc::SecurityQuoteResponse& p) {
      qp::SecurityQuoteResponse o;
      for (const auto& q : p.secu_quote()) {
        qp::SecurityQuote s{q.symbol(), q.last_done(), q.prev_close(), q.open(),     q.high(), q.low(),
                            q.timestamp(), q.volume(), q.turnover(), q.trade_status(), {}, {}, {}};
        if (q.has_pre_market_quote()) s.pre_market_quote = ours(q.pre_market_quote());
        if (q.has_post_market_quote()) s.post_market_quote = ours(q.post_market_quote());
        if (q.has_over_night_quote()) s.over_night_quote = ours(q.over_night_quote());
        o.secu_quote.push_back(std::move(s));
      }
      return o;
    }, 200);
  }
}

TEST(ProtobufCrossCheck, MalformedUtf8IsRefusedByBoth) {
  // 0A is field 1 with wire type 2 (1 * 8 + 2 = 10) and 02 is the length. C3 opens a two-byte
  // character, but 28 is not a continuation byte, which would lie between 80 and BF. The framing
  // is correct, so the text alone is the reason for refusal.
  const Bytes body = {0x0A, 0x02, 0xC3, 0x28};
  cc::AuthResponse theirs;
  EXPECT_FALSE(theirs.ParseFromArray(body.data(), static_cast<int>(body.size())));
  EXPECT_FALSE(qp::decode_auth_response(body));
}

}  // namespace
}  // namespace kestrova::openapi
