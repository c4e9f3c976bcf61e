// Cross-check of the client's own protobuf codec against Debian's libprotobuf, using .proto
// definitions written from the message field tables: random messages built on either side must
// read back field for field (numbers, names, types, presence), and the bytes and lengths must agree.
#include <google/protobuf/descriptor.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/message.h>
#include <google/protobuf/reflection.h>
#include <gtest/gtest.h>

#include <bit>
#include <random>

#include "tws/codec/proto_codec.h"
#include "tws/codec/proto_decode.h"
#include "tws/codec/requests.h"
#include "tws/tests/crosscheck/tws_messages.pb.h"

namespace kestrova::tws {
namespace {

namespace gp = google::protobuf;
namespace cc = kestrova::crosscheck;
using FD = gp::FieldDescriptor;

// Every draw advances the one engine, so the values a test sees depend on the seed and on the
// exact order of calls. Adding, removing or reordering a draw changes all the data that follows
// it.
struct Rng {
  std::mt19937_64 engine;
  explicit Rng(std::uint64_t seed) : engine(seed) {}
  bool chance(int percent) { return std::uniform_int_distribution<int>(0, 99)(engine) < percent; }
  int below(int n) { return std::uniform_int_distribution<int>(0, n - 1)(engine); }
  // Four draws in ten come from the edge list, since plain 32-bit draws would almost never give
  // small values. 127 and 128 lie on the two sides of the step from a one-byte to a two-byte
  // varint, and a negative int32 is sign-extended on the wire and takes ten bytes.
  std::int32_t i32() {
    static constexpr std::int32_t kEdges[] = {0, 1, -1, 127, 128, INT32_MAX, INT32_MIN, 300, -300};
    if (chance(40)) return kEdges[below(9)];
    // The engine yields 64 bits and the cast keeps the low 32, so the whole int32 range can occur,
    // negatives included.
    return static_cast<std::int32_t>(engine());
  }
  std::int64_t i64() {
    static constexpr std::int64_t kEdges[] = {0, 1, -1, INT64_MAX, INT64_MIN, 1LL << 40};
    if (chance(40)) return kEdges[below(6)];
    return static_cast<std::int64_t>(engine());
  }
  // The edges include negative zero, the largest finite double and the smallest subnormal one. NaN
  // is not produced, which keeps the comparisons simple.
  double f64() {
    static constexpr double kEdges[] = {0.0, -0.0, 1.5, -2.25, 1.7976931348623157e308, 5e-324, 100.0};
    if (chance(40)) return kEdges[below(7)];
    return std::uniform_real_distribution<double>(-1e6, 1e6)(engine);
  }
  // Each piece is a complete UTF-8 character of one to four bytes, so any joined text is valid
  // UTF-8, as a protobuf string field requires. With allow_empty false at least one piece is
  // taken, so the result has at least one byte.
  std::string text(bool allow_empty = true) {
    static const char* kPieces[] = {"a", "Z", "0", " ", "\xC3\xA9", "\xE2\x82\xAC", "\xF0\x9F\x98\x80", ",", "\x01"};
    const int n = allow_empty ? below(6) : 1 + below(5);
    std::string out;
    for (int i = 0; i < n; ++i) out += kPieces[below(9)];
    if (chance(5)) out.append(200, 'x');  // a two-byte length
    return out;
  }
};

// ---------------------------------------------------------------- random records of our codec

struct OurFill {
  // A visitor for for_each_field: the member's type picks the overload, which decides at random
  // whether and how to fill it. Scalars stay absent about half the time, and a present scalar may
  // still hold zero or an empty text, so presence is tested apart from value.
  Rng& rng;
  // Levels of nested messages that may still be created. At 0, Opt and Rep members stay empty,
  // which ends the recursion even for types that contain themselves.
  int depth;
  // Lets map values be empty and adds an entry with an empty key now and then. check_pair compares
  // bytes with libprotobuf only in rounds where this is false.
  bool empty_map_texts;

