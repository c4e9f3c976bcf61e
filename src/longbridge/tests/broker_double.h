#pragma once
// An in-process stand-in for the broker's REST API, its token endpoint and its quote connection, for
// tests of the snapshots, order submission, reconciliation and the rebalance: balances, positions that
// follow fills after a number of position reads (or never), orders that walk a scripted status
// sequence one detail read at a time, submissions deduplicated by client request id, cancellations
// (or a fill as the cancellation arrives, shown some reads later), refresh grants that hand out new
// tokens, access tokens that expire on the integration's clock or are revoked (by a renewal, or during
// an order's follow-up), and scripted faults per request kind.
#include <charconv>
#include <cmath>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "longbridge/http.h"
#include "longbridge/orders.h"
#include "longbridge/quotes.h"
#include "longbridge/reply_values.h"
#include "longbridge/session.h"
#include "longbridge/times.h"

namespace kestrova::longbridge::testing {

// One step of an order's life: its status and the shares executed by then.
struct OrderStep {
  std::string status;
  double executed = 0;
};

// A fault of one request kind: no reply at all (the connection dropped after the body went out; the
// broker still acts on it), a reply with a status and body.
struct Fault {
  std::optional<std::uint16_t> status{};  // none: no reply head
  std::string body{};
  bool acted = true;  // the broker acted on the request before the fault
  bool pass = false;  // no fault: the request is answered as usual
};

class BrokerDouble {
 public:
  // How every new order moves: one step per detail read; the last step stays.
  std::vector<OrderStep> order_script = {{"NewStatus", 0}, {"FilledStatus", -1}};  // -1: the whole quantity
  // After a cancellation is accepted: the steps it walks (executed -1 keeps what was executed).
  std::vector<OrderStep> cancel_script = {{"WaitToCancel", -1}, {"CanceledStatus", -1}};
  // Position reads after a fill before the positions show it; negative: never.
  int position_lag = 0;
  double net_assets = 100000;
  double cash = 60000;
  std::string order_id_prefix = "70";

  std::map<std::string, double> positions;  // symbol → shares
  std::map<std::string, double> prices;     // symbol → quote price
  std::vector<Json> extra_orders;           // today's orders besides the submitted ones
  // Another client trading the account: at the n-th position read (from 1), the symbol's shares move.
  struct OtherTrade {
    int at_read;
    std::string symbol;
    double shares;
  };
  std::vector<OtherTrade> other_trades;

  // The order fills as its cancellation arrives, which the broker then refuses; its detail shows the
  // fill this many reads later (negative: cancellations are accepted).
  int fill_on_cancel = -1;

  // The token endpoint: a refresh grant that is not answered by a "token" fault hands out a new access
  // and refresh token, the access token valid for `token_lifetime` seconds on the integration's clock,
  // or for the next of `token_lifetimes` while there is one.
  std::int64_t token_lifetime = 3600;
  std::deque<std::int64_t> token_lifetimes;
  // REST requests must carry an access token handed out (or granted) that has not expired on the
  // integration's clock; others are answered 401 and counted.
  bool check_tokens = false;
  // A grant revokes every access token handed out before it.
  bool revoke_on_renewal = false;
  // The access token carried by the n-th order detail read (from 1) is revoked as that read arrives.
  int revoke_at_detail_read = 0;
  // Refusals of revoked tokens, by token: the broker said so once; a token sent again after its
  // refusal is the client's fault.
  std::map<std::string, int> revoked_refusals() {
    std::lock_guard lock(mutex_);
    return revoked_refusals_;
  }
  void grant(const std::string& access_token, std::int64_t expires_at) {
    std::lock_guard lock(mutex_);
    tokens_[access_token] = expires_at;
  }
  int refused_tokens() {
    std::lock_guard lock(mutex_);
    return refused_tokens_;
  }
  // Every access and refresh token handed out.
  std::vector<std::string> issued() {
    std::lock_guard lock(mutex_);
    return issued_;
  }
  // When each access token handed out by the token endpoint expires, in order.
  std::vector<std::int64_t> granted_expiries() {
    std::lock_guard lock(mutex_);
    std::vector<std::int64_t> out;
    for (std::size_t i = 0; i < issued_.size(); i += 2) out.push_back(tokens_[issued_[i]]);
    return out;
  }
  // Called with each request's kind before it is answered (under the double's lock: it must not call
  // back into the double).
  std::function<void(const std::string& kind)> on_request;
  // Called as the broker takes a new order (a repeated client request id is not one), under the lock.
  std::function<void()> on_new_order;

  // Faults taken in order by the next requests of a kind: "account", "stock", "today", "detail",
  // "submit", "cancel", "token".
  void fail_next(const std::string& kind, Fault fault) {
    std::lock_guard lock(mutex_);
    faults_[kind].push_back(std::move(fault));
  }

