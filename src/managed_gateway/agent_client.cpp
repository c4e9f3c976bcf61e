/*
 * Carries one command line to a local agent over a fresh connection and returns its one-line
 * answer or an error word. agent_request reads the address and token files, connects, compares the
 * listener's digest with its own, and only then writes the token and command. The proof and the
 * answer are read by the same read_line with one shared buffer, so bytes that arrive early are
 * kept for the next line.
 */
#include "managed_gateway/agent_client.h"

#include <openssl/crypto.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <array>

#include "app/unicode.h"
#include "base/utf8.h"
#include "managed_gateway/loopback.h"
#include "platform/atomic_file.h"

namespace kestrova::managed_gateway {
namespace {

using Answer = std::expected<std::string, std::string>;

constexpr std::size_t kFileLimit = 64 * 1024;
constexpr std::size_t kReadBuffer = 8192;

// The high half of each byte comes first, so 0x0a gives "0a". Taking unsigned bytes keeps the
// shift from yielding a negative index.
std::string hex(const unsigned char* bytes, std::size_t size) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string text;
  text.reserve(size * 2);
  for (std::size_t i = 0; i < size; ++i) {
    text.push_back(kDigits[bytes[i] >> 4]);
    text.push_back(kDigits[bytes[i] & 0x0f]);
  }
  return text;
}

// One line of at most 2048 bytes, its line feed included, read through an 8192-byte buffer before
// the deadline; bytes after the line feed stay in `pending` for the next line.
Answer read_line(LoopbackSocket& socket, std::string& pending, LoopbackSocket::Deadline deadline) {
  std::string line;
  while (true) {
    const auto feed = pending.find('\n');
    // The index test counts the line feed: a feed at index 2047 ends a line of exactly 2048 bytes,
    // while one at 2048 falls to the branch below.
    if (feed != std::string::npos && feed < kAgentAnswerLimit) {
      line = pending.substr(0, feed + 1);
      pending.erase(0, feed + 1);
      break;
    }
    // An overlong line is cut at the limit and the rest dropped. The cut has no line feed at its
    // end, so the checks below refuse it.
    if (pending.size() >= kAgentAnswerLimit) {
      line = pending.substr(0, kAgentAnswerLimit);
      pending.clear();
      break;
    }
    const long got = socket.receive(pending, kReadBuffer, deadline);
    if (got < 0) return std::unexpected(std::string("agent_unavailable"));
    // Nothing more will come, so what has arrived is judged as it stands; without its line feed it
    // counts as incomplete.
    if (got == 0) {
      line = std::move(pending);
      pending.clear();
      break;
    }
  }
  if (!base::is_valid_utf8(line)) return std::unexpected(std::string("agent_unavailable"));
  if (line.empty() || line.back() != '\n') return std::unexpected(std::string("incomplete_agent_response"));
  // Trimming removes the line feed and any carriage return before it. A blank line is therefore an
  // empty answer, not an error.
  return app::trim_unicode_whitespace(line);
}

}  // namespace

std::optional<std::uint16_t> parse_endpoint_port(std::string_view text) {
  // Without a tab, find gives npos and substr keeps the whole text.
  text = text.substr(0, text.find('\t'));
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  unsigned long value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned long>(c - '0');
    // Testing after each digit keeps the value below 655360, so it cannot overflow however long
    // the text is. Leading zeros are allowed: "04001" reads as 4001.
    if (value > 65535) return std::nullopt;
  }
  return static_cast<std::uint16_t>(value);
}

std::optional<AgentAddress> parse_agent_endpoint(std::string_view text) {
  text = text.substr(0, text.find('\t'));
  if (text.starts_with('/')) {
    // A NUL would end the path early in the C socket address and name another file. Text that
    // begins with a slash is never tried as a port.
    if (text.size() > kMaxSocketPath || text.find('\0') != std::string_view::npos) return std::nullopt;
    return AgentAddress(std::string(text));
  }
  if (const auto port = parse_endpoint_port(text)) return AgentAddress(*port);
  return std::nullopt;
}

