// The commands of rdpkit, the test harness that drives the RDP proxy and the
// broker transport client from outside a test binary, so separate processes
// (a viewer, a broker of another implementation) can meet them. Each command
// takes its arguments after its name, writes its result on stdout and its
// log on stderr, and returns the process's exit code.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "errors/errors.h"
#include "local/clientproxy/transport_client.h"

namespace rdpkit {

using Args = std::vector<std::string>;

// The broker options the commands share: --dest H:P, --ca F (repeatable,
// in order), --cert F, --key F, --password-login, and with accept_wait
// allowed --accept-wait D ("500ms", "2s", "1m").
struct BrokerFlags {
  std::string dest;
  std::vector<std::string> ca_files;
  std::string cert_file;
  std::string key_file;
  bool password_login = false;
  std::chrono::milliseconds accept_wait = std::chrono::seconds(30);
};

// Reads the flags from args[*i] on; false with the reason in err for an
// unknown or incomplete flag or a missing --dest, --cert or --key.
bool ParseBrokerFlags(const Args& args, BrokerFlags* flags, std::string* err,
                      bool allow_accept_wait);
// The transport client the flags describe (files read, key pair parsed).
errors::Result<std::shared_ptr<local::clientproxy::TransportClient>> NewClient(
    const BrokerFlags& flags);

// "500ms", "2s", "1m": a whole number and a unit; false for anything else.
bool ParseWait(const std::string& text, std::chrono::milliseconds* out);

// Writes "rdpkit: <msg>" on stderr and returns 1.
int Fail(const std::string& msg);

// broker OPTIONS: CreateSession then GetRemoteServerCert; prints
// "session=<id> domain=<d> password-sha256=<hex> fingerprint=<hex>" (the
// digest empty when the broker gave no password).
int Broker(const Args& args);
// relay OPTIONS [--accept-wait D]: opens the loopback listener, creates the
// session, prints "listening 127.0.0.1:PORT" and serves one connection
// through the broker; exits 0, or 1 with the error.
int Relay(const Args& args);
// echo-broker --cert F --key F: the test broker (testing/fake_broker.h)
// with this chain (leaf first) and key, PEM files, echoing TransportRDP
// frames without keeping them; prints "listening 127.0.0.1:PORT" and serves
// until SIGTERM or SIGINT, then exits 0; 1 with the error.
int EchoBroker(const Args& args);
// view OPTIONS: the viewer set-up of an RDP launch over a broker of its own
// in this process (see view_command.cpp); the password on stdin. Prints
// "listening 127.0.0.1:PORT"; exits with the viewer's exit status when that
// is the error, else 0, or 1 with the error.
int View(const Args& args);

}  // namespace rdpkit
