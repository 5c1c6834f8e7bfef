// SshdServer: a real OpenSSH sshd on 127.0.0.1 for tests of code that speaks
// SSH, with everything it needs made fresh in a temporary directory: an
// ed25519 host key, a client key pair that it accepts for the current user,
// a known_hosts file that names its host key, and its configuration
// (public-key login only, no PAM). Sessions run with a HOME of the server's
// own (SessionHome()) and without ~/.ssh/rc. sshd's log goes to a file the
// test can read (Log()), which failure messages quote.
//
// Use: construct (keys and files are made), optionally add keys to
// AuthorizedKeysFile(), then Start(). Destruction stops sshd: it ends with
// everything it started, its connections' and sessions' processes (each
// in a session of its own) and whatever a session left running (see
// process_mark.h), and is reaped. Used from the test's thread; a thread of
// the object waits on sshd while it runs.
//
// Run as root, sshd needs its privilege separation directory /run/sshd;
// Start() creates it (0755, root) when missing.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "process/process.h"
#include "testing/process_mark.h"
#include "testing/temp_dir.h"

namespace vdktest {

class SshdServer {
 public:
  struct Options {
    // Extra sshd_config lines, written before the defaults so that they win
    // (sshd keeps the first value it reads for most keywords). Not for Match
    // blocks, which would take in every default line after them.
    std::vector<std::string> extra_config;
    // When not empty, sshd runs in a mount namespace of its own (unshare
    // -m) with a fresh tmpfs on /run holding these directories (mode 0700,
    // parents 0755) and its privilege separation directory, so sessions
    // see a /run of the test's making and the machine's stays untouched.
    std::vector<std::string> private_run_dirs = {};
    // When set, the test user logs in with this password too: "password"
    // and "keyboard-interactive" (through PAM) are enabled and sshd reads
    // every shadow entry as this password through a preloaded shim; the
    // machine's accounts are neither read nor changed.
    std::optional<std::string> account_password = std::nullopt;
    // When not 0, the port tried first (tests of the start itself); later
    // attempts take free ones.
    int first_port = 0;
  };

  // The sshd binary tests run.
  static constexpr char kSshdPath[] = "/usr/sbin/sshd";
  // Whether kSshdPath exists and is executable; tests skip when it is not.
  static bool Available();

  SshdServer() : SshdServer(Options{}) {}
  // Makes the keys and files. Failures (ssh-keygen missing or failing) are
  // recorded on the test; Start() then fails too.
  explicit SshdServer(Options options);
  ~SshdServer();

  SshdServer(const SshdServer&) = delete;
  SshdServer& operator=(const SshdServer&) = delete;

  // Starts sshd on a free port of 127.0.0.1 and returns once it has said it
  // listens there and answers with an SSH banner; retries on another port
  // when the chosen one was taken in the meantime. On failure records a fatal test failure quoting
  // sshd's log (wrap in ASSERT_NO_FATAL_FAILURE) and Port() stays 0.
  void Start();
  // Stops sshd, with everything it started, and reaps it. Idempotent.
  void Stop();

  int Port() const { return port_; }
  // The listening sshd's process id (its sessions are its descendants); 0
  // when it is not running.
  pid_t Pid() const { return pid_; }
  // The login name sshd accepts: the user this test runs as.
  const std::string& User() const { return user_; }

  // The client's private key (no passphrase); the public key is beside it
  // with ".pub".
  std::filesystem::path ClientKeyPath() const { return dir_.Path() / "client_ed25519"; }
  // The file sshd reads authorized keys from; holds the client's key.
  std::filesystem::path AuthorizedKeysPath() const { return dir_.Path() / "authorized_keys"; }
  // A known_hosts file with one line for "[127.0.0.1]:PORT"; written by
  // Start().
  std::filesystem::path KnownHostsPath() const { return dir_.Path() / "known_hosts"; }
  // The HOME of the server's sessions: an empty directory of its own, so
  // their shells read none of the user's start-up files (~/.bashrc and the
  // like, which could stall a session or change what it sees).
  std::filesystem::path SessionHome() const { return dir_.Path() / "home"; }
  // The host's public key line ("ssh-ed25519 AAAA... comment").
  const std::string& HostPublicKey() const { return host_public_key_; }
  // Everything sshd has logged so far.
  std::string Log() const;

  // Options for the real ssh client to log in to this server with the
  // client key, trusting only KnownHostsPath() and never prompting; append
  // the remote command. Valid after Start().
  std::vector<std::string> ClientArgs() const;

 private:
  std::filesystem::path ConfigPath() const { return dir_.Path() / "sshd_config"; }
  std::filesystem::path LogPath() const { return dir_.Path() / "sshd.log"; }
  void WriteConfig(int port) const;
  // One attempt on one port. Returns "" once sshd serves there; "retry" when
  // the port was taken; otherwise what went wrong.
  std::string TryStart(int port);

  Options options_;
  TempDir dir_;
  std::string user_;
  std::string host_public_key_;
  bool prepared_ = false;
  ProcessMark mark_;  // in sshd's and its sessions' environments; sshd a root

  // The running sshd: its context's cancel stops it, and waiter_ waits on it.
  std::optional<ctx::CancelFunc> cancel_;
  std::thread waiter_;
  std::atomic<bool> exited_{false};
  int port_ = 0;
  pid_t pid_ = 0;
};

namespace detail {
// Shared with the other SSH server launchers of the tests.
// The login name of the effective user; "" without a passwd entry.
std::string CurrentUser();
// Makes an unencrypted ed25519 key pair at path and path.pub with
// ssh-keygen. Returns error text, "" on success.
std::string Keygen(const std::filesystem::path& path, std::string_view comment);
// s without its trailing line ends.
std::string TrimNewline(std::string s);
// True when something on 127.0.0.1:port greets with an SSH-2.0 banner.
bool AnswersWithSshBanner(int port);
}  // namespace detail

}  // namespace vdktest