std::string agent_proof(std::string_view token, std::string_view nonce) {
  // The buffer fits the largest digest OpenSSL has; HMAC sets `length` to the 32 bytes of SHA-256,
  // which become 64 digits.
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned int length = 0;
  HMAC(EVP_sha256(), token.data(), static_cast<int>(token.size()), reinterpret_cast<const unsigned char*>(nonce.data()),
       nonce.size(), digest.data(), &length);
  return hex(digest.data(), length);
}

std::string base64(std::string_view bytes) {
  // Four characters for each group of three bytes begun, plus one for the NUL that EVP_EncodeBlock
  // writes. Two bytes "ab" need 5, of which 4 are counted as written, and the resize leaves
  // "YWI=".
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  const int written = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                      reinterpret_cast<const unsigned char*>(bytes.data()), static_cast<int>(bytes.size()));
  out.resize(static_cast<std::size_t>(written));
  return out;
}

std::optional<std::string> random_hex_32() {
  std::array<unsigned char, 32> bytes{};
  // RAND_bytes can report failure as 0 or as -1, so only 1 counts as success.
  if (RAND_bytes(bytes.data(), static_cast<int>(bytes.size())) != 1) return std::nullopt;
  return hex(bytes.data(), bytes.size());
}

Answer agent_request(const std::filesystem::path& runtime_dir, std::string_view command_line,
                     const AgentRequestLimits& limits) {
  const auto endpoint = platform::read_file(runtime_dir / "agent.endpoint", kFileLimit);
  if (!endpoint || !base::is_valid_utf8(*endpoint)) return std::unexpected(std::string("agent_starting"));
  const auto address = parse_agent_endpoint(*endpoint);
  if (!address) return std::unexpected(std::string("invalid_agent_endpoint"));
  const auto token = platform::read_file(runtime_dir / "control-token", kFileLimit);
  if (!token || !base::is_valid_utf8(*token)) return std::unexpected(std::string("missing_agent_token"));
  // The token is used exactly as read, without trimming, so even a line feed at the end of the
  // file makes it invalid.
  if (token->size() != 64) return std::unexpected(std::string("invalid_agent_token"));

  auto socket = std::holds_alternative<std::string>(*address)
                    ? connect_unix_socket(std::get<std::string>(*address), limits.connect)
                    : connect_loopback(std::get<std::uint16_t>(*address), limits.connect);
  if (!socket) return std::unexpected(std::string("agent_unavailable"));
  using Clock = std::chrono::steady_clock;

  // The listener proves the token before it is told anything.
  const auto nonce = random_hex_32();
  if (!nonce) return std::unexpected(std::string("agent_unavailable"));
  // One deadline covers both sending the nonce and reading the proof.
  const auto proof_deadline = Clock::now() + limits.proof;
  if (!socket->send_all(*nonce + "\n", proof_deadline)) return std::unexpected(std::string("agent_unavailable"));
  std::string pending;
  const auto proof = read_line(*socket, pending, proof_deadline);
  if (!proof) return proof;
  const std::string expected = agent_proof(*token, *nonce);
  // The sizes are compared first because CRYPTO_memcmp reads the same count from both sides. Its
  // time does not depend on where the digits differ.
  if (proof->size() != expected.size() || CRYPTO_memcmp(proof->data(), expected.data(), expected.size()) != 0)
    return std::unexpected(std::string("agent_unverified"));

  std::string request;
  request.reserve(token->size() + command_line.size() + 2);
  // The line feed ends the request, so `command_line` must not hold one itself.
  request.append(*token).append("\t").append(command_line).append("\n");
  if (!socket->send_all(request, Clock::now() + limits.write)) return std::unexpected(std::string("agent_unavailable"));
  return read_line(*socket, pending, Clock::now() + limits.read);
}

}  // namespace kestrova::managed_gateway
