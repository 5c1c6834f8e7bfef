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
  // Server, with output_bytes: standard error sent after the output, the
  // exit status sent (a session), and a hang-up that shuts TCP's sending
  // half right after the CLOSE and reads on until the client goes.
  std::string stderr_text{};
  int exit_status = 0;
  bool shutdown_write = false;
  // Server and flood client: on a session's "exec", this many global
  // requests and as many requests on the session, all wanting a reply,
  // while the other side's are answered; then {"event": "flood",
  // "global_in_order", "channel_in_order": whether every reply came as
  // sent, "global_replies", "channel_replies", "answered_global",
  // "answered_channel": counts, "seconds"}.
  int flood = 0;
  // Server: takes unread_flood_sessions sessions and, once every one's
  // "exec" is answered, logs {"event": "unread_flood_start"}, reads nothing
  // more and sends requests for unread_flood_seconds (see
  // paramiko_peer.py): kind "hostkeys", "global" or "channel" (on the
  // sessions in turn), each carrying payload bytes.
  std::string unread_flood{};
  bool unread_flood_want_reply = true;
  double unread_flood_seconds = 0;
  int unread_flood_payload = 0;
  int unread_flood_sessions = 1;
  // Server: takes every session until the client goes; on the "exec" of
  // a number N it writes "ran N\n", sends its EOF, exit-status N this long
  // after it and only then its CLOSE (a client's CLOSE that came first is
  // answered after the status). Each session logs {"event": "late_status",
  // "status": N, "close_first": bool}. An "exec" of "open N" first opens N
  // "forwarded-tcpip" channels to the client, one after another, for a port
  // nobody asked to have forwarded, and writes "refused R\n" (R: how many
  // were refused). An "exec" of "drop" ends the connection at once, without
  // status or CLOSE, and logs {"event": "drop"}.
  std::optional<std::chrono::milliseconds> late_status{};
  // Server, with late_status: after each session's CLOSE it sends on that
  // channel what after_close names, after_close_delay: "request" (a
  // request that wants a reply) or "data", and logs {"event":
  // "after_close", "kind", "status"}. A session whose command is "wait"
  // writes "alive\n" and ends with status 0 only once such a message has
  // gone on another session.
  std::string after_close{};
  std::chrono::milliseconds after_close_delay{0};
  // Server, with late_status: the first session of a number sends a
  // message the protocol does not allow there, of this kind (see
  // paramiko_peer.py): "data_after_eof", "stderr_after_eof",
  // "channel_success", "request_success", "malformed" or "past_window", and
  // logs {"event": "stray", "kind", "status"}; a "wait" session ends once
  // it has gone.
  std::string stray{};
  // Server, with late_status: each session open after the first logs
  // {"event": "open_held"} and is confirmed only once this file exists.
  std::filesystem::path hold_opens{};
  // Server, with late_status: each session open after the first is refused.
  bool refuse_later_opens = false;
  // Server, with late_status: every session open is refused, the first too.
  bool refuse_opens = false;
  // Server, with late_status: the session opens after the first, this
  // many of them, are neither confirmed nor refused ({"event":
  // "open_silent"} each), the connection going on meanwhile; once the file
  // answer_silent exists (when set) each is confirmed after all ({"event":
  // "silent_confirmed"}), the client's CLOSE of one answered ({"event":
  // "silent_closed"}) and anything else on one logged ({"event":
  // "silent_message", "type": number}).
  int silent_opens = 0;
  std::filesystem::path answer_silent{};
  // Flood and EOF clients: reached through this ProxyCommand, logged in as
  // user with this private key.
  std::string proxy_command{};
  std::filesystem::path key{};
  // EOF client: runs command, sends this many requests on the session
  // (want-reply), then EOF.
  std::string command{};
  int requests = 0;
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
  // A client that floods its server through opts.proxy_command.
  static ParamikoPeer FloodClient(const std::filesystem::path& dir,
                                  const ParamikoPeerOptions& opts);
  // A client that sends opts.requests requests and then EOF on a session
  // through opts.proxy_command, counting the replies had before the close.
  static ParamikoPeer EOFAfterRequestsClient(const std::filesystem::path& dir,
                                             const ParamikoPeerOptions& opts);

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
