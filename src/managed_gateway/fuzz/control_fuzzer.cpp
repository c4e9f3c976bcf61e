// Outside input of the managed gateway's control side: the agent's endpoint file (its socket or port),
// and the TWS API frames and account lists that the session check reads from whatever listens on the
// API port.
#include <sys/socket.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "managed_gateway/agent_client.h"
#include "managed_gateway/api_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace kestrova::managed_gateway;
  if (size == 0 || size > 60000) return 0;
  const std::string_view input(reinterpret_cast<const char*>(data) + 1, size - 1);
  if (data[0] % 2 == 0) {
    (void)parse_endpoint_port(input);
    (void)parse_agent_endpoint(input);
    (void)account_suffix(input);
    (void)accounts_mismatch_mode({std::string(input)}, data[0] % 4 == 0 ? "live" : "paper");
    return 0;
  }
  int pair[2];
  if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair) != 0) return 0;
  int buffer = 1 << 17;
  ::setsockopt(pair[1], SOL_SOCKET, SO_SNDBUF, &buffer, sizeof buffer);
  ::setsockopt(pair[0], SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  std::size_t written = 0;
  while (written < input.size()) {
    const ssize_t n = ::send(pair[1], input.data() + written, input.size() - written, MSG_NOSIGNAL);
    if (n <= 0) break;
    written += static_cast<std::size_t>(n);
  }
  ::close(pair[1]);
  LoopbackSocket socket(pair[0]);
  while (true) {
    const auto frame = read_api_frame(socket, std::chrono::milliseconds(100));
    if (!frame) break;
    (void)account_suffix(*frame);
  }
  return 0;
}