  void operator()(proto::OptI32& v) { if (rng.chance(50)) v = rng.i32(); }
  void operator()(proto::OptI64& v) { if (rng.chance(50)) v = rng.i64(); }
  void operator()(proto::OptBool& v) { if (rng.chance(50)) v = rng.chance(50); }
  void operator()(proto::OptF64& v) { if (rng.chance(50)) v = rng.f64(); }
  void operator()(proto::OptStr& v) { if (rng.chance(50)) v = rng.text(); }
  void operator()(StringMap& v) {
    const int n = rng.below(3);
    // The index suffix keeps the keys distinct, so n draws make n entries. It also means that this
    // line never makes an empty key, even when text() returns nothing; only the next statement
    // does.
    for (int i = 0; i < n; ++i) v[rng.text(empty_map_texts) + std::to_string(i)] = rng.text(empty_map_texts);
    if (empty_map_texts && rng.chance(20)) v[""] = rng.text();
  }
  void operator()(proto::PackedI32& v) {
    const int n = rng.below(4);
    for (int i = 0; i < n; ++i) v.push_back(rng.i32());
  }
  template <class M>
  void operator()(proto::Opt<M>& v) {
    if (depth > 0 && rng.chance(60)) {
      // The message is made present before it is filled, so one whose fields all stay unset still
      // counts as present and must be written with length zero.
      v.emplace();
      fill(*v);
    }
  }
  template <class M>
  void operator()(proto::Rep<M>& v) {
    if (depth <= 0) return;
    const int n = rng.below(3);
    for (int i = 0; i < n; ++i) {
      v.emplace_back();
      fill(v.back());
    }
  }
  template <class M>
  void fill(M& m) {
    // Members of the nested message are visited with one level less, while siblings of this
    // message keep the current depth.
    OurFill inner{rng, depth - 1, empty_map_texts};
    m.for_each_field([&](std::uint32_t, std::string_view, auto& member) { inner(member); });
  }
};

template <class M>
M random_ours(Rng& rng, bool empty_map_texts) {
  // The top-level members are visited here directly and not through fill(), which would use up a
  // level. Starting from 3, a child's members are visited at 2, a grandchild's at 1 and those of
  // the next level at 0, so messages nest at most three deep below the record.
  M m{};
  OurFill fill{rng, 3, empty_map_texts};
  m.for_each_field([&](std::uint32_t, std::string_view, auto& member) { fill(member); });
  return m;
}

// ---------------------------------------------------------------- random messages of libprotobuf

void random_theirs(gp::Message& m, Rng& rng, int depth) {
  // The counterpart of random_ours for libprotobuf: it knows no concrete type and finds the fields
  // through the descriptor and sets them through reflection, recursing into submessages.
  const gp::Descriptor* d = m.GetDescriptor();
  const gp::Reflection* r = m.GetReflection();
  for (int i = 0; i < d->field_count(); ++i) {
    const FD* fd = d->field(i);
    // Map fields must be handled first, because libprotobuf also reports them as repeated message
    // fields.
    if (fd->is_map()) {
      const int n = rng.below(3);
      for (int k = 0; k < n; ++k) {
        // A map entry is a message with the key as field 1 and the value as field 2. The "#" and
        // the index keep keys distinct, and text(false) keeps values from being empty, so
        // check_pair can compare the bytes of these messages in every round.
        gp::Message* entry = r->AddMessage(&m, fd);
        entry->GetReflection()->SetString(entry, entry->GetDescriptor()->FindFieldByNumber(1),
                                          rng.text(false) + "#" + std::to_string(k));
        entry->GetReflection()->SetString(entry, entry->GetDescriptor()->FindFieldByNumber(2), rng.text(false));
      }
      continue;
    }
    if (fd->is_repeated()) {
      // At depth 0 all repeated fields stay empty here, packed integers too, whereas OurFill fills
      // packed integers at any depth.
      const int n = depth > 0 ? rng.below(3) : 0;
      for (int k = 0; k < n; ++k) {
        if (fd->cpp_type() == FD::CPPTYPE_MESSAGE) random_theirs(*r->AddMessage(&m, fd), rng, depth - 1);
        else r->AddInt32(&m, fd, rng.i32());
      }
      continue;
    }
    // A skipped field is left unset. One that is set to its default value, such as 0, still counts
    // as present.
    if (!rng.chance(50)) continue;
    switch (fd->cpp_type()) {
      case FD::CPPTYPE_INT32: r->SetInt32(&m, fd, rng.i32()); break;
      case FD::CPPTYPE_INT64: r->SetInt64(&m, fd, rng.i64()); break;
      case FD::CPPTYPE_BOOL: r->SetBool(&m, fd, rng.chance(50)); break;
      case FD::CPPTYPE_DOUBLE: r->SetDouble(&m, fd, rng.f64()); break;
      case FD::CPPTYPE_STRING: r->SetString(&m, fd, rng.text()); break;
      case FD::CPPTYPE_MESSAGE:
        if (depth > 0) random_theirs(*r->MutableMessage(&m, fd), rng, depth - 1);
        break;
      // FAIL() returns from the function it stands in, which therefore has to return void; the
      // message is filled through the reference instead.
      default: FAIL() << "unexpected field type " << fd->full_name();
    }
  }
}

// Deterministic mode writes map entries sorted by key. Without it the order may vary between runs,
// and comparing bytes would mean nothing.
std::string deterministic_bytes(const gp::Message& m) {
  std::string out;
  gp::io::StringOutputStream stream(&out);
  gp::io::CodedOutputStream coded(&stream);
  coded.SetSerializationDeterministic(true);
  m.SerializeToCodedStream(&coded);
  // The string stream hands out buffers larger than what gets written. Trim() gives the unused
  // tail back so that the string ends at the last written byte before it is returned.
  coded.Trim();
  return out;
}

// ---------------------------------------------------------------- field-by-field comparison

struct Compare {
  // Lives for one field visit only: it refers to the message and does not own it. The overload
  // chosen by our member's type states which field type libprotobuf must have there.
  const gp::Message& theirs;
  const FD* fd;
  std::string path;

