#include "testing/framed_agent.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

namespace vdktest {

namespace {

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

// A part bigger than this is not read: the agent only takes small requests.
constexpr uint64_t kMaxPart = 1 << 20;

}  // namespace

std::string FramedAgent::Record(uint64_t type_id, const std::string& body) {
  const std::string header = type_id == 0 ? "" : "\x08" + Varint(type_id);
  return Varint(header.size()) + header + Varint(body.size()) + body;
}

FramedAgent::FramedAgent(const std::filesystem::path& dir, const std::string& name)
    : path_((dir / (name + ".sock")).string()) {
  listen_ = sysfd::Fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  stop_ = sysfd::Fd(::eventfd(0, EFD_CLOEXEC));
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (!listen_ || !stop_ || path_.size() >= sizeof(addr.sun_path)) {
    ADD_FAILURE() << "FramedAgent: cannot listen on " << path_;
    return;
  }
  std::memcpy(addr.sun_path, path_.data(), path_.size());
  if (::bind(listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 ||
      ::listen(listen_.get(), 8) != 0) {
    ADD_FAILURE() << "FramedAgent: bind/listen " << path_ << ": " << std::strerror(errno);
    return;
  }
  thread_ = std::thread([this] { Serve(); });
}

FramedAgent::~FramedAgent() {
  if (stop_) {
    const uint64_t one = 1;
    (void)!::write(stop_.get(), &one, sizeof(one));
  }
  if (thread_.joinable()) thread_.join();
}

void FramedAgent::Answer(std::optional<std::string> bytes) {
  std::lock_guard lock(mu_);
  answer_ = std::move(bytes);
}

std::vector<std::pair<std::string, std::string>> FramedAgent::Received() const {
  std::lock_guard lock(mu_);
  return received_;
}

bool FramedAgent::ReadFull(int fd, char* p, size_t n) {
  while (n > 0) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t r = ::read(fd, p, n);
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

bool FramedAgent::ReadPart(int fd, std::string& out) {
  uint64_t len = 0;
  for (unsigned shift = 0;; shift += 7) {
    char b = 0;
    if (shift > 63 || !ReadFull(fd, &b, 1)) return false;
    len |= uint64_t{static_cast<uint8_t>(b) & 0x7fu} << shift;
    if ((static_cast<uint8_t>(b) & 0x80) == 0) break;
  }
  if (len > kMaxPart) return false;
  out.assign(len, '\0');
  return ReadFull(fd, out.data(), len);
}

void FramedAgent::Serve() {
  while (true) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {stop_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    sysfd::Fd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn) continue;
    ++connections_;
    std::string header, body;
    if (!ReadPart(conn.get(), header) || !ReadPart(conn.get(), body)) continue;
    std::optional<std::string> answer;
    {
      std::lock_guard lock(mu_);
      received_.emplace_back(header, body);
      answer = answer_;
    }
    if (answer) {
      // send, not write: a client that already left must not kill the test
      // with SIGPIPE.
      for (size_t done = 0; done < answer->size();) {
        const ssize_t n =
            ::send(conn.get(), answer->data() + done, answer->size() - done, MSG_NOSIGNAL);
        if (n <= 0) break;
        done += static_cast<size_t>(n);
      }
      continue;
    }
    // Silent: hold the connection until the peer leaves or the agent stops.
    char b = 0;
    while (ReadFull(conn.get(), &b, 1)) {
    }
  }
}

}  // namespace vdktest
