// Test support: a helper service record served in process as the program
// serves it (standard input a pipe, the announcement read back), with a
// connection that presents the app's client certificate; a Watch reader; a
// device whose facts are canned.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "appdir/appdir.h"
#include "conc/chan.h"
#include "errors/syserr.h"
#include "local/device/device.h"
#include "local/helper/helper.h"
#include "local/peersvc/peersvc.h"
#include "testing/files.h"
#include "utils/ugrpc/client.h"

namespace local::helper::testutil {

inline constexpr std::string_view kFacts = R"({"hostname":"test-host"})";

// The device facts of a computer that gathers nothing, counting gathers.
class FakeDevice final : public local::device::Device {
 public:
  bool CanAutoEnroll() const override { return false; }
  std::shared_ptr<local::device::CloudMetadata> CloudMetadata() const override { return nullptr; }
  errors::Status Gather(const ctx::Context&, local::device::GatherMode) override {
    ++gathered;
    return {};
  }
  errors::Result<std::string> JSON() const override { return std::string(kFacts); }
  errors::Result<std::string> JSONStable() override { return std::string(kFacts); }
  errors::Result<local::device::Object> OSInfo(const ctx::Context&) override {
    return local::device::Object{};
  }
  std::atomic<int> gathered{0};
};

// Collects what the service writes as its announcement; the line is
// handed over once it is complete.
class AnnouncementWriter final : public stream::Writer {
 public:
  stream::IOResult Write(std::span<const char> buf) override {
    std::lock_guard lk(mu_);
    text_.append(buf.data(), buf.size());
    if (text_.ends_with("\n")) line.Send(text_);
    return {buf.size(), {}};
  }
  conc::Chan<std::string> line{1};

 private:
  std::mutex mu_;
  std::string text_;
};

// Makes dir the Data and Config directory of the process, with a
// configuration whose API clients trust the system's CA file (so that
// SSL_CERT_FILE can name a test authority).
inline void UseDataDir(const std::filesystem::path& dir) {
  appdir::Appdir dirs;
  dirs.App = "Vardeko";
  dirs.Data = dirs.Config = dir.string();
  appdir::SetCurrent(dirs);
  vdktest::WriteFile(dir / "vdk.conf", "section network {\n  tls_use_bundled_cas = false\n}\n");
}

// One Watch call's events, read on a thread of its own.
class Watcher {
 public:
  explicit Watcher(::helper::Agent::Stub& agent) {
    reader_ = agent.Watch(&cc_, {});
    thread_ = std::thread([this] {
      ::helper::WatchEvent ev;
      while (reader_->Read(&ev)) events.Send(ev);
      events.Close();
    });
  }
  ~Watcher() {
    cc_.TryCancel();
    thread_.join();
    (void)reader_->Finish();
  }
  // The next event within limit, or none.
  std::optional<::helper::WatchEvent> Next(std::chrono::milliseconds limit) {
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), limit);
    auto r = events.Recv(c);
    cancel();
    if (!r) return std::nullopt;
    return *r;
  }
  // The next event of this type within 20 s, skipping others.
  std::optional<::helper::WatchEvent> NextOf(::helper::WatchEventType type) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
      auto ev = Next(std::chrono::duration_cast<std::chrono::milliseconds>(
          until - std::chrono::steady_clock::now()));
      if (!ev) break;
      if (ev->event_type() == type) return ev;
    }
    return std::nullopt;
  }
  conc::Chan<::helper::WatchEvent> events{256};

 private:
  grpc::ClientContext cc_;
  std::unique_ptr<grpc::ClientReader<::helper::WatchEvent>> reader_;
  std::thread thread_;
};

class ServedHelper {
 public:
  // Serves svc and connects. Fails when there is no announcement within a
  // minute or the connection cannot be made.
  errors::Status Serve(std::unique_ptr<HelperService> svc) {
    using std::chrono_literals::operator""s;
    svc_ = std::move(svc);
    if (::pipe(stdin_) != 0) return errors::Fail(errors::SyscallErrno("pipe", errno));
    serving_ = std::async(std::launch::async,
                          [this] { return svc_->ListenNotifyAndServe(out_, stdin_[0]); });
    auto [c, cancel] = ctx::WithTimeout(ctx::Background(), 60s);
    auto line = out_.line.Recv(c);
    cancel();
    if (!line) return errors::Fail(errors::New("no announcement"));
    auto pair = svc_->PeerCA()->ClientKeyPair("vardeko-gui");
    if (!pair) return errors::Fail(pair.error());
    auto conn = local::peersvc::PeerConn(
        {svc_->ListenAddress(), svc_->PeerCA()->CACertificatePEM(), pair->second, pair->first, ""},
        {});
    if (!conn) return errors::Fail(conn.error());
    conn_ = std::move(*conn);
    auto ch = conn_->Channel(ctx::Background());
    if (!ch) return errors::Fail(ch.error());
    stub_ = ::helper::Agent::NewStub(*ch);
    return {};
  }
  // The same, recording a fatal failure when it cannot.
  void Start(std::unique_ptr<HelperService> svc) {
    auto st = Serve(std::move(svc));
    ASSERT_TRUE(st) << st.error().Message();
  }
  // Ends standard input, waits for serving to end and destroys the record.
  void Stop() {
    stub_.reset();
    conn_.reset();
    if (stdin_[1] >= 0) ::close(stdin_[1]);
    if (serving_.valid()) serving_.wait();
    svc_.reset();
    if (stdin_[0] >= 0) ::close(stdin_[0]);
    stdin_[0] = stdin_[1] = -1;
  }
  ~ServedHelper() { Stop(); }

  HelperService& Service() { return *svc_; }
  utils::ugrpc::ClientConn& Conn() { return *conn_; }
  ::helper::Agent::Stub& Agent() { return *stub_; }

 private:
  std::unique_ptr<HelperService> svc_;
  int stdin_[2] = {-1, -1};
  AnnouncementWriter out_;
  std::future<errors::Status> serving_;
  std::unique_ptr<utils::ugrpc::ClientConn> conn_;
  std::unique_ptr<::helper::Agent::Stub> stub_;
};

}  // namespace local::helper::testutil
