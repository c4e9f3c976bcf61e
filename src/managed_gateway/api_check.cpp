/*
 * Checks that the broker API on a loopback port answers for the right kind of account, and returns
 * the end of the account's name or an error word. check_api_session first looks for a recent
 * result under the same mode and endpoint text; failing that, it probes the held connection with
 * prove_alive or opens one with start_session. A failure in either leaves no connection in the
 * state, so the next check that is not answered from the stored result begins with a new
 * handshake. After the opening bytes, messages both ways are length-prefixed frames of NUL-ended
 * fields, the first of which tells the kind.
 */
#include "managed_gateway/api_check.h"

#include <limits>

#include "base/utf8.h"
#include "platform/atomic_file.h"

namespace kestrova::managed_gateway {
namespace {

using Result = std::expected<std::string, std::string>;
using Clock = std::chrono::steady_clock;

Result fail(const char* word) { return std::unexpected(std::string(word)); }

std::string frame(std::string_view payload) {
  std::string bytes;
  // The length goes out as four bytes, highest first, and does not count itself: a payload of 5
  // bytes begins with 0, 0, 0, 5.
  const auto length = static_cast<std::uint32_t>(payload.size());
  bytes.push_back(static_cast<char>(length >> 24));
  bytes.push_back(static_cast<char>(length >> 16));
  bytes.push_back(static_cast<char>(length >> 8));
  bytes.push_back(static_cast<char>(length));
  bytes.append(payload);
  return bytes;
}

// The NUL-ended fields of a payload (a last piece without its NUL counts as a field too).
std::vector<std::string_view> fields_of(std::string_view payload) {
  // The views point into the payload, which must outlive them. "9", NUL, "1", NUL gives two fields
  // and no empty third, while two NULs in a row do give an empty field, so later fields keep their
  // positions.
  std::vector<std::string_view> fields;
  while (!payload.empty()) {
    const auto end = payload.find('\0');
    fields.push_back(payload.substr(0, end));
    if (end == std::string_view::npos) break;
    payload.remove_prefix(end + 1);
  }
  return fields;
}

bool read_exactly(LoopbackSocket& socket, std::string& out, std::size_t count, LoopbackSocket::Deadline deadline) {
  out.clear();
  while (out.size() < count) {
    // Only the missing bytes are asked for, because nothing holds surplus bytes for the next
    // frame. A closed connection and a failed receive both end the read.
    if (socket.receive(out, count - out.size(), deadline) <= 0) return false;
  }
  return true;
}

bool send_within(LoopbackSocket& socket, std::string_view bytes, std::chrono::milliseconds limit) {
  return socket.send_all(bytes, Clock::now() + limit);
}

// Digits with one optional leading "+", above 0, at most the largest unsigned 64-bit value.
bool positive_decimal(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return false;
  std::uint64_t value = 0;
  constexpr auto kMax = std::numeric_limits<std::uint64_t>::max();
  for (char c : text) {
    if (c < '0' || c > '9') return false;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    // This asks whether value * 10 + digit would pass the maximum without computing it. At
    // 1844674407370955161 a next digit of 5 still fits and gives exactly the maximum; a 6 is
    // refused.
    if (value > (kMax - digit) / 10) return false;
    value = value * 10 + digit;
  }
  return value > 0;
}

bool is_one_of(std::string_view code, std::initializer_list<std::string_view> codes) {
  for (auto candidate : codes)
    if (code == candidate) return true;
  return false;
}

Result prove_alive(ApiCheckState& state, const ApiCheckLimits& limits) {
  auto& connection = *state.connection;
  // The lambda gathers every way out of the exchange, so that the connection is closed in one
  // place on any failure.
  const auto outcome = [&]() -> Result {
    // The size is given because the text holds NULs. The literal is split because "\01" would be
    // read as a single octal escape instead of a NUL and the digit 1.
    if (!send_within(connection.socket, frame(std::string_view("49\0" "1\0", 5)), limits.io))
      return fail("api_unavailable");
    const auto deadline = Clock::now() + limits.window;
    while (true) {
      // The window is tested only between frames, so a read begun just before its end may still
      // run for limits.io.
      if (Clock::now() >= deadline) return fail("api_heartbeat_timeout");
      auto payload = read_api_frame(connection.socket, limits.io);
      if (!payload) return std::unexpected(payload.error());
      const auto fields = fields_of(*payload);
      if (fields.empty()) continue;
      if (fields[0] == "49") {
        // The heartbeat's reply counts only with a positive number in its third field. Other kinds
        // of frame that arrive first are passed over.
        if (fields.size() >= 3 && positive_decimal(fields[2])) return connection.suffix;
        return fail("invalid_api_heartbeat");
      }
      if (fields[0] == "4" && fields.size() >= 4 && is_one_of(fields[3], {"502", "504", "1100", "1300", "326"}))
        return fail("broker_disconnected");
    }
  }();
  // A connection that failed may still have a late reply on its way, which the next probe would
  // take for its own.
  if (!outcome) state.close_connection();
  return outcome;
}

Result start_session(ApiCheckState& state, std::string_view mode, const ApiCheckOptions& options) {
  // A port function in the options replaces the built-in table entirely.
  const auto port = options.port ? options.port(mode) : api_check_port(mode);
  if (!port) return fail("invalid_mode_endpoint");
  const auto& limits = options.limits;
  auto socket = connect_loopback(*port, limits.connect);
  if (!socket) return fail("api_unavailable");
  // The 17 bytes are "API" with its NUL (4), a frame length (4) and the 9 characters of the
  // version range. The first four stand outside any frame, so frame() is not used here.
  if (!send_within(*socket, std::string_view("API\0" "\0\0\0\x09" "v100..176", 17), limits.io))
    return fail("api_unavailable");
  // The greeting's content is not examined, but it has to be read so that the next read starts at
  // a frame's beginning.
  if (auto greeting = read_api_frame(*socket, limits.io); !greeting) return std::unexpected(greeting.error());
  // The NULs are added as counted strings, since a plain literal would stop at the first one. The
  // last two end the client id and stand for one empty field.
  const std::string start = "71" + std::string(1, '\0') + "2" + std::string(1, '\0') + std::to_string(kApiCheckClientId) +
                            std::string(2, '\0');
  if (!send_within(*socket, frame(start), limits.io)) return fail("api_unavailable");

  const auto deadline = Clock::now() + limits.window;
  // The two messages may come in either order, and the session is complete only when both have
  // been seen.
  bool next_id = false;
  std::optional<std::string> suffix;
  while (true) {
    if (Clock::now() >= deadline) return fail("api_session_incomplete");
    auto payload = read_api_frame(*socket, limits.io);
    if (!payload) return std::unexpected(payload.error());
    const auto fields = fields_of(*payload);
    if (fields.empty()) continue;
    if (fields[0] == "9") {
      next_id = true;
    } else if (fields[0] == "15") {
      std::vector<std::string> accounts;
      if (fields.size() >= 3) {
        std::string_view list = fields[2];
        while (true) {
          const auto comma = list.find(',');
          // Empty pieces are skipped, so "DU1,,DU2," gives two accounts.
          if (auto piece = list.substr(0, comma); !piece.empty()) accounts.emplace_back(piece);
          if (comma == std::string_view::npos) break;
          list.remove_prefix(comma + 1);
        }
      }
      // The empty list needs its own test because accounts_mismatch_mode finds no mismatch in it.
      // A single account of the wrong kind refuses the whole session.
      if (accounts.empty() || accounts_mismatch_mode(accounts, mode)) return fail("account_mode_mismatch");
      suffix = account_suffix(accounts.front());
    } else if (fields[0] == "4" && fields.size() >= 4) {
      // This code has a word of its own, so the caller can tell a notice awaiting confirmation
      // from a lost broker connection.
      if (fields[3] == "10141") return fail("paper_notice_requires_confirmation");
      if (is_one_of(fields[3], {"502", "504", "1100", "1300"})) return fail("broker_disconnected");
    }
    if (next_id && suffix) {
      // The socket moves into the state only now, so an attempt that fails earlier leaves the
      // state without a connection.
      state.connection = ApiCheckState::Connection{std::move(*socket), *suffix};
      return *suffix;
    }
  }
}

}  // namespace

std::optional<std::uint16_t> api_check_port(std::string_view mode) {
  if (mode == "live") return 4001;
  if (mode == "paper") return 4002;
  return std::nullopt;
}

std::expected<std::string, std::string> read_api_frame(LoopbackSocket& socket, std::chrono::milliseconds limit) {
  // One deadline for the whole frame, length and payload: a peer that trickles bytes cannot stretch it.
  const auto deadline = Clock::now() + limit;
  std::string bytes;
  if (!read_exactly(socket, bytes, 4, deadline)) return fail("api_session_incomplete");
  // Going through unsigned char keeps a byte such as 0xff from being sign-extended and filling the
  // higher bytes of the length.
  const auto byte = [&](int i) { return static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[i])); };
  const std::uint32_t length = byte(0) << 24 | byte(1) << 16 | byte(2) << 8 | byte(3);
  // The length comes from the peer, so it is bounded before any payload is read; 65536 itself is
  // still allowed.
  if (length == 0 || length > 65536) return fail("invalid_api_frame");
  if (!read_exactly(socket, bytes, length, deadline)) return fail("api_session_incomplete");
  if (!base::is_valid_utf8(bytes)) return fail("invalid_api_frame");
  return bytes;
}

