#include <gtest/gtest.h>

#include "app/records/audit_snapshot.h"
#include "app/records/execution_request.h"
#include "app/records/gateway_records.h"
#include "app/records/reconciliation_request.h"
#include "base/tests/comma_locale.h"

namespace kestrova::records {
namespace {

using Json = nlohmann::json;

Json strategy() {
  return {{"allocationPercent", 50}, {"executionSession", "regular"}, {"payload", "{\"a\":1}"}, {"payloadHash", "h"},
          {"signature", "s"}, {"signatureAlgorithm", "ed25519"}, {"signatureKeyId", "k1"}};
}
Json authorization() {
  return {{"payload", "p"}, {"payloadHash", "h"}, {"signature", "s"}, {"signatureAlgorithm", "ed25519"}, {"signatureKeyId", "k1"}};
}

Json request() {
  return {{"host", "127.0.0.1"},
          {"port", 4002},
          {"clientId", 7},
          {"account", "DU123"},
          {"localAccountHash", "hash"},
          {"intentId", "intent-1"},
          {"executionSession", "regular"},
          {"executionStrategyIds", {"s1"}},
          {"executionSymbols", {"SPY", "QQQ"}},
          {"signedAuthorizations", Json::array({authorization()})},
          {"signedStrategies", Json::array({strategy()})},
          {"targets", Json::array({{{"symbol", "SPY"}, {"targetQuantity", 10}}})},
          {"cashBufferPercent", 2.5},
          {"driftPercent", 1},
          {"maxSingleOrderNotional", 10000},
          {"minimumRebalanceNotional", 50},
          {"limitPriceBandPercent", 0.5},
          {"childOrderIntervalSeconds", 5},
          {"fillTimeoutSeconds", 60},
          {"sessionSafetyBufferSeconds", 120}};
}

// The same request in the positional form.
Json positional() {
  static const char* kKeys[] = {"host", "port", "clientId", "account", "localAccountHash", "intentId", "executionSession",
                                "executionStrategyIds", "executionSymbols", "signedAuthorizations", "signedStrategies",
                                "targets", "cashBufferPercent", "driftPercent", "maxSingleOrderNotional",
                                "minimumRebalanceNotional", "limitPriceBandPercent", "childOrderIntervalSeconds",
                                "fillTimeoutSeconds", "sessionSafetyBufferSeconds"};
  Json array = Json::array();
  for (const char* key : kKeys) array.push_back(request()[key]);
  return array;
}

Json with(Json base, const std::string& key, Json value) {
  base[key] = std::move(value);
  return base;
}
Json without(Json base, const std::string& key) {
  base.erase(key);
  return base;
}

std::string error_of(const Json& value) {
  auto read = read_ibkr_execution_request(value);
  return read ? "ok" : read.error();
}

TEST(ExecutionRequestReader, ReadsEveryValueAsSent) {
  auto read = read_ibkr_execution_request(request());
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->host, "127.0.0.1");
  EXPECT_EQ(read->port, 4002);
  EXPECT_EQ(read->account, std::optional<std::string>("DU123"));
  EXPECT_EQ(read->executionSession, TradingSession::Regular);
  EXPECT_EQ(read->executionSymbols, (std::vector<std::string>{"SPY", "QQQ"}));
  ASSERT_EQ(read->signedStrategies.size(), 1u);
  EXPECT_EQ(read->signedStrategies[0].payload, "{\"a\":1}");
  EXPECT_EQ(read->signedStrategies[0].allocationPercent, 50.0);
  ASSERT_EQ(read->targets.size(), 1u);
  EXPECT_EQ(read->targets[0].targetQuantity, 10.0);
  EXPECT_EQ(read->fillTimeoutSeconds, std::optional<std::uint64_t>(60));
  EXPECT_EQ(read->cashBufferPercent, 2.5);

