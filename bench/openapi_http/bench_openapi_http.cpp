// Prints how many request signatures are made per second (without and with a 1 KiB body), and how
// long the one-time password takes through the loopback fake of the broker's hosts: a signed GET over
// a fresh TLS connection, the envelope and the record read back.
#include <benchmark/benchmark.h>
#include <spdlog/spdlog.h>

#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>

#include "openapi/http_client.h"
#include "openapi/signature.h"
#include "openapi/tests/fake_openapi.h"

namespace {

using namespace kestrova::openapi;

// The timestamp goes up by one in each iteration, so no two signatures are made from the same
// input.
void BM_SignRequestWithoutBody(benchmark::State& state) {
  SignedRequestView request{"GET", "/v1/socket/token", "", std::nullopt};
  std::optional<std::string> token = "m_eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.payload.signature";
  std::uint64_t timestamp = 1700000000;
  for (auto _ : state) {
    auto signature = sign_request(request, "app-key-0123456789", "app-secret-0123456789abcdef", token, timestamp++);
    benchmark::DoNotOptimize(signature);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignRequestWithoutBody);

void BM_SignRequestWith1KiBBody(benchmark::State& state) {
  std::string body(1024, 'x');
  // The request holds only a view of the body, so the string must outlive it.
  SignedRequestView request{"POST", "/v1/trade/order", "symbol=700.HK", std::string_view(body)};
  std::optional<std::string> token = "m_eyJhbGciOiJSUzI1NiIsImtpZCI6IjEifQ.payload.signature";
  std::uint64_t timestamp = 1700000000;
  for (auto _ : state) {
    auto signature = sign_request(request, "app-key-0123456789", "app-secret-0123456789abcdef", token, timestamp++);
    benchmark::DoNotOptimize(signature);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_SignRequestWith1KiBBody);

void BM_OtpRoundTripThroughTheFake(benchmark::State& state) {
  // The process id in the name keeps runs at the same time from sharing a folder.
  auto folder = std::filesystem::temp_directory_path() / ("kestrova-bench-openapi-http-" + std::to_string(::getpid()));
  {
    // The fake must exist before the client: its CA path goes into SSL_CERT_FILE and its base
    // address into the client's settings. The inner block destroys the client first, then the
    // fake, before the folder is removed.
    testing::FakeOpenApi fake(folder);
    ::setenv("SSL_CERT_FILE", fake.ca().c_str(), 1);
    // The region comes from a map given to the client, not from the variables of the process.
    auto client = http_client_new(HttpClientConfig{fake.base(), KeyCredentials{"app-key", "app-secret", "token"}},
                                  std::make_shared<MapEnvironment>(std::map<std::string, std::string, std::less<>>{
                                      {"LONGBRIDGE_REGION", "global"}}));
    for (auto _ : state) {
      // Waits for the coroutine to end, so one iteration is one whole request.
      auto otp = testing::run(request_otp(client));
      if (!otp) {
        // SkipWithError marks the run as failed but does not leave the loop, hence the break.
        state.SkipWithError(otp.error().text().c_str());
        break;
      }
      benchmark::DoNotOptimize(otp);
    }
    state.SetItemsProcessed(state.iterations());
  }
  // Reached after a failed request too, since the break leaves only the timing loop.
  std::filesystem::remove_all(folder);
}
BENCHMARK(BM_OtpRoundTripThroughTheFake)->Unit(benchmark::kMillisecond)->MinTime(2.0);

}  // namespace

// Written out instead of BENCHMARK_MAIN so that the log level is set before any benchmark runs;
// messages below warning are dropped.
int main(int argc, char** argv) {
  spdlog::set_level(spdlog::level::warn);
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