bool accounts_mismatch_mode(const std::vector<std::string>& accounts, std::string_view mode) {
  // Every mode other than "live" is held to the "DU" prefix. A "DU" account cannot pass as live,
  // since it does not begin with "U", and a bare prefix with nothing after it is a mismatch.
  const std::string_view prefix = mode == "live" ? "U" : "DU";
  for (const auto& account : accounts) {
    if (account.size() <= prefix.size() || !account.starts_with(prefix)) return true;
    for (std::size_t i = prefix.size(); i < account.size(); ++i) {
      const char c = account[i];
      const bool alnum = (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      if (!alnum) return true;
    }
  }
  return false;
}

std::string account_suffix(std::string_view account) {
  // The byte offset where each character starts is recorded, so the cut never falls inside a
  // multi-byte character. "DU1234567" has nine starts, the sixth is kept as the beginning, and the
  // result is "4567".
  std::vector<std::size_t> starts;
  for (std::size_t at = 0; at < account.size();) {
    starts.push_back(at);
    at += base::read_utf8(account, at).length;
  }
  if (starts.size() <= 4) return std::string(account);
  return std::string(account.substr(starts[starts.size() - 4]));
}

std::expected<std::string, std::string> check_api_session(ApiCheckState& state, const std::filesystem::path& runtime_dir,
                                                          std::string_view mode, const ApiCheckOptions& options) {
  const auto endpoint = platform::read_file(runtime_dir / "agent.endpoint", 64 * 1024);
  // The endpoint text is part of the key, so an agent that announces a new address also ends the
  // connection held under the old one. A file that cannot be read counts as empty text.
  std::string key = std::string(mode) + ":" + (endpoint ? *endpoint : std::string());
  if (key != state.sessionKey) {
    state.close_connection();
    state.sessionKey = key;
  }
  const auto started = options.now();
  // Failures are reused as well as successes. The age runs from the start of the earlier check, so
  // a slow check uses up part of its own reuse time.
  if (state.lastResult && state.lastResult->key == key && started - state.lastResult->started < options.limits.reuse)
    return state.lastResult->result;
  auto result = state.connection ? prove_alive(state, options.limits) : start_session(state, mode, options);
  state.lastResult = ApiCheckState::Result{std::move(key), started, result};
  return result;
}

}  // namespace kestrova::managed_gateway
