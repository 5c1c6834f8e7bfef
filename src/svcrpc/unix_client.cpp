// The Unix-socket client: connects on the first send, writes one record per
// send, reads one part per receive. Every wait also watches the caller's
// context, so a peer that accepts and never answers holds a caller only as
// long as its context allows.
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>

#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "slog/slog.h"
#include "svcrpc/svcrpc.h"
#include "sysfd/sysfd.h"

namespace svcrpc {

namespace {

// How often a connect refused for a full backlog is tried again.
constexpr int kBacklogRetryMs = 10;

// Waits until fd is ready for events; fails with the context's end, naming
// the operation and the socket.
errors::Status WaitReady(const ctx::Context& c, int fd, short events, std::string_view what,
                         const std::string& path) {
  auto done = c.DoneFd();
  if (!done) return errors::Fail(done.error());
  while (true) {
    if (c.Done()) return errors::Fail(errors::Errorf("%s %s: %w", what, path, c.Err()));
    pollfd fds[2] = {{fd, events, 0}, {*done, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return errors::Fail(errors::SyscallErrno("poll", errno));
    }
    if (fds[0].revents != 0) return {};
  }
}

// The connection seen through the context of one call.
class FdIO final : public ByteReader, public stream::Writer {
 public:
  FdIO(const ctx::Context& c, int fd, const std::string& path) : c_(c), fd_(fd), path_(path) {}

  stream::IOResult Read(std::span<char> buf) override {
    if (buf.empty()) return {};
    while (true) {
      if (auto st = WaitReady(c_, fd_, POLLIN, "read unix", path_); !st) return {0, st.error()};
      const ssize_t n = ::read(fd_, buf.data(), buf.size());
      if (n > 0) return {static_cast<size_t>(n), {}};
      if (n == 0) return {0, stream::ErrEOF()};
      if (errno == EINTR || errno == EAGAIN) continue;
      return {0, errors::Errorf("read unix %s: %w", path_, errors::FromErrno(errno))};
    }
  }

  errors::Result<char> ReadByte() override {
    char b = 0;
    auto res = Read(std::span<char>(&b, 1));
    if (!res.err.IsNil()) return errors::Fail(res.err);
    return b;
  }

  stream::IOResult Write(std::span<const char> buf) override {
    size_t done = 0;
    while (done < buf.size()) {
      if (auto st = WaitReady(c_, fd_, POLLOUT, "write unix", path_); !st) {
        return {done, st.error()};
      }
      const ssize_t n = ::send(fd_, buf.data() + done, buf.size() - done, MSG_NOSIGNAL);
      if (n >= 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (errno == EINTR || errno == EAGAIN) continue;
      return {done, errors::Errorf("write unix %s: %w", path_, errors::FromErrno(errno))};
    }
    return {done, {}};
  }

 private:
  const ctx::Context& c_;
  const int fd_;
  const std::string& path_;
};

class unixClient final : public Client {
 public:
  explicit unixClient(std::string path) : sktPath_(std::move(path)) {}

  errors::Status Close() override {
    std::unique_lock lock(mtx_);
    if (const int rc = conn_.Close(); rc != 0) {
      return errors::Fail(errors::Errorf("close unix %s: %w", sktPath_, errors::FromErrno(rc)));
    }
    return {};
  }

  errors::Status Connect(const ctx::Context& c) override {
    {
      std::shared_lock lock(mtx_);
      if (conn_) return {};
    }
    std::unique_lock lock(mtx_);
    if (conn_) return {};
    auto fd = Dial(c);
    if (!fd) {
      slog::Default().Error("error connecting.", logfields::Error(fd.error()));
      return errors::Fail(fd.error());
    }
    conn_ = std::move(*fd);
    return {};
  }

  errors::Status RecvMsg(const ctx::Context& c, google::protobuf::MessageLite& msg) override {
    std::unique_lock lock(mtx_);
    errors::Status st = errors::Fail(ErrClosedConnection());
    if (conn_) {
      FdIO io(c, conn_.get(), sktPath_);
      st = Read(msg, io);
    }
    // Every failure, the peer's end of the stream included: the caller
    // learns of it from the result, the log tells whoever reads it later.
    if (!st) slog::Default().Error("Unable to receive message", logfields::Error(st.error()));
    return st;
  }

  errors::Status SendMsg(const ctx::Context& c, uint64_t type_id,
                         const google::protobuf::MessageLite& msg) override {
    bool connected = false;
    {
      std::shared_lock lock(mtx_);
      connected = static_cast<bool>(conn_);
    }
    if (!connected) {
      if (auto st = Connect(c); !st) return st;
    }
    // An encoding failure never reaches the connection.
    auto record = detail::Record(type_id, msg);
    if (!record) {
      slog::Default().Error("Error sending message", logfields::Error(record.error()));
      return errors::Fail(record.error());
    }
    std::unique_lock lock(mtx_);
    stream::IOResult res{0, ErrClosedConnection()};  // closed by another thread meanwhile
    if (conn_) {
      FdIO io(c, conn_.get(), sktPath_);
      res = io.Write(*record);
      // Nothing went out: start afresh on the next send.
      if (!res.err.IsNil() && res.n == 0) conn_.Reset();
    }
    if (!res.err.IsNil()) {
      slog::Default().Error("Error sending message", logfields::Error(res.err));
      return errors::Fail(res.err);
    }
    return {};
  }

 private:
  errors::Result<sysfd::Fd> Dial(const ctx::Context& c) const {
    auto fail = [this](int code) {
      return errors::Fail(
          errors::Errorf("dial unix %s: %w", sktPath_, errors::SyscallErrno("connect", code)));
    };
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    if (sktPath_.empty() || sktPath_.size() >= sizeof(addr.sun_path)) return fail(EINVAL);
    std::memcpy(addr.sun_path, sktPath_.data(), sktPath_.size());
    sysfd::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
    if (!fd) {
      return errors::Fail(
          errors::Errorf("dial unix %s: %w", sktPath_, errors::SyscallErrno("socket", errno)));
    }
    while (true) {
      if (c.Done()) {
        return errors::Fail(errors::Errorf("dial unix %s: %w", sktPath_, c.Err()));
      }
      if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof(addr)) == 0) {
        return fd;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return fail(errno);
      // The listener's backlog is full: it may yet accept.
      auto done = c.DoneFd();
      if (!done) return errors::Fail(done.error());
      pollfd p{*done, POLLIN, 0};
      (void)::poll(&p, 1, kBacklogRetryMs);
    }
  }

  const std::string sktPath_;
  std::shared_mutex mtx_;
  sysfd::Fd conn_;
};

}  // namespace

std::string sockpath(std::string_view dir, std::string_view name) {
  std::string d(dir.empty() ? kDefaultDir : dir);
  return d + "/" + std::string(name) + ".sock";
}

std::unique_ptr<Client> NewClient(std::string_view dir, std::string_view name) {
  return std::make_unique<unixClient>(sockpath(dir, name));
}

}  // namespace svcrpc
