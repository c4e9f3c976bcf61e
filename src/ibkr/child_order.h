#pragma once
// One child order of a plan execution from its checks to its end: the order built and placed once
// under the child's deterministic order reference, followed until a terminal status or the fill
// deadline, then cancelled and looked up (over a new connection with the same client id when need
// be). Every change goes to the page as a progress record on the execution's ordered channel.
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "app/broker_services.h"
#include "app/records/execution_records.h"
#include "app/records/execution_request.h"
#include "tws/connection/client.h"
#include "tws/requests/contract.h"

namespace kestrova::ibkr {

struct IbkrChildOrder {
  std::string childId;    // intent id, ":sell:" or ":buy:", symbol, ":", index within the target
  std::string symbol;
  std::string side;       // "buy" or "sell"
  std::string orderType;  // "LMT" or "MKT"
  std::uint64_t sequence = 0;
  double quantity = 0;    // whole shares
  double limitPrice = 0;  // 0 for "MKT"
};

// What the plan execution lends every child. The client may be replaced by a reconnected one; once
// the child is placed, reportedFills holds every cumulative filled quantity the broker reported for
// its order, in order of arrival.
struct IbkrChildContext {
  std::chrono::seconds fillTimeout{60};
  std::unique_ptr<tws::TwsApiClient>* client = nullptr;
  const records::IbkrExecutionRequest* request = nullptr;
  std::string account;
  tws::TwsContract contract;
  app::ProgressChannel progress;
  records::TradingSession session = records::TradingSession::Regular;
  std::vector<double> reportedFills;
  // The order may have passed amounts that reportedFills does not hold (unread_fill_path): an
  // execution whose size could not be read, or executions not reported yet.
  bool unreadFills = false;
};

// "zrk_prod_" and the lowercase hexadecimal of the first 12 bytes of the SHA-256 of the child id.
std::string order_ref_for_child(std::string_view child_id);

// Sends one progress record of the child, stamped now; nothing without a channel.
void emit_child_progress(const app::ProgressChannel& progress, const IbkrChildOrder& child, std::int32_t order_id,
                         const tws::TwsContract& contract, records::TradingSession session, std::string_view status,
                         double filled_quantity, double average_fill_price, const std::optional<std::string>& message);

// Places the child once and follows it to its end. An error text means that no order was placed.
std::expected<records::IbkrChildOrderResult, std::string> submit_ibkr_child_order(IbkrChildContext& context,
                                                                                   std::int32_t order_id,
                                                                                   const IbkrChildOrder& child);

}  // namespace kestrova::ibkr
