// Byte streams that SSH runs over: a socket, a pair of pipes (a server on
// standard input and output), or a stream carried inside another protocol
// (an RPC stream, a channel of another SSH connection). The transport reads
// from one thread and writes from one thread at a time (it serialises its
// writers), so implementations must allow one Read concurrent with one Write,
// and Close from any thread at any time.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <span>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/wire.h"

namespace ssh {

// Read or Write on a stream that was closed by Close().
const errors::Error& ErrStreamClosed();  // "ssh: stream closed"

class Stream {
 public:
  virtual ~Stream() = default;
  // Reads at least one byte into buf, up to its size, waiting until data
  // comes. Returns 0 at the end of the stream (the peer closed it). Fails
  // with ErrStreamClosed after Close, with c's error when c ends first, or
  // with the system's error.
  virtual errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) = 0;
  // Writes all of data. Fails like Read; part of data may have been written.
  virtual errors::Status Write(const ctx::Context& c, ByteView data) = 0;
  // Ends the stream: blocked and later Reads and Writes fail with
  // ErrStreamClosed, and the peer sees the end of the stream. Idempotent;
  // safe from any thread.
  virtual void Close() = 0;
};

// A stream over file descriptors: one socket (read_fd == write_fd) or two
// pipe ends. The descriptors are switched to non-blocking mode (waits use
// poll, together with the context's descriptor). With own set, they are
// closed when the stream is destroyed (the write side already at Close).
// Fails when the descriptors are invalid or an event descriptor cannot be
// made.
errors::Result<std::shared_ptr<Stream>> NewFdStream(int read_fd, int write_fd, bool own);

}  // namespace ssh
