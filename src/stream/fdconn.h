// FdConn: a stream over file descriptors, a connected socket (one
// descriptor for both directions) or a pair of pipe ends (one to read, one
// to write). It owns them. Close from any thread wakes a blocked Read or
// Write, which then fails with ErrClosed(); the descriptors are released
// once no call is using them, so a number is never reused under a running
// call. Writes never raise SIGPIPE: a write to a peer that has gone fails
// with "broken pipe". One reader and one writer may run at once.
//
// A Write hands the system as much of its buffer as the descriptor takes
// at once and waits only when it takes nothing more. Descriptors whose open
// file description is shared with other processes (standard input and
// output) are never switched to non-blocking mode, which would change the
// others' reads and writes too: a pipe gets a description of its own, opened
// again through /proc, and where that is not possible it is waited on before
// each read and written at most PIPE_BUF bytes at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>

#include "stream/stream.h"
#include "sysfd/sysfd.h"

namespace stream {

class FdConn : public ReadWriteCloser, public WriteHalfCloser, public TryWriter {
 public:
  // Takes ownership of a connected stream socket (closed also on failure).
  static errors::Result<std::shared_ptr<FdConn>> FromSocket(int fd);
  // Takes ownership of a pipe's read end and another pipe's write end
  // (closed also on failure).
  static errors::Result<std::shared_ptr<FdConn>> FromPipes(int read_fd, int write_fd);

  FdConn(const FdConn&) = delete;
  FdConn& operator=(const FdConn&) = delete;
  ~FdConn() override;

  // Fails with ErrEOF() at the end of the stream, ErrClosed() after Close,
  // or "read: <system error>".
  IOResult Read(std::span<char> buf) override;
  // Fails with ErrClosed() after Close, "write: broken pipe" after
  // CloseWrite or when the peer has gone, or "write: <system error>".
  IOResult Write(std::span<const char> buf) override;
  // Writes what the descriptor takes at once, possibly nothing (always
  // nothing for a shared blocking pipe, which any write could block); the
  // errors are Write's. Counts as the one writer.
  IOResult TryWrite(std::span<const char> buf) override;
  errors::Status Close() override;
  // The peer reads the end of the stream; reading here goes on. For a
  // socket this shuts its sending side down; for pipes it closes the write
  // end. Fails with ErrClosed() after Close.
  errors::Status CloseWrite() override;

  // Runs fn with the socket (or the pipe end read from) while it is held
  // open, for socket options and queries about the connection; fn must not
  // close it. Fails with ErrClosed() after Close, else with fn's result.
  errors::Status WithFd(const std::function<errors::Status(int fd)>& fn);

 private:
  // How a descriptor is read or written.
  enum class Mode : uint8_t {
    kSocket,       // calls that never block (MSG_DONTWAIT), poll when they would
    kNonBlocking,  // a description of our own in non-blocking mode: the same
    kPolled,       // a shared blocking description: poll first, then what poll promises
    kFile,         // a regular file: never waits
  };
  FdConn(sysfd::Fd fd, Mode read_mode, sysfd::Fd pipe_write, Mode write_mode, bool socket,
         sysfd::Fd wake);
  int WriteFd() const { return socket_ ? fd_.get() : pipe_write_.get(); }
  // The descriptor to keep for fd (which it may replace) and how to use it.
  static Mode Prepare(sysfd::Fd& fd, bool for_write);
  // Write, or TryWrite when wait is false.
  IOResult WriteSome(std::span<const char> buf, bool wait);
  // Registers a call; false once closed.
  bool Enter();
  void Leave();
  // Waits until fd is ready for events or the stream is closed; false
  // when closed.
  bool WaitReady(int fd, short events);
  void CloseWriteFdLocked();

  sysfd::Fd fd_;          // the socket, or the pipe end read from
  const Mode read_mode_;
  sysfd::Fd pipe_write_;  // the pipe end written to; empty for a socket
  const Mode write_mode_;
  const bool socket_;
  sysfd::Fd wake_;  // an eventfd, readable once Close began
  std::atomic<bool> closing_{false};  // Close began: a Write under way stops

  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
  bool write_closed_ = false;
  bool writing_ = false;  // a Write runs; a pipe's write end waits for it
};

}  // namespace stream
