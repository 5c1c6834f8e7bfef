// A local Unix listener for the trust-forwarding server, serving only
// processes of its own user.
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "clienttrustforwarding/server/server.h"
#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "peercred/peercred.h"
#include "slog/slog.h"
#include "sysfd/sysfd.h"

namespace clienttrustforwarding::server {

namespace {

class OwnUserListener : public utils::ugrpc::Listener {
 public:
  OwnUserListener(sysfd::Fd fd, std::string path) : fd_(std::move(fd)), path_(std::move(path)) {
    std::tie(ctx_, cancel_) = ctx::WithCancel(ctx::Background());
  }
  ~OwnUserListener() override { Close(); }

  errors::Result<std::shared_ptr<ssh::Stream>> Accept(const ctx::Context& c) override {
    auto own = ctx_.DoneFd();
    auto theirs = c.DoneFd();
    if (!own) return errors::Fail(own.error());
    if (!theirs) return errors::Fail(theirs.error());
    for (;;) {
      if (ctx_.Done()) return errors::Fail(errors::New("accept: listener closed"));
      if (c.Done()) return errors::Fail(c.Err());
      pollfd p[3] = {{fd_.get(), POLLIN, 0}, {*own, POLLIN, 0}, {*theirs, POLLIN, 0}};
      if (::poll(p, 3, -1) < 0 && errno != EINTR)
        return errors::Fail(errors::SyscallErrno("poll", errno));
      if (p[0].revents == 0) continue;
      sysfd::Fd conn(::accept4(fd_.get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (!conn) {
        if (errno == EINTR || errno == EAGAIN || errno == ECONNABORTED) continue;
        return errors::Fail(errors::SyscallErrno("accept", errno));
      }
      if (auto st = peercred::CheckSameUser(conn.get()); !st) {
        slog::Default().Warn("refused a connection of another user", slog::String("socket", path_),
                             logfields::Error(st.error()));
        continue;
      }
      auto s = ssh::NewFdStream(conn.get(), conn.get(), true);
      if (!s) return errors::Fail(s.error());
      (void)conn.Release();
      return *s;
    }
  }

  void Close() override { cancel_(); }
  std::string Addr() const override { return path_; }

 private:
  sysfd::Fd fd_;
  std::string path_;
  ctx::Context ctx_;
  ctx::CancelFunc cancel_;
};

}  // namespace

errors::Result<std::unique_ptr<utils::ugrpc::Listener>> ListenUnix(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return errors::Fail(errors::Errorf("listen unix %q: the path is empty or too long", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  sysfd::Fd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  // Another user's connection made before the chmod is still refused by its
  // credentials.
  if (!fd || ::bind(fd.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd.get(), 64) != 0) {
    return errors::Fail(errors::Errorf("listen unix %s: %w", path, errors::FromErrno(errno)));
  }
  return std::unique_ptr<utils::ugrpc::Listener>(new OwnUserListener(std::move(fd), path));
}

}  // namespace clienttrustforwarding::server
