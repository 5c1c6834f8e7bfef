// Hop transports: the byte streams that the SSH handshake of a later hop of
// a chain runs over. The native transport is a "direct-tcpip" channel
// through the previous hop's connection; the netcat transport is "nc" run in
// a session on the previous hop; the local-command transport is a
// ProxyCommand run by the local "sh". The hop-chain dial picks one, calls
// Connect, and hands it to the handshake as its stream.
//
// Ownership: the native and netcat transports own the previous hop's
// connection and close it when they close, so closing the top of a chain
// closes every hop below it. The local-command transport owns its child.
//
// Threads: Read and Write may run at once with each other and with Close;
// Close may be called any number of times, from any thread, also at once
// (the netcat and local-command transports close themselves when their
// process ends). Connect is called once, before any of them.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/sshclient/addressed_stream.h"
#include "netaddr/netaddr.h"
#include "ssh/client.h"
#include "ssh/signer.h"
#include "ssh/stream.h"

namespace local::sshclient {

// The methods of ForwardPort, as the internal ProxyCommand names them.
inline constexpr char kMethodNative[] = "native";
inline constexpr char kMethodNC[] = "nc";
inline constexpr char kMethodNetcat[] = "netcat";

class PortForwarder : public ssh::Stream, public AddressedStream {
 public:
  // Opens the stream: the only operation that opens anything. Fails with
  // what failed, after a log record; what was opened is released then, the
  // previous hop's connection included.
  virtual errors::Status Connect(const ctx::Context& c) = 0;
  // The transports cannot bound their reads and writes by time: each
  // setter fails with the transport's own text.
  virtual errors::Status SetDeadline(ctx::TimePoint t) = 0;
  virtual errors::Status SetReadDeadline(ctx::TimePoint t) = 0;
  virtual errors::Status SetWriteDeadline(ctx::TimePoint t) = 0;
  // ssh::Stream's Read, Write and Close; Close never fails.
};

// A transport through client to host and port by method: "" or "native",
// "nc" or "netcat", compared exactly. Fails with "invalid port forward
// method: " and the method for anything else, before anything is opened.
errors::Result<std::shared_ptr<PortForwarder>> ForwardPort(std::shared_ptr<ssh::Client> client,
                                                           std::string host, uint32_t port,
                                                           std::string_view method);
// The native and netcat transports; nothing is opened yet.
std::shared_ptr<PortForwarder> ForwardPortNative(std::shared_ptr<ssh::Client> client,
                                                 std::string host, uint32_t port);
std::shared_ptr<PortForwarder> ForwardPortNetcat(std::shared_ptr<ssh::Client> client,
                                                 std::string host, uint32_t port);
// The local-command transport for a ProxyCommand text, run unchanged by
// "sh -c"; nothing is started yet.
std::shared_ptr<PortForwarder> LocalProxyCommand(std::string command);

// Texts of the refused deadlines.
inline constexpr char kNetcatDeadlineError[] = "sshclient: netcatChan: deadline not supported";
inline constexpr char kProxyCommandDeadlineError[] =
    "sshclient: proxycommand: deadline not supported";
inline constexpr char kChannelDeadlineError[] = "ssh: tcpChan: deadline not supported";

// The largest key file DefaultPubkeyAuthCallback reads.
inline constexpr size_t kMaxKeyFile = 1 << 20;

// The default public-key source: a signer for each of paths, in order, that
// is private to its owner (checkPermissions), readable, and an unencrypted
// private key; the others are skipped without a word. The two texts are not
// used. Never fails.
errors::Result<std::vector<std::shared_ptr<ssh::Signer>>> DefaultPubkeyAuthCallback(
    std::string_view first, std::string_view second, const std::vector<std::string>& paths);

namespace detail {
// Whether the file at path (links followed) can be looked at and has no
// group or other permission bit (077) set; false for a missing file.
bool checkPermissions(const std::string& path);
}  // namespace detail

}  // namespace local::sshclient