  struct Logged {
    std::string method;
    std::string target;  // path and query
    std::string body;
    std::string authorization;
  };
  std::vector<Logged> log() {
    std::lock_guard lock(mutex_);
    return log_;
  }
  std::vector<Json> submissions() {
    std::lock_guard lock(mutex_);
    std::vector<Json> out;
    for (const auto& l : log_)
      if (l.method == "POST" && l.target == "/v1/trade/order") out.push_back(*decode_longbridge_json(l.body));
    return out;
  }
  std::size_t order_count() {
    std::lock_guard lock(mutex_);
    return orders_.size();
  }
  // The orders placed, in order: whether another order was still working when each was placed, and
  // what the broker's book holds of each now (the shares executed, whether it has ended).
  struct Placed {
    std::string id;
    std::string symbol;
    std::string side;
    double quantity = 0;
    bool while_another_worked = false;
    double executed = 0;
    bool ended = false;
  };
  std::vector<Placed> placed() {
    std::lock_guard lock(mutex_);
    std::vector<Placed> out;
    for (const auto& order : orders_)
      out.push_back({order.id, order.symbol, order.side, order.quantity, order.while_another_worked, order.executed,
                     is_terminal_longbridge_status(order.steps[order.at].status)});
    return out;
  }

  HttpAccess access(async::Clock* clock = &async::steady_clock()) {
    return HttpAccess{[this]() -> std::unique_ptr<HttpClient> { return std::make_unique<Client>(*this); }, clock};
  }

  class Quotes final : public QuoteConnector {
   public:
    explicit Quotes(BrokerDouble& owner) : owner_(owner) {}
    boost::asio::awaitable<std::expected<std::vector<QuoteRecord>, QuoteFailure>> quote_once(
        openapi::OAuthHandle, std::vector<std::string> symbols) override {
      std::lock_guard lock(owner_.mutex_);
      std::vector<QuoteRecord> records;
      const auto now = std::chrono::duration_cast<std::chrono::seconds>(longbridge_wall_time().time_since_epoch());
      for (const auto& symbol : symbols) {
        const std::string ticker = symbol.substr(0, symbol.size() - 3);
        auto price = owner_.prices.find(ticker);
        if (price == owner_.prices.end()) continue;
        char text[400];
        const auto written = std::to_chars(text, text + sizeof text, price->second, std::chars_format::fixed, 2);
        records.push_back(QuoteRecord{symbol, SessionPrice{std::string(text, written.ptr), now.count()}});
      }
      co_return records;
    }

   private:
    BrokerDouble& owner_;
  };
  QuoteAccess quotes() { return QuoteAccess{std::make_shared<Quotes>(*this)}; }

 private:
  struct Order {
    Json body;
    std::string id;
    std::string symbol;
    std::string side;
    double quantity = 0;
    double price = 0;
    std::vector<OrderStep> steps;
    std::size_t at = 0;
    double executed = 0;
    bool booked = false;
    int reads_until_booked = 0;
    bool while_another_worked = false;
  };

  class Client final : public HttpClient {
   public:
    explicit Client(BrokerDouble& owner) : owner_(owner) {}
    boost::asio::awaitable<HttpReply> send(HttpRequest request, async::Clock::time_point) override {
      co_return owner_.handle(request);
    }

   private:
    BrokerDouble& owner_;
  };

  static HttpReply ok(const Json& body) { return HttpReply{200, body.dump()}; }

  std::optional<Fault> take_fault(const std::string& kind) {
    auto& queue = faults_[kind];
    if (queue.empty()) return std::nullopt;
    Fault fault = queue.front();
    queue.pop_front();
    if (fault.pass) return std::nullopt;
    return fault;
  }
  static HttpReply reply_of(const Fault& fault) {
    if (!fault.status) return HttpReply{};
    return HttpReply{*fault.status, fault.body};
  }

  static std::string decimal(double value) {
    char text[64];
    const auto written = std::to_chars(text, text + sizeof text, value, std::chars_format::general, 10);
    return std::string(text, written.ptr);
  }

  Json order_json(const Order& order) const {
    return Json{{"order_id", order.id},
                {"symbol", order.symbol + ".US"},
                {"side", order.side == "buy" ? "Buy" : "Sell"},
                {"quantity", decimal(order.quantity)},
                {"executed_quantity", decimal(order.executed)},
                {"price", decimal(order.price)},
                {"executed_price", order.executed > 0 ? decimal(order.price) : std::string("0")},
                {"status", order.steps[order.at].status},
                {"submitted_at", "1772463900"},
                {"updated_at", "1772463960"},
                {"remark", order.body.value("remark", "")},
                {"msg", ""}};
  }

