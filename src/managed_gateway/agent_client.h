#pragma once
// The host's end of the agent control protocol: one connection per request to the agent inside IB
// Gateway. Where the agent listens comes from "agent.endpoint", the token from "control-token", both
// in the runtime folder. The agent listens on a Unix-domain socket that only the user can open (in
// the runtime folder, or in a private folder of its own when that path is too long); an agent of an
// earlier version, still running, announced a loopback TCP port instead.
//
// Before anything else the host sends a fresh nonce (64 lowercase hexadecimal digits and a line
// feed); the agent answers with the lowercase hexadecimal HMAC-SHA256 of the nonce's text keyed with
// the token. Only a listener that proves the token receives the request line (token, tab, command
// line, line feed), so a process that took over the port never sees a password or secret.
#include <chrono>
#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace kestrova::managed_gateway {

// Each step of a request has a deadline of its own, counted from the end of the step before it, so a
// peer that trickles bytes holds a request no longer than their sum: 2 + 2 + 2 + 5 = 11 s.
struct AgentRequestLimits {
  std::chrono::milliseconds connect{2000};
  std::chrono::milliseconds proof{2000};  // the nonce written and the listener's proof line read
  std::chrono::milliseconds write{2000};  // the request line written
  std::chrono::milliseconds read{5000};   // the answer line read (the agent waits up to 4 s for its command)
};

inline constexpr std::size_t kAgentAnswerLimit = 2048;

// The agent's answer word, trimmed; or one error word: "agent_starting", "invalid_agent_endpoint",
// "missing_agent_token", "invalid_agent_token", "agent_unavailable" (also when a step's deadline
// passes), "incomplete_agent_response", and "agent_unverified" when the listener fails to prove the
// token. The waits are polls against the steps' deadlines, and the connect to the agent's socket
// ends at a send time-out set to its limit (that it cannot be set is a failed connect), so
// "agent_timeout", the word for time-outs that cannot be set, does not occur.
std::expected<std::string, std::string> agent_request(const std::filesystem::path& runtime_dir,
                                                      std::string_view command_line,
                                                      const AgentRequestLimits& limits = {});

// The port part of "agent.endpoint" (the text before the first tab): decimal digits with one
// optional leading "+", at most 65535; none for anything else.
std::optional<std::uint16_t> parse_endpoint_port(std::string_view text);

// Where the agent listens, from the text of "agent.endpoint" before its first tab: an absolute path
// (it begins with "/") is the agent's Unix-domain socket, which must fit a socket address
// (kMaxSocketPath bytes) and hold no NUL; anything else is read as a port (parse_endpoint_port).
// None when neither reads.
using AgentAddress = std::variant<std::uint16_t, std::string>;
std::optional<AgentAddress> parse_agent_endpoint(std::string_view text);

// Lowercase hexadecimal HMAC-SHA256 of the nonce text keyed with the token.
std::string agent_proof(std::string_view token, std::string_view nonce);

// Standard Base64 with padding of the text's bytes.
std::string base64(std::string_view bytes);

// 32 random bytes from the system's secure generator as 64 lowercase hexadecimal digits; none when
// the generator fails.
std::optional<std::string> random_hex_32();

}  // namespace kestrova::managed_gateway
