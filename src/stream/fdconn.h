// FdConn: a stream over file descriptors, a connected socket (one
// descriptor for both directions) or a pair of pipe ends (one to read, one
// to write). It owns them. Close from any thread wakes a blocked Read or
// Write, which then fails with ErrClosed(); the descriptors are released
// once no call is using them, so a number is never reused under a running
// call. Writes never raise SIGPIPE: a write to a peer that has gone fails
// with "broken pipe". One reader and one writer may run at once.
#pragma once

#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

#include "stream/stream.h"
#include "sysfd/sysfd.h"

namespace stream {

class FdConn : public ReadWriteCloser, public WriteHalfCloser {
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
  FdConn(sysfd::Fd fd, sysfd::Fd pipe_write, bool socket, sysfd::Fd wake);
  int WriteFd() const { return socket_ ? fd_.get() : pipe_write_.get(); }
  // Registers a call; false once closed.
  bool Enter();
  void Leave();
  // Waits until fd is ready for events or the stream is closed; false
  // when closed.
  bool WaitReady(int fd, short events);
  ssize_t WritePipe(const char* p, size_t n);
  void CloseWriteFdLocked();

  sysfd::Fd fd_;          // the socket, or the pipe end read from
  sysfd::Fd pipe_write_;  // the pipe end written to; empty for a socket
  const bool socket_;
  sysfd::Fd wake_;  // an eventfd, readable once Close began

  std::mutex mu_;
  std::condition_variable idle_;
  int active_ = 0;
  bool closed_ = false;
  bool write_closed_ = false;
  bool writing_ = false;  // a Write runs; a pipe's write end waits for it
};

}  // namespace stream