  auto array_form = read_ibkr_execution_request(positional());
  ASSERT_TRUE(array_form) << array_form.error();
  EXPECT_EQ(*array_form, *read);
}

// The page's text is read the same when the user's locale writes decimals with a comma.
TEST(ExecutionRequestReader, DecimalsReadTheSameUnderACommaLocale) {
  const std::string text = with(with(request(), "limitPriceBandPercent", 0.35), "maxSingleOrderNotional", 10100.75).dump();
  const auto in_c = read_ibkr_execution_request(Json::parse(text));
  ASSERT_TRUE(in_c) << in_c.error();
  base::CommaDecimalLocale comma;
  ASSERT_TRUE(comma.active()) << comma.missing();
  const auto read = read_ibkr_execution_request(Json::parse(text));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->limitPriceBandPercent, 0.35);
  EXPECT_EQ(read->maxSingleOrderNotional, 10100.75);
  EXPECT_EQ(read->cashBufferPercent, 2.5);
  EXPECT_EQ(*read, *in_c);
}

TEST(ExecutionRequestReader, OptionalKeysAndKeptValues) {
  EXPECT_EQ(read_ibkr_execution_request(without(request(), "account"))->account, std::nullopt);
  EXPECT_EQ(read_ibkr_execution_request(with(request(), "account", nullptr))->account, std::nullopt);
  EXPECT_EQ(read_ibkr_execution_request(with(request(), "account", ""))->account, std::optional<std::string>(""));
  EXPECT_EQ(read_ibkr_execution_request(without(request(), "fillTimeoutSeconds"))->fillTimeoutSeconds, std::nullopt);
  EXPECT_EQ(read_ibkr_execution_request(with(request(), "fillTimeoutSeconds", nullptr))->fillTimeoutSeconds, std::nullopt);
  EXPECT_EQ(read_ibkr_execution_request(with(request(), "port", 65535))->port, 65535);
  EXPECT_EQ(read_ibkr_execution_request(with(request(), "clientId", -1))->clientId, -1);
  EXPECT_EQ(read_ibkr_execution_request(with(request(), "executionSession", {{"regular", nullptr}}))->executionSession,
            TradingSession::Regular);
  EXPECT_TRUE(read_ibkr_execution_request(with(request(), "targets", Json::array()))->targets.empty());
  EXPECT_EQ(read_ibkr_execution_request(with(request(), "stray", {{"deep", 1}}))->intentId, "intent-1");

  auto quantities = Json::array({{{"symbol", "A"}, {"targetQuantity", 10}},
                                 {{"symbol", "B"}, {"targetQuantity", Json::parse("10.0")}},
                                 {{"symbol", "C"}, {"targetQuantity", 10.5}},
                                 Json::array({"D", 3})});
  auto read = read_ibkr_execution_request(with(request(), "targets", quantities));
  ASSERT_TRUE(read) << read.error();
  EXPECT_EQ(read->targets[0].targetQuantity, read->targets[1].targetQuantity);
  EXPECT_EQ(read->targets[2].targetQuantity, 10.5);
  EXPECT_EQ(read->targets[3], (ExecutionTargetRequest{"D", 3}));
}

struct Row {
  std::string name;
  Json value;
  std::string error;
};

class ExecutionRequestRefusals : public ::testing::TestWithParam<Row> {};

TEST_P(ExecutionRequestRefusals, NamesTheFirstProblem) { EXPECT_EQ(error_of(GetParam().value), GetParam().error); }