  const gp::Reflection* r() const { return theirs.GetReflection(); }
  // Presence has to be tracked explicitly for the last check to mean anything: on a field without
  // it, HasField is false for a value equal to the default, so a zero that was sent would look
  // absent. The ASSERTs leave this helper only, and the calling overload goes on.
  void scalar_presence(bool ours_present, FD::CppType type) const {
    ASSERT_EQ(fd->cpp_type(), type) << path;
    ASSERT_FALSE(fd->is_repeated()) << path;
    ASSERT_TRUE(fd->has_presence()) << path;
    EXPECT_EQ(ours_present, r()->HasField(theirs, fd)) << path;
  }
  void operator()(const proto::OptI32& v) const {
    scalar_presence(v.has_value(), FD::CPPTYPE_INT32);
    if (v) {
      EXPECT_EQ(*v, r()->GetInt32(theirs, fd)) << path;
    }
  }
  void operator()(const proto::OptI64& v) const {
    scalar_presence(v.has_value(), FD::CPPTYPE_INT64);
    if (v) {
      EXPECT_EQ(*v, r()->GetInt64(theirs, fd)) << path;
    }
  }
  void operator()(const proto::OptBool& v) const {
    scalar_presence(v.has_value(), FD::CPPTYPE_BOOL);
    if (v) {
      EXPECT_EQ(*v, r()->GetBool(theirs, fd)) << path;
    }
  }
  void operator()(const proto::OptF64& v) const {
    scalar_presence(v.has_value(), FD::CPPTYPE_DOUBLE);
    if (v) {
      // Bits are compared because == holds for 0.0 and -0.0, which would hide a lost sign.
      EXPECT_EQ(std::bit_cast<std::uint64_t>(*v), std::bit_cast<std::uint64_t>(r()->GetDouble(theirs, fd))) << path;
    }
  }
  void operator()(const proto::OptStr& v) const {
    scalar_presence(v.has_value(), FD::CPPTYPE_STRING);
    // Bytes fields share CPPTYPE_STRING with string fields, so only the declared type tells them
    // apart.
    ASSERT_EQ(fd->type(), FD::TYPE_STRING) << path;
    if (v) {
      EXPECT_EQ(*v, r()->GetString(theirs, fd)) << path;
    }
  }
  void operator()(const StringMap& v) const {
    ASSERT_TRUE(fd->is_map()) << path;
    // The entries are gathered into our own map type first, so the order in which reflection lists
    // them has no effect on the comparison.
    StringMap theirs_map;
    for (int i = 0; i < r()->FieldSize(theirs, fd); ++i) {
      const gp::Message& entry = r()->GetRepeatedMessage(theirs, fd, i);
      const auto* ed = entry.GetDescriptor();
      theirs_map[entry.GetReflection()->GetString(entry, ed->FindFieldByNumber(1))] =
          entry.GetReflection()->GetString(entry, ed->FindFieldByNumber(2));
    }
    EXPECT_EQ(v, theirs_map) << path;
  }
  void operator()(const proto::PackedI32& v) const {
    // Packing has to be checked on the descriptor: parsers accept packed and unpacked forms alike,
    // so reading the values back would not reveal a difference.
    ASSERT_TRUE(fd->is_repeated() && fd->cpp_type() == FD::CPPTYPE_INT32 && fd->is_packed()) << path;
    // Sizes must agree before the loop, which indexes their field with our positions.
    ASSERT_EQ(static_cast<int>(v.size()), r()->FieldSize(theirs, fd)) << path;
    for (std::size_t i = 0; i < v.size(); ++i) EXPECT_EQ(v[i], r()->GetRepeatedInt32(theirs, fd, static_cast<int>(i)));
  }
  // Defined after compare_message, since the two call each other for nested messages.
  template <class M>
  void operator()(const proto::Opt<M>& v) const;
  template <class M>
  void operator()(const proto::Rep<M>& v) const;
};

template <class M>
void compare_message(const M& ours, const gp::Message& theirs, const std::string& path) {
  // Walks our record and looks each field up by number on their side. An ASSERT inside the lambda
  // ends the visit of that one field, so the remaining fields are still compared.
  const gp::Descriptor* d = theirs.GetDescriptor();
  // One record goes by another name in the .proto definitions; all others must match by name.
  EXPECT_EQ(d->name(), M::kMessageName == "IdOnlyRequest" ? "SingleNumberRequest" : std::string(M::kMessageName));
  int count = 0;
  ours.for_each_field([&](std::uint32_t number, std::string_view name, const auto& member) {
    ++count;
    const FD* fd = d->FindFieldByNumber(static_cast<int>(number));
    ASSERT_NE(fd, nullptr) << path << " field " << number;
    EXPECT_EQ(fd->name(), name) << path;
    Compare{theirs, fd, path + "." + std::string(name)}(member);
  });
  // The visits find fields that we have and they lack; the count finds the reverse. If we visit 4
  // fields and the descriptor has 5, every lookup succeeds and only this line fails. It relies on
  // for_each_field visiting absent members too.
  EXPECT_EQ(count, d->field_count()) << path;
}

template <class M>
void Compare::operator()(const proto::Opt<M>& v) const {
  ASSERT_EQ(fd->cpp_type(), FD::CPPTYPE_MESSAGE) << path;
  ASSERT_FALSE(fd->is_repeated()) << path;
  EXPECT_EQ(v.has_value(), r()->HasField(theirs, fd)) << path;
  // If only our side has the message, GetMessage returns the default instance, so the recursion is
  // still valid and reports the differing fields.
  if (v) compare_message(*v, r()->GetMessage(theirs, fd), path);
}

template <class M>
void Compare::operator()(const proto::Rep<M>& v) const {
  // Maps are excluded by name because they too appear as repeated messages.
  ASSERT_TRUE(fd->is_repeated() && !fd->is_map() && fd->cpp_type() == FD::CPPTYPE_MESSAGE) << path;
  ASSERT_EQ(static_cast<int>(v.size()), r()->FieldSize(theirs, fd)) << path;
  for (std::size_t i = 0; i < v.size(); ++i) {
    compare_message(v[i], r()->GetRepeatedMessage(theirs, fd, static_cast<int>(i)), path + "[" + std::to_string(i) + "]");
  }
}

// ---------------------------------------------------------------- the round trips

constexpr int kRounds = 150;

template <class Ours, class Theirs>
void check_pair(std::uint64_t seed) {
  // One generator serves all rounds, so a failing round can be reproduced only by running the
  // earlier rounds with the same seed.
  Rng rng(seed);
  const std::string name(Ours::kMessageName);
  for (int round = 0; round < kRounds; ++round) {
    // Ours -> libprotobuf: every field reads back the same; without empty map texts the bytes are
    // exactly libprotobuf's deterministic serialization.
    const bool empty_map_texts = round % 3 == 0;
    // Rounds 0, 3, 6 and so on allow empty map texts: 50 of the 150. The other 100 also compare
    // bytes.
    const Ours ours = random_ours<Ours>(rng, empty_map_texts);
    const Bytes bytes = proto::encode_message_body(ours);
    // The length is computed separately from the encoding, so the two must be kept in step when a
    // field type changes.
    ASSERT_EQ(bytes.size(), proto::encoded_body_len(ours)) << name;
    Theirs theirs;
    ASSERT_TRUE(theirs.ParseFromArray(bytes.data(), static_cast<int>(bytes.size()))) << name;
    compare_message(ours, theirs, name);
    if (!empty_map_texts) {
      const std::string again = deterministic_bytes(theirs);
      ASSERT_EQ(std::string(bytes.begin(), bytes.end()), again) << name << " round " << round;
      EXPECT_EQ(theirs.ByteSizeLong(), bytes.size()) << name;
    }
    // Our decoder reads our bytes back to the same record.
    auto back = proto::decode_message<Ours>(bytes);
    ASSERT_TRUE(back) << name << ": " << back.error().display();
    // The decoded record is judged by encoding it again, which also catches a lost presence or a
    // changed sign of zero.
    EXPECT_EQ(proto::encode_message_body(*back), bytes) << name;

    // libprotobuf -> ours.
    Theirs random;
    random_theirs(random, rng, 3);
    const std::string wire = deterministic_bytes(random);
    // The view does not own the bytes, so wire has to outlive the decoding.
    auto decoded = proto::decode_message<Ours>(ByteView(reinterpret_cast<const std::uint8_t*>(wire.data()), wire.size()));
    ASSERT_TRUE(decoded) << name << ": " << decoded.error().display();
    compare_message(*decoded, random, name);
    const Bytes reencoded = proto::encode_message_body(*decoded);
    // Equality here requires our encoder to write fields and sorted map entries in the same order
    // as libprotobuf, not merely an equivalent message.
    EXPECT_EQ(std::string(reencoded.begin(), reencoded.end()), wire) << name << " round " << round;
    EXPECT_EQ(proto::encoded_body_len(*decoded), random.ByteSizeLong()) << name;
  }
}

// The first argument names both our record and the test, so it can appear only once in the list.
// The second names the libprotobuf class, which may differ.
#define KTWS_CROSSCHECK(Ours, Theirs, seed) \
  TEST(LibprotobufCrossCheck, Ours) { check_pair<proto::Ours, cc::Theirs>(seed); }

// Each pair has its own seed, so its data depends neither on the other tests nor on the order in
// which they run. A new message needs a line here to be checked.
KTWS_CROSSCHECK(Order, Order, 1)
KTWS_CROSSCHECK(Contract, Contract, 2)
KTWS_CROSSCHECK(ContractDetails, ContractDetails, 3)
KTWS_CROSSCHECK(OrderState, OrderState, 4)
KTWS_CROSSCHECK(Execution, Execution, 5)
KTWS_CROSSCHECK(OrderStatus, OrderStatus, 6)
KTWS_CROSSCHECK(OpenOrder, OpenOrder, 7)
KTWS_CROSSCHECK(CompletedOrder, CompletedOrder, 8)
KTWS_CROSSCHECK(ExecutionDetails, ExecutionDetails, 9)
KTWS_CROSSCHECK(ContractData, ContractData, 10)
KTWS_CROSSCHECK(PortfolioValue, PortfolioValue, 11)
KTWS_CROSSCHECK(PositionMulti, PositionMulti, 12)
KTWS_CROSSCHECK(TickPrice, TickPrice, 13)
KTWS_CROSSCHECK(TickSize, TickSize, 14)
KTWS_CROSSCHECK(TickString, TickString, 15)
KTWS_CROSSCHECK(TickGeneric, TickGeneric, 16)
KTWS_CROSSCHECK(TickOptionComputation, TickOptionComputation, 17)
KTWS_CROSSCHECK(TickReqParams, TickReqParams, 18)
KTWS_CROSSCHECK(MarketDataType, MarketDataType, 19)
KTWS_CROSSCHECK(AccountValue, AccountValue, 20)
KTWS_CROSSCHECK(AccountUpdateTime, AccountUpdateTime, 21)
KTWS_CROSSCHECK(AccountUpdateMulti, AccountUpdateMulti, 22)
KTWS_CROSSCHECK(ErrorMessage, ErrorMessage, 23)
KTWS_CROSSCHECK(CurrentTime, CurrentTime, 24)
KTWS_CROSSCHECK(NextValidId, NextValidId, 25)
KTWS_CROSSCHECK(ManagedAccounts, ManagedAccounts, 26)
KTWS_CROSSCHECK(CommissionAndFeesReport, CommissionAndFeesReport, 27)
KTWS_CROSSCHECK(ProtoIdEnvelope, ProtoIdEnvelope, 28)
KTWS_CROSSCHECK(ExecutionDetailsMinimal, ExecutionDetailsMinimal, 29)
KTWS_CROSSCHECK(IdOnlyRequest, SingleNumberRequest, 30)
KTWS_CROSSCHECK(StartApiRequest, StartApiRequest, 31)
KTWS_CROSSCHECK(MarketDataRequest, MarketDataRequest, 32)
KTWS_CROSSCHECK(PlaceOrderRequest, PlaceOrderRequest, 33)
KTWS_CROSSCHECK(CancelOrderRequest, CancelOrderRequest, 34)
KTWS_CROSSCHECK(AccountDataRequest, AccountDataRequest, 35)
KTWS_CROSSCHECK(ExecutionsRequest, ExecutionsRequest, 36)
KTWS_CROSSCHECK(ContractDataRequest, ContractDataRequest, 37)
KTWS_CROSSCHECK(PositionsMultiRequest, PositionsMultiRequest, 38)
KTWS_CROSSCHECK(AccountUpdatesMultiRequest, AccountUpdatesMultiRequest, 39)
KTWS_CROSSCHECK(CompletedOrdersRequest, CompletedOrdersRequest, 40)

// The request encoders' bytes read back through libprotobuf.
TEST(LibprotobufCrossCheck, RequestEncodersAgree) {
  proto::Contract contract;
  contract.symbol = "AAPL";
  contract.con_id = 265598;
  const Bytes market = encode_request_market_data(9, contract, {"233"}, true, false);
  cc::MarketDataRequest md;
  // The protobuf body starts after the first four bytes of an encoded request; parsing from the
  // beginning would read those as a field tag.
  ASSERT_TRUE(md.ParseFromArray(market.data() + 4, static_cast<int>(market.size() - 4)));
  EXPECT_EQ(md.req_id(), 9);
  EXPECT_EQ(md.contract().symbol(), "AAPL");
  EXPECT_EQ(md.generic_tick_list(), "233");
  // A flag that is true is written, while a false one is left out altogether, so presence is
  // checked here and not the value.
  EXPECT_TRUE(md.has_snapshot());
  EXPECT_FALSE(md.has_regulatory_snapshot());

  const Bytes cancel = encode_cancel_order(5, "");
  cc::CancelOrderRequest co;
  ASSERT_TRUE(co.ParseFromArray(cancel.data() + 4, static_cast<int>(cancel.size() - 4)));
  // The nested message has to be sent even when it carries no manual time.
  EXPECT_TRUE(co.has_order_cancel());
  EXPECT_FALSE(co.order_cancel().has_manual_order_cancel_time());
}

}  // namespace
}  // namespace kestrova::tws
