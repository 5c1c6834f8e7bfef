// Test helpers of the in-process client: the block for a real sshd, running
// a command on a test server over one session channel, and the log records
// a test produced.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "slog/capture.h"
#include "slog/slog.h"
#include "ssh/client.h"
#include "ssh/connection_msgs.h"
#include "sshutils/conf/defaults.h"
#include "sshutils/conf/host.h"
#include "testing/sshd_server.h"

namespace local::sshclient::testutil {

// The block for sshd at 127.0.0.1: its user and client key, host keys
// looked up in and recorded to known_hosts only, the defaults filled in.
inline std::unique_ptr<sshutils::conf::Host> SshdBlock(const vdktest::SshdServer& sshd,
                                                       const std::filesystem::path& known_hosts) {
  auto h = std::make_unique<sshutils::conf::Host>();
  h->User = sshd.User();
  h->HostName = "127.0.0.1";
  h->Port = sshd.Port();
  h->IdentityFile = sshutils::conf::StringList{sshd.ClientKeyPath().string()};
  h->UserKnownHostsFile = sshutils::conf::StringList{known_hosts.string()};
  sshutils::conf::PopulateDefaults(*h);
  return h;
}

// The command's standard output, or what failed.
inline std::string RunOverSession(const ctx::Context& c, ssh::Client& client,
                                  const std::string& command) {
  auto ch = client.OpenChannel(c, ssh::kChannelSession);
  if (!ch) return "open: " + ch.error().Message();
  if (!(*ch)->SendRequest(c, "exec", true, ssh::StringPayload(command)).value_or(false)) {
    return "exec refused";
  }
  std::string out;
  uint8_t buf[1024];
  while (true) {
    auto n = (*ch)->Read(c, buf);
    if (!n || *n == 0) return out;
    out.append(reinterpret_cast<char*>(buf), *n);
  }
}

// Logs into memory for the test's scope.
class CapturedLog {
 public:
  CapturedLog() : old_(slog::Default()) { slog::SetDefault(slog::Logger(capture_)); }
  ~CapturedLog() { slog::SetDefault(old_); }
  size_t Count(std::string_view message) const {
    size_t n = 0;
    for (const auto& r : capture_->Records()) n += r.message == message;
    return n;
  }
  const slog::Record* Find(std::string_view message) const {
    records_ = capture_->Records();
    for (const auto& r : records_) {
      if (r.message == message) return &r;
    }
    return nullptr;
  }
  // The records with message, in order.
  std::vector<slog::Record> Named(std::string_view message) const {
    std::vector<slog::Record> out;
    for (const auto& r : capture_->Records()) {
      if (r.message == message) out.push_back(r);
    }
    return out;
  }
  bool WaitFor(std::string_view message) {
    return capture_->WaitFor(
        [&](const std::vector<slog::Record>& rs) {
          for (const auto& r : rs) {
            if (r.message == message) return true;
          }
          return false;
        },
        std::chrono::milliseconds(20000));
  }

 private:
  std::shared_ptr<slog::CaptureHandler> capture_ = std::make_shared<slog::CaptureHandler>();
  slog::Logger old_;
  mutable std::vector<slog::Record> records_;
};

inline std::string Attr(const slog::Record* r, std::string_view key) {
  const slog::Attr* a = r ? r->Find(key) : nullptr;
  return a ? a->value.String() : "<none>";
}

inline std::string Attr(const slog::Record& r, std::string_view key) { return Attr(&r, key); }

}  // namespace local::sshclient::testutil