std::vector<Row> refusals() {
  Json short_array = positional();
  short_array.erase(19);
  Json long_array = positional();
  long_array.push_back(1);
  Json bad_in_short = positional();
  bad_in_short[1] = "4002";
  bad_in_short.erase(19);
  Json two_bad = with(with(request(), "port", "x"), "clientId", "y");
  Json bad_and_missing = without(with(request(), "targets", Json::object()), "host");
  Json array_optional_left_out = positional();
  array_optional_left_out.erase(18);
  array_optional_left_out.erase(18);
  return {
      {"null", nullptr, "invalid type: null, expected struct IbkrExecutionRequest"},
      {"string", "x", "invalid type: string \"x\", expected struct IbkrExecutionRequest"},
      {"empty_object", Json::object(), "missing field `host`"},
      {"empty_array", Json::array(), "invalid length 0, expected struct IbkrExecutionRequest with 20 elements"},
      {"upper_case_key", without(with(request(), "Host", "h"), "host"), "missing field `host`"},
      {"missing_targets", without(request(), "targets"), "missing field `targets`"},
      {"missing_in_table_order", without(without(request(), "targets"), "intentId"), "missing field `intentId`"},
      {"host_null", with(request(), "host", nullptr), "invalid type: null, expected a string"},
      {"port_too_large", with(request(), "port", 65536), "invalid value: integer `65536`, expected u16"},
      {"port_text", with(request(), "port", "4002"), "invalid type: string \"4002\", expected u16"},
      {"port_float", with(request(), "port", Json::parse("4002.0")), "invalid type: floating point `4002.0`, expected u16"},
      {"client_id_range", with(request(), "clientId", 2147483648LL), "invalid value: integer `2147483648`, expected i32"},
      {"interval_float", with(request(), "childOrderIntervalSeconds", Json::parse("5.0")),
       "invalid type: floating point `5.0`, expected u64"},
      {"timeout_fraction", with(request(), "fillTimeoutSeconds", 60.5), "invalid type: floating point `60.5`, expected u64"},
      {"timeout_negative", with(request(), "fillTimeoutSeconds", -1), "invalid value: integer `-1`, expected u64"},
      {"huge_integer", with(request(), "sessionSafetyBufferSeconds", Json::parse("18446744073709551616")),
       "invalid type: floating point `18446744073709551616.0`, expected u64"},
      {"quantity_text", with(request(), "targets", Json::array({{{"symbol", "A"}, {"targetQuantity", "10"}}})),
       "invalid type: string \"10\", expected f64"},
      {"percent_bool", with(request(), "driftPercent", true), "invalid type: boolean `true`, expected f64"},
      {"session_unit_value", with(request(), "executionSession", {{"regular", 1}}), "invalid type: integer `1`, expected unit"},
      {"session_empty_map", with(request(), "executionSession", Json::object()),
       "invalid value: map, expected map with a single key"},
      {"session_two_keys", with(request(), "executionSession", {{"regular", nullptr}, {"closed", nullptr}}),
       "invalid value: map, expected map with a single key"},
      {"session_case", with(request(), "executionSession", "Regular"),
       "unknown variant `Regular`, expected one of `pre_market`, `regular`, `after_hours`, `overnight`, `closed`"},
      {"session_map_unknown_before_value", with(request(), "executionSession", {{"Regular", 1}}),
       "unknown variant `Regular`, expected one of `pre_market`, `regular`, `after_hours`, `overnight`, `closed`"},
      {"session_null", with(request(), "executionSession", nullptr), "invalid type: null, expected string or map"},
      {"targets_map", with(request(), "targets", Json::object()), "invalid type: map, expected a sequence"},
      {"symbols_element", with(request(), "executionSymbols", {"SPY", 5}), "invalid type: integer `5`, expected a string"},
      {"strategy_without_session", with(request(), "signedStrategies", Json::array({without(strategy(), "executionSession")})),
       "missing field `executionSession`"},
      {"authorization_not_record", with(request(), "signedAuthorizations", Json::array({1})),
       "invalid type: integer `1`, expected struct SignedExecutionAuthorizationInput"},
      {"target_short_array", with(request(), "targets", Json::array({Json::array({"A"})})),
       "invalid length 1, expected struct ExecutionTargetRequest with 2 elements"},
      {"strategy_long_array", with(request(), "signedStrategies", Json::array({Json::array({1, "regular", "p", "h", "s", "a", "k", 0})})),
       "invalid length 8, expected fewer elements in array"},
      {"positional_19", short_array, "invalid length 19, expected struct IbkrExecutionRequest with 20 elements"},
      {"positional_21", long_array, "invalid length 21, expected fewer elements in array"},
      {"positional_bad_element_wins", bad_in_short, "invalid type: string \"4002\", expected u16"},
      {"positional_optional_must_be_there", array_optional_left_out,
       "invalid length 18, expected struct IbkrExecutionRequest with 20 elements"},
      {"key_order_decides", two_bad, "invalid type: string \"y\", expected i32"},
      {"bad_value_before_missing_key", bad_and_missing, "invalid type: map, expected a sequence"},
  };
}

