// The connection the bridge serves SSH on: the process's standard input
// (reads) and standard output (writes), closed together once, tied to the
// bridge's context by Run. Deadlines are refused: nothing in the bridge
// sets one, and pipes would not honour them.
//
// Read and Write may run on their threads while Close runs on another; a
// read blocked on standard input returns when that stream is closed.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "stream/stream.h"

namespace local::proxycommand {

// "proxycommand: bridge io: deadline not supported"
const errors::Error& ErrDeadlineNotSupported();

// A TCP address; the connection's are empty (no IP, port 0).
struct TCPAddr {
  std::string IP;
  int Port = 0;
  friend bool operator==(const TCPAddr&, const TCPAddr&) = default;
};

class FakeConn : public stream::ReadWriteCloser,
                 public stream::ReadDeadliner,
                 public stream::WriteDeadliner {
 public:
  // Takes ownership of both streams: only Close closes them.
  FakeConn(std::shared_ptr<stream::ReadCloser> in, std::shared_ptr<stream::WriteCloser> out);

  // Standard input's read and standard output's write, unchanged.
  stream::IOResult Read(std::span<char> buf) override;
  stream::IOResult Write(std::span<const char> buf) override;
  // Closes standard input, then standard output, once; a second call does
  // nothing and succeeds. Fails with both streams' failures combined
  // (standard input's first); the connection counts as closed either way.
  errors::Status Close() override;
  // Waits until c ends or Close is called, then closes. Returns at once
  // when the connection is closed already.
  void Run(const ctx::Context& c);

  TCPAddr LocalAddr() const { return {}; }
  TCPAddr RemoteAddr() const { return {}; }
  // Always fail with ErrDeadlineNotSupported.
  errors::Status SetReadDeadline(ctx::TimePoint t) override;
  errors::Status SetWriteDeadline(ctx::TimePoint t) override;
  errors::Status SetDeadline(ctx::TimePoint t);

 private:
  std::mutex close_mu_;
  bool closed_ = false;
  ctx::CancelFunc cancel_;
  std::shared_ptr<stream::WriteCloser> stdout_;
  std::shared_ptr<stream::ReadCloser> stdin_;
};

}  // namespace local::proxycommand
