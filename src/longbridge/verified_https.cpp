#include "longbridge/http.h"

#include <algorithm>

#include "openapi/https_client.h"

namespace kestrova::longbridge {
namespace {

// One request on the OpenAPI client's verified HTTPS transport (peer, host name and SNI checked
// against the system's roots). Its reply comes whole or not at all: a reply whose body does not
// arrive in time counts as no reply.
class VerifiedHttpsClient final : public HttpClient {
 public:
  VerifiedHttpsClient(std::shared_ptr<openapi::HttpsClient> https, async::Clock& clock)
      : https_(std::move(https)), clock_(clock) {}

  boost::asio::awaitable<HttpReply> send(HttpRequest request, async::Clock::time_point deadline) override {
    openapi::HttpRequest outgoing;
    outgoing.method = std::move(request.method);
    outgoing.url = std::move(request.url);
    for (auto& [name, value] : request.headers) outgoing.headers.push_back(openapi::HttpHeader{name, value});
    outgoing.body = std::move(request.body);
    const auto left = std::max<async::Clock::duration>(deadline - clock_.now(), async::Clock::duration::zero());
    auto reply = co_await https_->send(std::move(outgoing), left);
    if (!reply) co_return HttpReply{};
    co_return HttpReply{reply->status, std::move(reply->body)};
  }

 private:
  std::shared_ptr<openapi::HttpsClient> https_;
  async::Clock& clock_;
};

}  // namespace

HttpClientFactory verified_https_clients(async::Clock& clock) {
  return [&clock]() -> std::unique_ptr<HttpClient> {
    auto https = openapi::make_https_client();
    if (!https) return nullptr;
    return std::make_unique<VerifiedHttpsClient>(std::move(https), clock);
  };
}

}  // namespace kestrova::longbridge
