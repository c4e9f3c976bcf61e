/*
 * Checks contracts in both directions: building one for a request, reading one from the server's
 * protobuf message, and writing one back out, together with contract details and the server
 * versions that single fields need. Most cases call a conversion directly on a filled message or
 * contract; one runs a request through a ScriptedClient to see a wrong message arrive in place of
 * the answer. A recurring subject is the difference between an absent, an empty and a zero value,
 * which the conversions treat differently from field to field.
 */
#include <gtest/gtest.h>

#include <future>

#include "tws/connection/tests/test_support.h"
#include "tws/requests/contract.h"
#include "tws/requests/order.h"
#include "tws/requests/tests/client_fixture.h"

namespace kestrova::tws {
namespace {

using testing::LogCapture;
using testing::Pb;
using testing::proto_message;
using testing::ScriptedClient;
using testing::text_message;

TEST(Contract, StockContractKeepsTheDefaultsItDoesNotSet) {
  // The last two arguments are the optional primary exchange and trading class; without them both
  // fields stay empty texts. The second contract below sets both.
  const TwsContract c = stock_contract({"AAPL", "SMART", "USD", std::nullopt, std::nullopt});
  EXPECT_EQ(c.con_id, 0);
  EXPECT_EQ(c.symbol, "AAPL");
  EXPECT_EQ(security_type_name(c.sec_type), "STK");
  EXPECT_EQ(c.exchange, "SMART");
  EXPECT_EQ(c.currency, "USD");
  EXPECT_EQ(c.primary_exch, "");
  EXPECT_EQ(c.trading_class, "");
  EXPECT_FALSE(c.right);
  EXPECT_FALSE(c.sec_id_type);
  EXPECT_TRUE(c.combo_legs.empty());
  const TwsContract with_options = stock_contract({"MSFT", "ISLAND", "USD", std::string("NASDAQ"), std::string("NMS")});
  EXPECT_EQ(with_options.primary_exch, "NASDAQ");
  EXPECT_EQ(with_options.trading_class, "NMS");
  EXPECT_EQ(default_contract().exchange, "SMART");
}

TEST(Contract, SecurityTypesMatchTheirWireNamesExactly) {
  // The capture has to exist before the first parse, or a warning logged for a known name would be
  // missed by the zero count below.
  LogCapture log;
  const char* names[] = {"STK", "OPT", "FUT", "CONTFUT", "IND", "FOP", "CASH", "BAG",
                         "WAR", "BOND", "CMDTY", "NEWS", "FUND", "CRYPTO", "CFD"};
  for (std::size_t i = 0; i < std::size(names); ++i) {
    const SecurityType type = parse_security_type(names[i]);
    // The position in the list is compared with the enum value, so the names must stand in the
    // order of SecurityType::Kind. A kind inserted in the middle of the enum needs its name at the
    // same place here.
    EXPECT_EQ(type.kind(), static_cast<SecurityType::Kind>(i)) << names[i];
    EXPECT_EQ(security_type_name(type), names[i]);
  }
  EXPECT_EQ(log.count("warning", "Unknown security type"), 0);
  // Matching is case-sensitive. An unknown name is no error: it is kept as written in an "other"
  // type, so it can be written out again unchanged, and one warning is logged.
  const SecurityType lower = parse_security_type("stk");
  EXPECT_EQ(lower, SecurityType::other("stk"));
  EXPECT_EQ(security_type_name(lower), "stk");
  EXPECT_EQ(log.count("warning", "Unknown security type: stk. Defaulting to Other"), 1);
  EXPECT_EQ(parse_security_type(""), SecurityType::other(""));
}

TEST(Contract, ConversionFromTheMessage) {
  proto::Contract message;
  message.con_id = 265598;
  message.symbol = "AAPL";
  message.sec_type = "OPT";
  message.right = "P";
  message.multiplier = 100.0;
  message.exchange = "SMART";
  message.primary_exch = "NASDAQ";
  message.currency = "USD";
  message.sec_id_type = "ISIN";
  message.sec_id = "US0378331005";
  message.include_expired = true;
  message.delta_neutral_contract = proto::DeltaNeutralContract{7, std::nullopt, 1.5};
  message.last_trade_date = "20240119";  // not carried
  auto c = contract_from_proto(message);
  ASSERT_TRUE(c) << c.error().display();
  EXPECT_EQ(c->con_id, 265598);
  EXPECT_EQ(c->sec_type.kind(), SecurityType::Kind::OPT);
  EXPECT_EQ(c->right, OptionRight::Put);
  // The multiplier is a number in the message and a text in the contract, written in its short
  // form: 100.0 gives "100", and 0.1 further down gives "0.1".
  EXPECT_EQ(c->multiplier, "100");
  EXPECT_EQ(c->primary_exch, "NASDAQ");
  EXPECT_EQ(c->sec_id_type, SecurityIdType::ISIN);
  EXPECT_TRUE(c->include_expired);
  // The middle field of the message is absent and reads as 0, while the delta-neutral contract as
  // a whole stays optional: the sparse message below yields none.
  EXPECT_EQ(c->delta_neutral_contract, (TwsDeltaNeutralContract{7, 0, 1.5}));

  proto::Contract sparse;
  auto empty = contract_from_proto(sparse);
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->sec_type, SecurityType::other(""));
  EXPECT_EQ(empty->exchange, "");  // absent texts are empty, not the request defaults
  EXPECT_EQ(empty->multiplier, "");
  EXPECT_FALSE(empty->delta_neutral_contract);
  sparse.multiplier = 0.1;
  // An empty right or security id type means "not given" and converts to no value; only a
  // non-empty unknown text is an error.
  sparse.right = "";
  sparse.sec_id_type = "";
  auto point_one = contract_from_proto(sparse);
  ASSERT_TRUE(point_one);
  EXPECT_EQ(point_one->multiplier, "0.1");
  EXPECT_FALSE(point_one->right);
  EXPECT_FALSE(point_one->sec_id_type);
}

TEST(Contract, ConversionFailuresNameTheBadValue) {
  struct Case {
    const char* name;
    proto::Contract message;
    const char* text;
  };
  proto::Contract right;
  right.right = "X";
  proto::Contract id_type;
  id_type.sec_id_type = "isin";
  proto::Contract no_action;
  // The leg has no action at all, which is an error of its own: the value between the dashes of
  // the expected text is empty and the reason says "missing", not "unknown".
  no_action.combo_legs.push_back(proto::ComboLeg{});
  proto::Contract bad_action;
  bad_action.combo_legs.push_back(proto::ComboLeg{});
  // The first leg is valid, so the error can only come from the second one; this shows that the
  // conversion checks the legs after the first too.
  bad_action.combo_legs.back().action = "BUY";
  bad_action.combo_legs.push_back(proto::ComboLeg{});
  bad_action.combo_legs.back().action = "HOLD";
  proto::Contract open_close;
  open_close.combo_legs.push_back(proto::ComboLeg{});
  open_close.combo_legs.back().action = "SELL";
  // 4 is the first value above the accepted range; the next test converts a leg with 3.
  open_close.combo_legs.back().open_close = 4;
  const Case cases[] = {
      {"unknown right", right, "parse error: 0 - X - unknown OptionRight"},
      {"unknown security id type", id_type, "parse error: 0 - isin - unknown SecurityIdType"},
      {"leg without action", no_action, "parse error: 0 -  - missing LegAction"},
      {"second leg's action", bad_action, "parse error: 0 - HOLD - unknown LegAction"},
      {"leg open/close outside 0 to 3", open_close, "parse error: 0 - 4 - unknown ComboLeg.open_close"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto converted = contract_from_proto(c.message);
    ASSERT_FALSE(converted);
    EXPECT_EQ(converted.error().display(), c.text);
  }
}

TEST(Contract, LegsConvertInOrderWithTheirFields) {
  proto::Contract message;
  proto::ComboLeg leg;
  leg.con_id = 11;
  leg.ratio = 2;
  leg.action = "SSHORT";
  leg.exchange = "CBOE";
  leg.open_close = 3;
  leg.short_sales_slot = 2;
  leg.designated_location = "LOC";
  leg.exempt_code = -1;
  leg.per_leg_price = 1.25;  // a leg has no price of its own
  message.combo_legs = {leg, proto::ComboLeg{}};
  message.combo_legs[1].action = "BUY";
  auto c = contract_from_proto(message);
  ASSERT_TRUE(c);
  ASSERT_EQ(c->combo_legs.size(), 2u);
  EXPECT_EQ(c->combo_legs[0], (TwsComboLeg{11, 2, LegAction::SSHORT, "CBOE", 3, 2, "LOC", -1}));
  // A leg needs nothing but its action; absent numbers become 0 and absent texts become empty.
  EXPECT_EQ(c->combo_legs[1], (TwsComboLeg{0, 0, LegAction::BUY, "", 0, 0, "", 0}));
}

// The lists do not share one rule. The pieces of order_types lose their surrounding spaces, while
// trading_hours keeps them, so "a; b" gives "a" and " b". Duplicates stay, and so do empty pieces:
// "x;;y" gives three. This differs from split_account_list, which drops empty pieces.
TEST(ContractDetails, ListFieldsSplitAsTheServerWritesThem) {
  proto::ContractDetails d;
  d.order_types = " LMT, MKT";
  d.market_rule_ids = "26,26";
  d.trading_hours = "a; b";
  d.valid_exchanges = "";
  d.liquid_hours = "x;;y";
  d.min_tick = "0.01";
  d.min_size = "abc";
  d.size_increment = "1e2";
  d.fund_distribution_policy_indicator = "YES";
  d.fund_asset_type = "007";
  d.sec_id_list = {{"ISIN", "US0378331005"}};
  d.ineligibility_reason_list = {proto::IneligibilityReason{std::string("1"), std::nullopt}};
  d.min_algo_size = "5";  // not carried
  auto details = contract_details_from_fields(proto::Contract{}, d);
  ASSERT_TRUE(details);
  using V = std::vector<std::string>;
  EXPECT_EQ(details->order_types, (V{"LMT", "MKT"}));
  EXPECT_EQ(details->market_rule_ids, (V{"26", "26"}));
  EXPECT_EQ(details->trading_hours, (V{"a", " b"}));
  EXPECT_EQ(details->liquid_hours, (V{"x", "", "y"}));
  // A list that is present but empty splits into one empty piece, while an absent list, checked
  // further down, gives no pieces. Code that tests for "no exchanges" has to expect both.
  EXPECT_EQ(details->valid_exchanges, (V{""}));
  EXPECT_EQ(details->min_tick, 0.01);
  // An unreadable number becomes 0 without failing the details; "1e2" shows that exponent notation
  // is read.
  EXPECT_EQ(details->min_size, 0);
  EXPECT_EQ(details->size_increment, 100);
  // Fund codes must match exactly: "YES" is not "Y", and "7" is not "007". An unknown code leaves
  // the field without a value instead of failing the message.
  EXPECT_FALSE(details->fund_distribution_policy_indicator);
  EXPECT_EQ(details->fund_asset_type, FundAssetType::Alternative);
  EXPECT_EQ(details->sec_id_list, (std::vector<std::pair<std::string, std::string>>{{"ISIN", "US0378331005"}}));
  EXPECT_EQ(details->ineligibility_reason_list, (std::vector<std::pair<std::string, std::string>>{{"1", ""}}));

  auto absent = contract_details_from_fields(proto::Contract{}, proto::ContractDetails{});
  ASSERT_TRUE(absent);
  EXPECT_TRUE(absent->valid_exchanges.empty());
  EXPECT_TRUE(absent->trading_hours.empty());
  d.fund_distribution_policy_indicator = "Y";
  d.fund_asset_type = "7";
  auto second = contract_details_from_fields(proto::Contract{}, d);
  EXPECT_EQ(second->fund_distribution_policy_indicator, FundDistributionPolicyIndicator::Y);
  EXPECT_FALSE(second->fund_asset_type);
  EXPECT_EQ(fund_asset_type_code(FundAssetType::Others), "000");
}

TEST(ContractDetails, OneResponseMessage) {
  auto text = contract_details_from_proto(text_message({"10", "1"}));
  ASSERT_FALSE(text);
  EXPECT_TRUE(text.error().is<TwsError::UnexpectedResponse>());
  // Field 2 holds the nested contract. Its only byte, 0x0a, is the tag of a length-delimited field
  // 1 with no length after it, so the nested message is cut short and decoding fails.
  auto broken = contract_details_from_proto(proto_message(10, Pb().string(2, "\x0a")));
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().is<TwsError::ProtobufDecode>());
  // A message with nothing but the request id still decodes, with an empty contract and empty
  // details.
  auto bare = contract_details_from_proto(proto_message(10, Pb().varint(1, 9000)));
  ASSERT_TRUE(bare);
  EXPECT_EQ(bare->contract.sec_type, SecurityType::other(""));
  auto stock = contract_details_from_proto(proto_message(
      10, Pb().varint(1, 9000)
              .message(2, Pb().varint(1, 265598).string(2, "AAPL").string(3, "STK").string(9, "NASDAQ"))
              .message(3, Pb().string(1, "NMS").string(7, "APPLE INC"))));
  ASSERT_TRUE(stock);
  EXPECT_EQ(stock->contract.con_id, 265598);
  EXPECT_EQ(display_exchange(stock->contract.primary_exch), "NASDAQ");
  EXPECT_EQ(stock->market_name, "NMS");
  EXPECT_EQ(stock->long_name, "APPLE INC");
}

// A value of 16 MiB from the peer reaches an error text or a log line in part only: a message of
// another kind in place of the contract details, one in text form where a protobuf body is needed,
// an unknown security type.
TEST(ContractDetails, AHugeValueFromThePeerMakesSmallTexts) {
  const std::string huge(16 * 1024 * 1024, 'x');
  ScriptedClient scripted;
  auto details = std::async(std::launch::async, [&] {
    return tws_contract_details(*scripted.client, stock_contract({"AAPL", "SMART", "USD", std::nullopt, std::nullopt}));
  });
  scripted.wait_written(1);
  // The message carries the id of the client's first request, so it is routed to the waiting call
  // although its kind is wrong.
  scripted.connection->push(proto_message(46, Pb().varint(1, kFirstRequestId).string(3, huge)));
  const auto in_place = details.get();
  ASSERT_FALSE(in_place);
  const std::string text = in_place.error().display();
  // The search from position 0 tests the start of the text only. The bytes are the head of the
  // pushed body: 8 is the tag of field 1, 168 and 70 are the varint of 9000 (40 + 70 * 128), and
  // 26 is the tag of field 3, whose 16 MiB must not be printed in full.
  EXPECT_EQ(
      text.rfind("UnexpectedResponse: ResponseMessage { i: 0, fields: [\"46\"], raw_bytes: Some([8, 168, 70, 26, ", 0),
      0u)
      << text.substr(0, 300);
  EXPECT_LT(text.size(), 1024u);

  const auto text_form = contract_details_from_proto(text_message({"10", huge}));
  ASSERT_FALSE(text_form);
  // The bound covers the dump of the message, not the "UnexpectedResponse: " prefix, which stands
  // outside bounded_quote.
  EXPECT_EQ(text_form.error().display(),
            "UnexpectedResponse: " +
                bounded_quote("ResponseMessage { i: 0, fields: [\"10\", \"" + huge + "\"], raw_bytes: None }"));

  const LogCapture log;
  // Only the log line is cut; the returned type keeps the complete text.
  EXPECT_EQ(parse_security_type(huge), SecurityType::other(huge));
  EXPECT_EQ(log.count("warning", "Unknown security type: " + bounded_quote(huge) + ". Defaulting to Other"), 1);
}

TEST(ContractDetails, FeatureChecksAtOneBelowAndAtTheRequiredVersion) {
  struct Case {
    const char* name;
    TwsContract contract;
    std::int32_t required;
    const char* text;
  };
  TwsContract sec_id = default_contract();
  sec_id.sec_id = "US0378331005";
  TwsContract sec_id_type = default_contract();
  sec_id_type.sec_id_type = SecurityIdType::CUSIP;
  TwsContract trading_class = default_contract();
  trading_class.trading_class = "X";
  TwsContract primary = default_contract();
  primary.primary_exch = "NASDAQ";
  TwsContract issuer = default_contract();
  issuer.issuer_id = "e1";
  // Each contract differs from the default in one field, so a refusal can come from that field
  // alone. The security id and its type share version 45 and one text, and either of them is
  // enough to need it.
  const Case cases[] = {
      {"security id", sec_id, 45, "security ID type"},
      {"security id type", sec_id_type, 45, "security ID type"},
      {"trading class", trading_class, 68, "trading class"},
      {"primary exchange", primary, 70, "linking"},
      {"issuer id", issuer, 176, "bond issuer ID"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // For the trading class this asks at 67, which is refused with both versions in the error, and
    // then at 68, which passes: the required version itself is accepted.
    auto below = check_contract_details_features(c.required - 1, c.contract);
    ASSERT_FALSE(below);
    EXPECT_EQ(below.error(), TwsError(TwsError::ServerVersion{c.required, c.required - 1, c.text}));
    EXPECT_TRUE(check_contract_details_features(c.required, c.contract));
  }
  EXPECT_EQ(check_contract_details_features(67, trading_class).error().display(),
            "server version 68 required, got 67: trading class");
  // The first failing check wins.
  TwsContract both = trading_class;
  both.sec_id = "X";
  // At version 40 both fields are too new (45 and 68), and the error names 45, the check that runs
  // first.
  EXPECT_EQ(check_contract_details_features(40, both).error().get_if<TwsError::ServerVersion>()->required, 45);
}

TEST(ContractEncoding, FieldsAreWrittenOnlyWhenTheyCarrySomething) {
  TwsContract c = default_contract();
  c.symbol = "SPY";
  c.multiplier = "100";
  proto::Contract m = contract_to_proto(c);
  EXPECT_EQ(m.multiplier, 100.0);
  // Zero, false and empty values are left out of the message rather than written as such; the
  // checks that follow rely on this for the strike, the contract id and the texts.
  EXPECT_FALSE(m.strike);
  EXPECT_FALSE(m.right);
  EXPECT_FALSE(m.include_expired);
  EXPECT_FALSE(m.con_id);
  EXPECT_FALSE(m.last_trade_date);
  EXPECT_EQ(m.sec_type, "STK");
  EXPECT_EQ(m.exchange, "SMART");
  EXPECT_EQ(m.currency, "USD");
  EXPECT_FALSE(m.primary_exch);

  // A multiplier that is no number is dropped without an error, so the server receives a contract
  // without one.
  c.multiplier = "x100";
  // A strike this close to zero counts as zero and is not written, while the 150 below is.
  c.strike = 1e-17;
  c.include_expired = true;
  c.right = OptionRight::Call;
  c.sec_type = SecurityType::other("");
  // Only 0 means "no id": a negative id is written unchanged.
  c.con_id = -3;
  m = contract_to_proto(c);
  EXPECT_FALSE(m.multiplier);
  EXPECT_FALSE(m.strike);
  EXPECT_EQ(m.include_expired, true);
  EXPECT_EQ(m.right, "C");
  EXPECT_FALSE(m.sec_type);
  EXPECT_EQ(m.con_id, -3);

  // An object whose fields are all zero is still written, as an empty nested message, because its
  // presence has a meaning of its own.
  c.delta_neutral_contract = TwsDeltaNeutralContract{};
  c.strike = 150;
  m = contract_to_proto(c);
  EXPECT_EQ(m.strike, 150.0);
  ASSERT_TRUE(m.delta_neutral_contract);
  EXPECT_EQ(*m.delta_neutral_contract, proto::DeltaNeutralContract{});
}

TEST(ContractEncoding, LegPricesComeFromThePlacedOrderOnly) {
  TwsContract c = default_contract();
  c.sec_type = SecurityType::Kind::BAG;
  c.combo_legs = {TwsComboLeg{1, 1, LegAction::BUY, "SMART", 0, 0, "", 0},
                  TwsComboLeg{2, 1, LegAction::SELL, "", 0, 0, "", -1}};
  TwsOrder order = new_tws_order();
  // Prices are matched to legs by position. One price for two legs leaves the second leg without a
  // price instead of failing or repeating the first.
  order.leg_prices = {1.5};
  const proto::Contract placed = contract_to_proto(c, &order);
  ASSERT_EQ(placed.combo_legs.size(), 2u);
  EXPECT_EQ(placed.combo_legs[0].per_leg_price, 1.5);
  EXPECT_FALSE(placed.combo_legs[1].per_leg_price);
  EXPECT_EQ(placed.combo_legs[1].action, "SELL");
  // -1 differs from 0 and is written; the exempt code 0 of the first leg is left out.
  EXPECT_EQ(placed.combo_legs[1].exempt_code, -1);
  EXPECT_FALSE(placed.combo_legs[1].exchange);
  EXPECT_FALSE(placed.combo_legs[0].exempt_code);
  // Without an order there is no source for leg prices, since TwsComboLeg does not hold one.
  const proto::Contract details = contract_to_proto(c);
  EXPECT_FALSE(details.combo_legs[0].per_leg_price);
}

}  // namespace
}  // namespace kestrova::tws
