#pragma once
// A test suite's fake API host, started once for the suite in a fresh folder. The process trusts both
// the fake API's CA and the fake quote servers' CA through one bundle; every one-time password the
// API hands out is appended to the folder's "otps.txt", where a fake quote server reads it. Before
// each test the API forgets what it was asked and hands out "otp-from-api".
#include <unistd.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <nlohmann/json.hpp>

#include "openapi/tests/fake_openapi.h"
#include "openapi/tests/fake_quote_server.h"

namespace kestrova::openapi::testing {

class FakeApiSuite : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    const auto& quote_certs = TestCertificates::get();
    dir_ = new std::filesystem::path(std::filesystem::temp_directory_path() /
                                     ("kestrova-fake-api-suite-" + std::to_string(::getpid())));
    std::filesystem::remove_all(*dir_);
    std::filesystem::create_directories(*dir_);
    api_ = new FakeOpenApi(*dir_ / "api", "server", (*dir_ / "otps.txt").string());
    std::ofstream bundle(*dir_ / "bundle.pem");
    bundle << std::ifstream(quote_certs.ca).rdbuf() << std::ifstream(api_->ca()).rdbuf();
    bundle.close();
    ::setenv("SSL_CERT_FILE", (*dir_ / "bundle.pem").c_str(), 1);
  }
  static void TearDownTestSuite() {
    delete api_;
    api_ = nullptr;
    std::filesystem::remove_all(*dir_);
    delete dir_;
    dir_ = nullptr;
  }
  void SetUp() override {
    api_->reset();
    api_->control("otp", nlohmann::json{{"otp", "otp-from-api"}, {"limit", 10}, {"online", 0}});
  }

  static inline std::filesystem::path* dir_ = nullptr;
  static inline FakeOpenApi* api_ = nullptr;
};

}  // namespace kestrova::openapi::testing