  void book_fills() {
    for (auto& order : orders_) {
      if (order.booked || order.executed <= 0 || !is_terminal_longbridge_status(order.steps[order.at].status)) continue;
      if (position_lag < 0) continue;
      if (order.reads_until_booked-- > 0) continue;
      order.booked = true;
      positions[order.symbol] += order.side == "buy" ? order.executed : -order.executed;
      cash -= (order.side == "buy" ? 1 : -1) * order.executed * order.price;
    }
  }

  void advance(Order& order) {
    if (order.at + 1 < order.steps.size()) ++order.at;
    const OrderStep& step = order.steps[order.at];
    if (step.executed >= 0) order.executed = step.executed;
    if (step.executed < -1.5) order.executed = order.quantity;  // -2: the whole quantity
    if (is_terminal_longbridge_status(step.status)) order.reads_until_booked = position_lag;
  }

  static std::string header_of(const HttpRequest& request, std::string_view name) {
    for (const auto& [key, value] : request.headers)
      if (key == name) return value;
    return "";
  }

  static std::string kind_of(const std::string& method, const std::string& target) {
    if (target.starts_with("/oauth2/token")) return "token";
    if (target.starts_with("/v1/asset/account")) return "account";
    if (target.starts_with("/v1/asset/stock")) return "stock";
    if (target.starts_with("/v1/trade/order/today")) return "today";
    if (target.starts_with("/v1/trade/order?")) return "detail";
    if (method == "POST") return "submit";
    return "cancel";
  }

  HttpReply token_grant() {
    if (auto fault = take_fault("token")) return reply_of(*fault);
    const std::string n = std::to_string(issued_.size() / 2 + 1);
    const std::string access = "tok-" + n;
    const std::string refresh = "ref-" + n;
    std::int64_t lifetime = token_lifetime;
    if (!token_lifetimes.empty()) {
      lifetime = token_lifetimes.front();
      token_lifetimes.pop_front();
    }
    if (revoke_on_renewal)
      for (const auto& [token, expiry] : tokens_) revoked_.insert(token);
    tokens_[access] = unix_now_seconds() + lifetime;
    issued_.push_back(access);
    issued_.push_back(refresh);
    return ok(Json{{"access_token", access},
                   {"refresh_token", refresh},
                   {"token_type", "Bearer"},
                   {"expires_in", lifetime}});
  }