INSTANTIATE_TEST_SUITE_P(Table, ExecutionRequestRefusals, ::testing::ValuesIn(refusals()),
                         [](const auto& info) { return info.param.name; });

Json ibkr_reconcile() {
  return {{"host", "127.0.0.1"}, {"port", 4002}, {"clientId", 9}, {"localAccountHash", "hash"},
          {"orders", Json::array({{{"childId", "c1"}, {"orderId", 12}, {"requestedQuantity", 3}},
                                  {{"childId", "c2"}, {"requestedQuantity", Json::parse("3.0")}}})}};
}
Json lb_reconcile() {
  return {{"localAccountHash", "hash"}, {"orders", Json::array({{{"childId", "c1"}, {"orderId", "123"}, {"requestedQuantity", 3}}})}};
}
Json with_order(Json base, Json order) {
  base["orders"] = Json::array({std::move(order)});
  return base;
}

TEST(ReconciliationReaders, ReadBothBrokersForms) {
  auto ibkr = read_ibkr_order_reconciliation_request(ibkr_reconcile());
  ASSERT_TRUE(ibkr) << ibkr.error();
  EXPECT_EQ(ibkr->account, std::nullopt);
  EXPECT_EQ(ibkr->orders[0].orderId, std::optional<std::int32_t>(12));
  EXPECT_EQ(ibkr->orders[1].orderId, std::nullopt);
  EXPECT_EQ(ibkr->orders[0].requestedQuantity, ibkr->orders[1].requestedQuantity);

  auto lb = read_longbridge_order_reconciliation_request(
      with(with(with(lb_reconcile(), "host", 1), "port", "x"), "account", Json::array()));
  ASSERT_TRUE(lb) << lb.error();
  EXPECT_EQ(lb->orders[0].orderId, std::optional<std::string>("123"));
  auto empty_id = read_longbridge_order_reconciliation_request(with_order(lb_reconcile(), {{"childId", "c"}, {"orderId", ""}, {"requestedQuantity", 1}}));
  EXPECT_EQ(empty_id->orders[0].orderId, std::optional<std::string>(""));

  auto positional_target = read_ibkr_order_reconciliation_request(with_order(ibkr_reconcile(), Json::array({"c9", nullptr, 4})));
  ASSERT_TRUE(positional_target) << positional_target.error();
  EXPECT_EQ(positional_target->orders[0], (OrderReconciliationTarget{"c9", std::nullopt, 4}));
  EXPECT_TRUE(read_ibkr_order_reconciliation_request(with(ibkr_reconcile(), "orders", Json::array()))->orders.empty());
}

