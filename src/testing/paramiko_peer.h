// For tests: an SSH peer independent of ours, on Debian's python3-paramiko
// (a PythonPeer running src/testing/paramiko_peer.py), for behaviour that is
// legal but that neither OpenSSH nor our own code produces: a key exchange
// list of the test's choice and a guessed key exchange packet after the
// KEXINIT, or a server that hangs up soon after closing its one channel. As
// a server it takes one connection and password (or public-key) logins; as
// a client it connects, exchanges keys and sends one global request
// ("ping@vdk.test", want-reply) before it exits.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "process/process.h"
#include "testing/python_peer.h"

namespace vdktest {

struct ParamikoPeerOptions {
  // Key exchanges offered, in order; empty: paramiko's own list.
  std::vector<std::string> kex{};
  // The KEXINIT announces a guessed packet and one follows it: an ECDH init
  // on P-256 from a client, a reply that cannot be read from a server.
  bool guess = false;
  // Server: the host key file (OpenSSH or PEM form) and the one login.
  std::filesystem::path host_key{};
  std::string user{};
  std::string password{};
  // Server: also public-key logins with the key of this OpenSSH public key
  // file.
  std::filesystem::path client_key{};
  // Server: takes one channel, a session (on its "exec") or a
  // "direct-tcpip", and sends this many bytes on it (byte i is i % 256),
  // then exit-status 0 (a session), EOF and CLOSE, and closes TCP
  // hangup_after later without waiting for the client's CLOSE.
  std::optional<int64_t> output_bytes{};
  std::chrono::milliseconds hangup_after{0};
  // Client: the port on 127.0.0.1 to connect to.
  int port = 0;
};

class ParamikoPeer {
 public:
  static bool Available() { return PythonPeer::Available("paramiko"); }

  // Starts a server (listening once Port is known) or a client (connecting
  // to options.port). Files go to dir, which must outlive the peer.
  static ParamikoPeer Server(const std::filesystem::path& dir, const ParamikoPeerOptions& opts);
  static ParamikoPeer Client(const std::filesystem::path& dir, const ParamikoPeerOptions& opts);

  ParamikoPeer(ParamikoPeer&&) = default;

  int Port() const { return peer_->Port(); }
  // Waits for the script to end (a client ends after its request; a server
  // when its connection does) and returns its output; fails as
  // PythonPeer::Wait does.
  errors::Result<process::Output> Wait() { return peer_->Wait(); }
  // The script's events, oldest first: {"event": "done", "kex": class name
  // of the exchange, "reply": whether the request was granted} from a
  // client, {"event": "kex", ...} from a server (then {"event": "exec",
  // "command": text} and {"event": "closed", "kind": channel type, "sent":
  // bytes} when it sends output), {"event": "error", "error": text} from
  // either.
  std::vector<nlohmann::json> Events() const { return PythonPeer::LogLines(log_); }

 private:
  ParamikoPeer(const std::filesystem::path& dir, const std::string& mode,
               const ParamikoPeerOptions& opts);
  std::filesystem::path log_;
  std::unique_ptr<PythonPeer> peer_;
};

}  // namespace vdktest
