// DropbearServer: a real dropbear SSH server on 127.0.0.1, a peer nobody
// here wrote, for tests of code that speaks SSH. Its host key (ed25519, in
// dropbear's own form) and a client key pair it accepts are made fresh in a
// temporary directory. dropbear reads authorized keys only from the login
// user's ~/.ssh, so it runs in a mount namespace of its own (unshare -m)
// where a home directory of the test's making is bound over the user's:
// the machine's home stays untouched. Public-key login only; its log goes
// to a file the test can read (Log()).
//
// Use: construct, Start(), and destruction stops it: it ends with
// everything it started, its connections (each in a session of its own)
// and whatever a session left running (see process_mark.h), and is
// reaped. Used from the test's thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "testing/process_mark.h"
#include "testing/temp_dir.h"

namespace vdktest {

class DropbearServer {
 public:
  struct Options {
    // Extra dropbear arguments, e.g. {"-K", "1"} for a keep-alive every
    // second.
    std::vector<std::string> extra_args;
  };

  static constexpr char kDropbearPath[] = "/usr/sbin/dropbear";
  static constexpr char kDropbearKeyPath[] = "/usr/bin/dropbearkey";
  // Whether dropbear, dropbearkey and unshare are there, and the test may
  // make mount namespaces (root); tests skip otherwise.
  static bool Available();

  DropbearServer() : DropbearServer(Options{}) {}
  // Makes the keys and the home. Failures are recorded on the test; Start()
  // then fails too.
  explicit DropbearServer(Options options);
  ~DropbearServer();
  DropbearServer(const DropbearServer&) = delete;
  DropbearServer& operator=(const DropbearServer&) = delete;

  // Starts dropbear on a free port and returns once it answers with an SSH
  // banner (another port is tried when the chosen one was taken). On
  // failure records a fatal test failure quoting the log; Port() stays 0.
  void Start();
  // Stops dropbear, with everything it started, and reaps it. Idempotent.
  void Stop();

  int Port() const { return port_; }
  // The login name: the user this test runs as.
  const std::string& User() const { return user_; }
  std::filesystem::path ClientKeyPath() const { return dir_.Path() / "client_ed25519"; }
  // The host's public key line ("ssh-ed25519 AAAA...").
  const std::string& HostPublicKey() const { return host_public_key_; }
  std::string Log() const;

 private:
  std::filesystem::path HostKeyPath() const { return dir_.Path() / "host_dropbear"; }
  std::filesystem::path LogPath() const { return dir_.Path() / "dropbear.log"; }
  std::filesystem::path Home() const { return dir_.Path() / "home"; }
  // One attempt on one port: "" once it serves there, "retry" when the port
  // was taken, otherwise what went wrong.
  std::string TryStart(int port);

  Options options_;
  TempDir dir_;
  std::string user_;
  std::string user_home_;  // the passwd home that Home() is bound over
  std::string host_public_key_;
  bool prepared_ = false;
  ProcessMark mark_;  // in dropbear's and its sessions' environments; dropbear a root

  std::optional<ctx::CancelFunc> cancel_;
  std::thread waiter_;
  std::atomic<bool> exited_{false};
  int port_ = 0;
};

}  // namespace vdktest
