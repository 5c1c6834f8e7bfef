// The service for resolution tests: the loopback fake service whose
// "/v1/resolve" answers per name (the one name each lookup sends), counts
// the lookups of each name, and can hold lookups until several are in
// flight at once; a temporary Data directory and a settable cache clock.
#pragma once

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "appdir/appdir.h"
#include "client/sdk/fake_service_test_util.h"
#include "localstore/dcache/dcache.h"
#include "testing/temp_dir.h"

namespace local::resolver::testsupport {

class ResolveService : public client::sdk::testsupport::FakeServiceTest {
 protected:
  struct NameAnswer {
    int status = 200;
    std::string body;  // the whole answer
    std::vector<std::pair<std::string, std::string>> headers{};
  };

  void SetUp() override {
    // Registered before the base's catch-all routes, so it answers lookups.
    server_.Server().Post("/v1/resolve", [this](const httplib::Request& req,
                                                httplib::Response& res) { Lookup(req, res); });
    FakeServiceTest::SetUp();
    appdir::Appdir dirs;
    dirs.Data = data_.Path();
    c_ = appdir::WithContext(ctx::Background(), dirs);
  }

  // The answer {"results":[{"name":name,"servers":servers,...}]}.
  static std::string Result(const std::string& name, const std::string& servers,
                            const std::string& methods = "") {
    std::string r = R"({"results":[{"name":")" + name + R"(","servers":)" + servers;
    if (!methods.empty()) r += R"(,"user_access_methods":)" + methods;
    return r + "}]}";
  }
  static std::string ServerJSON(const std::string& id, const std::string& host,
                                const std::string& registered = "2024-03-05T09:07:00Z") {
    return R"({"id":")" + id + R"(","hostname":")" + host + R"(","registered_at":")" + registered +
           R"("})";
  }
  void OnName(const std::string& name, NameAnswer a) {
    std::lock_guard lock(names_mu_);
    by_name_[name] = std::move(a);
  }
  // How often name was looked up, and whether methods were asked for the
  // last time.
  int Lookups(const std::string& name) {
    std::lock_guard lock(names_mu_);
    return lookups_[name];
  }
  bool AskedMethods(const std::string& name) {
    std::lock_guard lock(names_mu_);
    return asked_methods_[name];
  }
  // Holds every lookup until n are in flight (or 10 s pass).
  void HoldUntilInFlight(int n) { hold_for_ = n; }
  int MaxInFlight() const { return max_in_flight_; }

  localstore::dcache::TimePoint Now() {
    std::lock_guard lock(names_mu_);
    return now_;
  }
  void Advance(std::chrono::seconds d) {
    std::lock_guard lock(names_mu_);
    now_ += d;
  }

  vdktest::TempDir data_;
  ctx::Context c_;

 private:
  void Lookup(const httplib::Request& req, httplib::Response& res) {
    std::string name;
    bool methods = false;
    try {
      auto body = nlohmann::json::parse(req.body);
      name = body.at("names").at(0).get<std::string>();
      methods = body.value("include_user_access_methods", false);
    } catch (const std::exception&) {
      res.status = 400;
      return;
    }
    NameAnswer a{200, Result(name, "[]")};
    {
      std::unique_lock lock(names_mu_);
      ++lookups_[name];
      asked_methods_[name] = methods;
      if (auto it = by_name_.find(name); it != by_name_.end()) a = it->second;
      ++in_flight_;
      max_in_flight_ = std::max(max_in_flight_.load(), in_flight_);
      if (hold_for_ > 0) {
        // Once enough are in, every held lookup goes on.
        if (in_flight_ >= hold_for_) released_ = true;
        cv_.notify_all();
        cv_.wait_for(lock, std::chrono::seconds(10), [&] { return released_; });
      }
      --in_flight_;
    }
    res.status = a.status;
    for (auto& [k, v] : a.headers) res.set_header(k, v);
    res.set_content(a.body, "application/json");
  }

  std::mutex names_mu_;
  std::condition_variable cv_;
  std::map<std::string, NameAnswer> by_name_;
  std::map<std::string, int> lookups_;
  std::map<std::string, bool> asked_methods_;
  int in_flight_ = 0;
  bool released_ = false;
  std::atomic<int> max_in_flight_{0};
  std::atomic<int> hold_for_{0};
  localstore::dcache::TimePoint now_ =
      localstore::dcache::TimePoint(std::chrono::seconds(1'800'000'000));
};

}  // namespace local::resolver::testsupport