TEST(ReconciliationReaders, RefusalTexts) {
  auto ibkr = [](const Json& v) {
    auto r = read_ibkr_order_reconciliation_request(v);
    return r ? std::string("ok") : r.error();
  };
  auto lb = [](const Json& v) {
    auto r = read_longbridge_order_reconciliation_request(v);
    return r ? std::string("ok") : r.error();
  };
  Json seven = Json::array({"h", 1, 2, nullptr, "hash", Json::array(), "extra"});
  const std::vector<std::pair<std::string, std::string>> rows = {
      {ibkr(with_order(ibkr_reconcile(), {{"childId", "c"}, {"orderId", "123"}, {"requestedQuantity", 1}})),
       "invalid type: string \"123\", expected i32"},
      {ibkr(with_order(ibkr_reconcile(), {{"childId", "c"}, {"orderId", 2147483648LL}, {"requestedQuantity", 1}})),
       "invalid value: integer `2147483648`, expected i32"},
      {ibkr(with_order(ibkr_reconcile(), {{"childId", "c"}, {"orderId", 1.5}, {"requestedQuantity", 1}})),
       "invalid type: floating point `1.5`, expected i32"},
      {lb(with_order(lb_reconcile(), {{"childId", "c"}, {"orderId", 123}, {"requestedQuantity", 1}})),
       "invalid type: integer `123`, expected a string"},
      {ibkr(with(ibkr_reconcile(), "orders", Json::object())), "invalid type: map, expected a sequence"},
      {ibkr(without(ibkr_reconcile(), "localAccountHash")), "missing field `localAccountHash`"},
      {ibkr(Json::object()), "missing field `host`"},
      {lb(Json::object()), "missing field `localAccountHash`"},
      {lb(Json(3)), "invalid type: integer `3`, expected struct LongbridgeOrderReconciliationRequest"},
      {ibkr(with_order(ibkr_reconcile(), {{"childId", "c"}})), "missing field `requestedQuantity`"},
      {ibkr(with_order(ibkr_reconcile(), Json::object())), "missing field `childId`"},
      {ibkr(with_order(ibkr_reconcile(), Json::array({"c", 1}))),
       "invalid length 2, expected struct OrderReconciliationTarget with 3 elements"},
      {lb(with_order(lb_reconcile(), Json::array({"c", "1"}))),
       "invalid length 2, expected struct LongbridgeOrderReconciliationTarget with 3 elements"},
      {ibkr(seven), "invalid length 7, expected fewer elements in array"},
      {ibkr(Json::array({"h", 1})), "invalid length 2, expected struct IbkrOrderReconciliationRequest with 6 elements"},
      {lb(Json::array({"h"})), "invalid length 1, expected struct LongbridgeOrderReconciliationRequest with 2 elements"},
      {ibkr(Json("r")), "invalid type: string \"r\", expected struct IbkrOrderReconciliationRequest"},
  };
  for (const auto& [actual, expected] : rows) EXPECT_EQ(actual, expected);
}

TEST(AuditSnapshotReader, FormsAndRefusals) {
  Json object = {{"schemaVersion", 1}, {"writtenAt", "2025-01-02T14:30:00.000Z"}, {"allocationCount", 2},
                 {"enabledAllocationCount", 1}, {"automationEnabledCount", 1}, {"pendingIntentCount", 0},
                 {"activeSignalCount", 3}, {"brokerHost", "127.0.0.1"}, {"brokerPort", 4002}, {"stray", true}};
  Json array = Json::array({1, "2025-01-02T14:30:00.000Z", 2, 1, 1, 0, 3, "127.0.0.1", 4002});
  auto keyed = read_execution_audit_snapshot(object);
  ASSERT_TRUE(keyed) << keyed.error();
  EXPECT_EQ(*keyed, read_execution_audit_snapshot(array).value());
  EXPECT_EQ(serialize_execution_audit_snapshot(*keyed),
            R"({"schemaVersion":1,"writtenAt":"2025-01-02T14:30:00.000Z","allocationCount":2,"enabledAllocationCount":1,)"
            R"("automationEnabledCount":1,"pendingIntentCount":0,"activeSignalCount":3,"brokerHost":"127.0.0.1","brokerPort":4002})");
  auto error = [](const Json& v) { return read_execution_audit_snapshot(v).error(); };
  Json eight = array;
  eight.erase(8);
  EXPECT_EQ(error(with(object, "schemaVersion", 256)), "invalid value: integer `256`, expected u8");
  EXPECT_EQ(error(with(object, "pendingIntentCount", -1)), "invalid value: integer `-1`, expected u64");
  EXPECT_EQ(error(with(object, "pendingIntentCount", 1.5)), "invalid type: floating point `1.5`, expected u64");
  EXPECT_EQ(error(with(object, "brokerPort", "4002")), "invalid type: string \"4002\", expected u16");
  EXPECT_EQ(error(without(object, "writtenAt")), "missing field `writtenAt`");
  EXPECT_EQ(error(eight), "invalid length 8, expected struct ExecutionAuditSnapshot with 9 elements");
  EXPECT_TRUE(read_execution_audit_snapshot(with(with(object, "brokerPort", 0), "brokerHost", "")));
}

