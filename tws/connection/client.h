#pragma once
// The client handle the rest of the program holds, and client start-up.
#include <atomic>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "tws/connection/bus.h"
#include "tws/connection/connection.h"

namespace kestrova::tws {

inline constexpr std::int32_t kFirstRequestId = 9000;

// A request's subscription with the facts its decoders need.
struct RequestSubscription {
  TwsSubscription subscription;
  std::int32_t server_version = 0;
  const date::time_zone* time_zone = nullptr;
};

class TwsApiClient {
 public:
  TwsApiClient(std::shared_ptr<MessageBus> bus, const ConnectionMetadata& metadata);
  ~TwsApiClient();  // drop_tws_client
  TwsApiClient(const TwsApiClient&) = delete;
  TwsApiClient& operator=(const TwsApiClient&) = delete;

  // A fresh request id: 9000, 9001, ... never reused, and never the id of an open order stream.
  std::int32_t take_request_id();
  // Whether `id` has been handed out as a request id by this client. Order ids skip such ids, as
  // request ids skip order ids, so that a late message of a request never lands on an order.
  bool request_id_taken(std::int32_t id) const { return id >= kFirstRequestId && id < next_request_id_.load(); }

  std::expected<TwsSubscription, TwsError> client_send_request(std::int32_t request_id, Bytes message);
  std::expected<TwsSubscription, TwsError> send_order(std::int32_t order_id, Bytes message);
  std::expected<void, TwsError> send_message(Bytes message);
  std::expected<RequestSubscription, TwsError> request_with_id(std::int32_t request_id, Bytes message);
  std::expected<void, TwsError> check_server_version(std::int32_t required, std::string_view feature) const;
  void call_bus_shutdown();

  MessageBus& message_bus() { return *bus_; }
  const std::shared_ptr<MessageBus>& bus_handle() const { return bus_; }
  std::atomic<std::int32_t>& next_order_id() { return next_order_id_; }
  std::int32_t server_version() const { return server_version_; }
  std::int32_t client_id() const { return client_id_; }
  const std::optional<date::zoned_seconds>& connection_time() const { return connection_time_; }
  const date::time_zone* time_zone() const { return time_zone_; }

 private:
  std::shared_ptr<MessageBus> bus_;
  std::atomic<std::int32_t> next_request_id_{kFirstRequestId};
  std::atomic<std::int32_t> next_order_id_;
  const std::int32_t server_version_;
  const std::int32_t client_id_;
  const std::optional<date::zoned_seconds> connection_time_;
  const date::time_zone* const time_zone_;
};

struct ClientBuilder {
  std::optional<std::string> address;
  std::optional<std::int32_t> client_id;
  bool no_delay = false;
};

struct CheckedClientSettings {
  std::string address;
  std::int32_t client_id = 0;
  bool no_delay = false;
};
std::expected<CheckedClientSettings, TwsError> check_client_builder(const ClientBuilder& builder);

// Connection, handshake, bus, dispatcher and cleanup threads; the client or the first error.
std::expected<std::unique_ptr<TwsApiClient>, TwsError> start_tws_client(const std::string& address,
                                                                       std::int32_t client_id,
                                                                       NoticeListenersHandle notice_listeners,
                                                                       ConnectionOptions options = {});

// The entry of the IBKR session: "host:port" and a client id.
std::expected<std::unique_ptr<TwsApiClient>, TwsError> tws_connect(std::string_view address, std::int32_t client_id);
std::expected<std::unique_ptr<TwsApiClient>, TwsError> tws_connect(std::string_view address, std::int32_t client_id,
                                                                  ConnectionOptions options);

}  // namespace kestrova::tws