  HttpReply handle(const HttpRequest& request) {
    std::lock_guard lock(mutex_);
    const std::size_t path_at = request.url.find('/', request.url.find("://") + 3);
    const std::string target = path_at == std::string::npos ? "/" : request.url.substr(path_at);
    const std::string authorization = header_of(request, "authorization");
    log_.push_back({request.method, target, request.body.value_or(""), authorization});
    const std::string kind = kind_of(request.method, target);
    if (on_request) on_request(kind);
    if (kind == "token") return token_grant();
    if (check_tokens) {
      const std::string presented = authorization.starts_with("Bearer ") ? authorization.substr(7) : "";
      if (kind == "detail" && ++detail_reads_ == revoke_at_detail_read) revoked_.insert(presented);
      if (revoked_.contains(presented)) {
        ++revoked_refusals_[presented];
        return HttpReply{401, R"({"code":401})"};
      }
      const auto token = tokens_.find(presented);
      if (token == tokens_.end() || token->second <= unix_now_seconds()) {
        ++refused_tokens_;
        return HttpReply{401, R"({"code":401})"};
      }
    }
    if (request.method == "GET" && target == "/v1/asset/account?currency=USD") {
      if (auto fault = take_fault("account")) return reply_of(*fault);
      return ok(Json::parse(R"({"code":0,"data":{"list":[{"currency":"USD","net_assets":")" + decimal(net_assets) +
                            R"(","total_cash":")" + decimal(cash) + R"(","buy_power":")" + decimal(cash) +
                            R"(","init_margin":"0","maintenance_margin":"0","cash_infos":[{"currency":"USD","available_cash":")" +
                            decimal(cash) + R"("}]}]}})"));
    }
    if (request.method == "GET" && target == "/v1/asset/stock") {
      if (auto fault = take_fault("stock")) return reply_of(*fault);
      ++position_reads_;
      for (const auto& trade : other_trades)
        if (trade.at_read == position_reads_) positions[trade.symbol] += trade.shares;
      book_fills();
      Json items = Json::array();
      for (const auto& [symbol, shares] : positions)
        if (shares != 0)
          items.push_back({{"symbol", symbol + ".US"}, {"currency", "USD"}, {"quantity", decimal(shares)},
                           {"available_quantity", decimal(shares)}, {"cost_price", "1"}});
      return ok(Json{{"code", 0}, {"data", {{"list", Json::array({{{"account_channel", "lb"}, {"stock_info", items}}})}}}});
    }
    if (request.method == "GET" && target.starts_with("/v1/trade/order/today")) {
      if (auto fault = take_fault("today")) return reply_of(*fault);
      Json list = Json::array();
      for (const auto& order : extra_orders) list.push_back(order);
      for (const auto& order : orders_) list.push_back(order_json(order));
      return ok(Json{{"code", 0}, {"data", {{"orders", list}}}});
    }
    if (request.method == "GET" && target.starts_with("/v1/trade/order?order_id=")) {
      if (auto fault = take_fault("detail")) return reply_of(*fault);
      const std::string id = target.substr(std::string("/v1/trade/order?order_id=").size());
      for (auto& order : orders_) {
        if (order.id != id) continue;
        Json reply{{"code", 0}, {"data", order_json(order)}};
        advance(order);
        return ok(reply);
      }
      for (const auto& order : extra_orders)
        if (order.value("order_id", "") == id) return ok(Json{{"code", 0}, {"data", order}});
      return ok(Json{{"code", 603001}, {"message", "order not found"}});
    }
    if (request.method == "POST" && target == "/v1/trade/order") {
      std::optional<Fault> fault = take_fault("submit");
      Json body = *decode_longbridge_json(request.body.value_or("{}"));
      std::string id;
      if (!fault || fault->acted) id = place(body);
      if (fault) return reply_of(*fault);
      return ok(Json{{"code", 0}, {"data", {{"order_id", id}}}});
    }
    if (request.method == "DELETE" && target == "/v1/trade/order") {
      if (auto fault = take_fault("cancel")) return reply_of(*fault);
      Json body = *decode_longbridge_json(request.body.value_or("{}"));
      for (auto& order : orders_) {
        if (order.id != body.value("order_id", "")) continue;
        if (is_terminal_longbridge_status(order.steps[order.at].status)) break;
        if (fill_on_cancel >= 0) {
          // Filled just now: the next reads still show the state before, then the fill.
          std::vector<OrderStep> steps(order.steps.begin(), order.steps.begin() + static_cast<long>(order.at));
          for (int i = 0; i < fill_on_cancel; ++i) steps.push_back(order.steps[order.at]);
          steps.push_back({"FilledStatus", -2});
          order.steps = std::move(steps);
          if (fill_on_cancel == 0) {
            order.executed = order.quantity;
            order.reads_until_booked = position_lag;
          }
          break;
        }
        std::vector<OrderStep> steps(order.steps.begin(), order.steps.begin() + static_cast<long>(order.at) + 1);
        for (const auto& step : cancel_script) steps.push_back(step);
        order.steps = std::move(steps);
        return ok(Json{{"code", 0}});
      }
      return ok(Json{{"code", 603002}, {"message", "order cannot be cancelled"}});
    }
    return HttpReply{404, "{}"};
  }

  // The order of this client request id: placed once, the same id for every repetition.
  std::string place(const Json& body) {
    const std::string key = body.value("client_request_id", "");
    for (const auto& order : orders_)
      if (order.body.value("client_request_id", "") == key) return order.id;
    Order order;
    for (const auto& other : orders_)
      order.while_another_worked = order.while_another_worked || !is_terminal_longbridge_status(other.steps[other.at].status);
    order.body = body;
    order.id = order_id_prefix + std::to_string(1000 + orders_.size());
    const std::string symbol = body.value("symbol", "");
    order.symbol = symbol.substr(0, symbol.size() - 3);
    order.side = body.value("side", "") == "Buy" ? "buy" : "sell";
    order.quantity = std::stod(body.value("submitted_quantity", "0"));
    order.price = std::stod(body.value("submitted_price", "0"));
    for (OrderStep step : order_script) {
      if (step.executed == -1) step.executed = -2;
      order.steps.push_back(step);
    }
    // The first read shows the first step.
    order.at = 0;
    order.reads_until_booked = position_lag;
    const OrderStep& first = order.steps[0];
    if (first.executed >= 0) order.executed = first.executed;
    if (first.executed < -1.5) order.executed = order.quantity;
    orders_.push_back(std::move(order));
    if (on_new_order) on_new_order();
    return orders_.back().id;
  }

  std::mutex mutex_;
  std::map<std::string, std::int64_t> tokens_;  // access token → expiry on the integration's clock
  std::vector<std::string> issued_;
  int refused_tokens_ = 0;
  std::set<std::string> revoked_;
  std::map<std::string, int> revoked_refusals_;
  int detail_reads_ = 0;
  int position_reads_ = 0;
  std::map<std::string, std::deque<Fault>> faults_;
  std::vector<Order> orders_;
  std::vector<Logged> log_;
};

}  // namespace kestrova::longbridge::testing