TEST(GatewayRecordReaders, ConfigAndCredentials) {
  auto config = read_gateway_config({{"gatewayPath", "/opt/ibgateway"}, {"mode", "paper"}, {"enabled", true}, {"desiredRunning", false}});
  ASSERT_TRUE(config) << config.error();
  EXPECT_FALSE(config->credentialsSaved);
  EXPECT_FALSE(config->acceptPaperNotice);
  EXPECT_EQ(read_gateway_config(Json::array({"/p", "live", true, false})).value(), (GatewayConfig{"/p", "live", true, false, false, false}));
  EXPECT_EQ(read_gateway_config(Json::array({"/p", "live", true, false, true, true})).value(),
            (GatewayConfig{"/p", "live", true, false, true, true}));
  auto config_error = [](const Json& v) { return read_gateway_config(v).error(); };
  EXPECT_EQ(config_error(Json::array({"/p", "live", true})), "invalid length 3, expected struct Config with 6 elements");
  EXPECT_EQ(config_error(Json::array({"/p", "live", true, false, true, true, 1})), "invalid length 7, expected fewer elements in array");
  EXPECT_EQ(config_error({{"gatewayPath", "/p"}, {"mode", "live"}, {"enabled", nullptr}, {"desiredRunning", false}}),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(config_error({{"gatewayPath", "/p"}, {"mode", "live"}, {"enabled", true}, {"desiredRunning", false}, {"acceptPaperNotice", nullptr}}),
            "invalid type: null, expected a boolean");
  EXPECT_EQ(config_error(Json::object()), "missing field `gatewayPath`");

  EXPECT_EQ(read_gateway_credentials({{"username", "u"}, {"password", "p"}}).value(), (GatewayCredentials{"u", "p", ""}));
  EXPECT_EQ(read_gateway_credentials(Json::array({"u", "p", "t"})).value(), (GatewayCredentials{"u", "p", "t"}));
  EXPECT_EQ(read_gateway_credentials(Json::object()).error(), "missing field `username`");
  EXPECT_EQ(read_gateway_credentials(Json::array({"u"})).error(), "invalid length 1, expected struct Credentials with 3 elements");
  EXPECT_EQ(read_gateway_credentials({{"username", "u"}, {"password", "p"}, {"totp", nullptr}}).error(),
            "invalid type: null, expected a string");
}

TEST(GatewayRecordReaders, StatusMatcherSkipsUnknownKeys) {
  EXPECT_EQ(match_status_field("checkedAt"), StatusField::CheckedAt);
  EXPECT_EQ(match_status_field("CheckedAt"), StatusField::Ignored);
  auto status = read_gateway_status_object({{"phase", "running"}, {"mode", "paper"}, {"port", 4002}, {"readonlyVerified", true},
                                            {"apiSessionReady", false}, {"checkedAt", 1700000000}, {"newerField", {1, 2}}});
  ASSERT_TRUE(status) << status.error();
  EXPECT_EQ(status->accountSuffix, std::nullopt);
  EXPECT_EQ(status->checkedAt, 1700000000u);
}

}  // namespace
}  // namespace kestrova::records
