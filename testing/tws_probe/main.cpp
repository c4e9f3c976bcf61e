// tws_probe: connects to TWS or IB Gateway, runs the handshake and prints what it learned as JSON.
// A diagnostic tool for developers and the integration tests; it is not installed with the product.
//
//   tws_probe --host 127.0.0.1 --port 4002 --client-id 7
//
// Prints {"serverVersion", "connectionTime", "timeZone", "nextValidOrderId", "managedAccounts",
// "clientId"} and exits 0, or {"error": "<text>"} and exits 1.
#include <date/date.h>
#include <date/tz.h>
#include <spdlog/sinks/stdout_sinks.h>
#include <spdlog/spdlog.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "tws/connection/connection.h"

namespace {

int usage() {
  std::cerr << "usage: tws_probe --host HOST --port PORT --client-id ID\n";
  return 2;
}

std::optional<long> parse_long(const std::string& text) {
  if (text.empty()) return std::nullopt;
  char* end = nullptr;
  const long value = std::strtol(text.c_str(), &end, 10);
  if (*end != '\0') return std::nullopt;
  return value;
}

std::vector<std::string> split_accounts(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  while (start <= text.size()) {
    const auto comma = text.find(',', start);
    auto piece = text.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    if (!piece.empty()) out.push_back(piece);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  std::string host;
  std::optional<long> port, client_id;
  for (int k = 1; k < argc; ++k) {
    const std::string_view arg = argv[k];
    if (k + 1 >= argc) return usage();
    const std::string value = argv[++k];
    if (arg == "--host") {
      host = value;
    } else if (arg == "--port") {
      port = parse_long(value);
    } else if (arg == "--client-id") {
      client_id = parse_long(value);
    } else {
      return usage();
    }
  }
  if (host.empty() || !port || *port <= 0 || *port > 65535 || !client_id || *client_id < INT32_MIN ||
      *client_id > INT32_MAX) {
    return usage();
  }
  const std::string address =
      (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" + std::to_string(*port);

  // Standard output carries only the JSON; log lines go to standard error.
  spdlog::set_default_logger(spdlog::stderr_logger_mt("tws_probe"));

  using namespace kestrova::tws;
  auto connection = TwsConnection::open_tws_connection(address, static_cast<std::int32_t>(*client_id),
                                                       std::make_shared<NoticeListeners>());
  if (!connection) {
    std::cout << nlohmann::json{{"error", connection.error().display()}}.dump() << std::endl;
    return 1;
  }
  const ConnectionMetadata metadata = (*connection)->connection_metadata();
  nlohmann::json out;
  out["serverVersion"] = metadata.server_version;
  out["clientId"] = metadata.client_id;
  out["nextValidOrderId"] = metadata.next_order_id;
  out["managedAccounts"] = split_accounts(metadata.managed_accounts);
  out["timeZone"] = metadata.time_zone ? nlohmann::json(metadata.time_zone->name()) : nlohmann::json(nullptr);
  if (metadata.connection_time) {
    out["connectionTime"] = date::format("%FT%T%Ez", *metadata.connection_time);
  } else {
    out["connectionTime"] = nullptr;
  }
  std::cout << out.dump() << std::endl;
  return 0;
}
