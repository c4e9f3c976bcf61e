/*
 * Opens a client and passes its encoded messages to the message bus. Connecting runs in a fixed
 * order: the settings are checked, the connection is opened, its metadata is read, the bus takes
 * over the connection and starts its threads, and only then is the client built around both. Each
 * step that fails returns its error at once, so the later steps do not run. Afterwards, requests
 * and orders go to the bus under an id and come back as subscriptions.
 */
#include "tws/connection/client.h"

#include "tws/connection/log.h"

namespace kestrova::tws {

TwsApiClient::TwsApiClient(std::shared_ptr<MessageBus> bus, const ConnectionMetadata& metadata)
    : bus_(std::move(bus)),
      next_order_id_(metadata.next_order_id),
      server_version_(metadata.server_version),
      client_id_(metadata.client_id),
      connection_time_(metadata.connection_time),
      time_zone_(metadata.time_zone) {}

// The bus is held by shared pointer, so releasing this one need not end it; the explicit call
// shuts it down. This also runs after call_bus_shutdown, so a bus must accept a second shutdown.
TwsApiClient::~TwsApiClient() {
  connection_log().debug("dropping basic client");
  if (bus_) bus_->shutdown_message_bus();
}

// Ids that the bus knows as order ids are used up and skipped. With the counter at 7 and 7 an
// order id, the loop takes 7, rejects it and returns 8, leaving the counter at 9.
std::int32_t TwsApiClient::take_request_id() {
  for (;;) {
    const std::int32_t id = next_request_id_.fetch_add(1);
    if (!bus_ || !bus_->holds_order_id(id)) return id;
  }
}

std::expected<TwsSubscription, TwsError> TwsApiClient::client_send_request(std::int32_t request_id, Bytes message) {
  connection_log().debug("send_message({})", request_id);
  return bus_->send_request(request_id, message);
}

std::expected<TwsSubscription, TwsError> TwsApiClient::send_order(std::int32_t order_id, Bytes message) {
  connection_log().debug("send_order({})", order_id);
  return bus_->send_order_request(order_id, message);
}

// Passes no id and gets no subscription back, so the caller learns only whether the bus accepted
// the message.
std::expected<void, TwsError> TwsApiClient::send_message(Bytes message) {
  connection_log().debug("send_message()");
  return bus_->bus_send_message(message);
}

std::expected<RequestSubscription, TwsError> TwsApiClient::request_with_id(std::int32_t request_id, Bytes message) {
  auto subscription = client_send_request(request_id, std::move(message));
  if (!subscription) return std::unexpected(subscription.error());
  return RequestSubscription{std::move(*subscription), server_version_, time_zone_};
}

// The bound is inclusive: with 150 required, a server at 150 passes and one at 149 gets an error
// carrying both numbers.
std::expected<void, TwsError> TwsApiClient::check_server_version(std::int32_t required, std::string_view feature) const {
  if (server_version_ >= required) return {};
  return std::unexpected(TwsError(TwsError::ServerVersion{required, server_version_, std::string(feature)}));
}

void TwsApiClient::call_bus_shutdown() { bus_->shutdown_message_bus(); }

// Only presence is tested, so a client id of 0 passes. When both settings are absent, the error
// names the address.
std::expected<CheckedClientSettings, TwsError> check_client_builder(const ClientBuilder& builder) {
  if (!builder.address) return std::unexpected(TwsError(TwsError::InvalidArgument{"ClientBuilder: address is required"}));
  if (!builder.client_id) {
    return std::unexpected(TwsError(TwsError::InvalidArgument{"ClientBuilder: client_id is required"}));
  }
  return CheckedClientSettings{*builder.address, *builder.client_id, builder.no_delay};
}

std::expected<std::unique_ptr<TwsApiClient>, TwsError> start_tws_client(const std::string& address,
                                                                       std::int32_t client_id,
                                                                       NoticeListenersHandle notice_listeners,
                                                                       ConnectionOptions options) {
  auto connection = TwsConnection::open_tws_connection(address, client_id, std::move(notice_listeners), std::move(options));
  if (!connection) return std::unexpected(connection.error());
  // Must be copied out before the next statement, which moves the connection into the bus and
  // leaves this pointer null.
  const ConnectionMetadata metadata = (*connection)->connection_metadata();
  auto bus = std::make_shared<TwsMessageBus>(std::move(*connection));
  if (auto started = bus->start_threads(); !started) return std::unexpected(started.error());
  return std::make_unique<TwsApiClient>(std::move(bus), metadata);
}

std::expected<std::unique_ptr<TwsApiClient>, TwsError> tws_connect(std::string_view address, std::int32_t client_id,
                                                                  ConnectionOptions options) {
  ClientBuilder builder{std::string(address), client_id, false};
  auto listeners = std::make_shared<NoticeListeners>();
  auto checked = check_client_builder(builder);
  if (!checked) return std::unexpected(checked.error());
  options.no_delay = checked->no_delay;
  return start_tws_client(checked->address, checked->client_id, std::move(listeners), std::move(options));
}

std::expected<std::unique_ptr<TwsApiClient>, TwsError> tws_connect(std::string_view address, std::int32_t client_id) {
  return tws_connect(address, client_id, ConnectionOptions{});
}

}  // namespace kestrova::tws
