#include "peercred/peercred.h"

#include <arpa/inet.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>

#include "errors/syserr.h"
#include "netaddr/netaddr.h"
#include "sysfd/sysfd.h"
#include "text/sprintf.h"
#include "text/strings.h"

namespace peercred {

namespace {

// A netlink answer to one exact lookup is one message; this is ample.
constexpr size_t kDiagAnswerCap = 8192;
// Bounds the wait for the kernel's answer.
constexpr int kDiagTimeoutSeconds = 2;
// The tables' lines are about 150 bytes (tcp) or 180 (tcp6).
constexpr size_t kProcLineCap = 512;
// A socket whose program has closed it belongs to no file any more (inode
// 0), and the kernel then gives uid 0 for it whoever opened it: root's uid,
// so a check that trusted it would let any user's closed connection through
// a listener run as root.
const errors::Error& ErrNoOwnerAnyMore() {
  static const errors::Error e =
      errors::New("the peer has closed its socket, so its owner is unknown");
  return e;
}

struct Ends {
  sockaddr_storage local{};
  sockaddr_storage peer{};
};

errors::Result<Ends> EndsOf(int fd) {
  Ends e;
  socklen_t len = sizeof e.local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&e.local), &len) != 0) {
    return errors::Fail(errors::SyscallErrno("getsockname", errno));
  }
  len = sizeof e.peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&e.peer), &len) != 0) {
    return errors::Fail(errors::SyscallErrno("getpeername", errno));
  }
  if (e.local.ss_family != e.peer.ss_family ||
      (e.local.ss_family != AF_INET && e.local.ss_family != AF_INET6)) {
    return errors::Fail(errors::New("not a TCP/IP connection"));
  }
  return e;
}

// Fills the lookup key with one end's address and port; the key's words
// are in network order, as on the wire.
void Put(const sockaddr_storage& ss, __be16* port, __be32 addr[4]) {
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    *port = in->sin_port;
    addr[0] = in->sin_addr.s_addr;
  } else {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
    *port = in6->sin6_port;
    std::memcpy(addr, &in6->sin6_addr, 16);
  }
}

// The "ADDR:PORT" form of the proc tables: the address's 32-bit words as
// the machine holds them, the port as a number.
std::string ProcHex(const sockaddr_storage& ss) {
  char buf[64];
  if (ss.ss_family == AF_INET) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(&ss);
    std::snprintf(buf, sizeof buf, "%08X:%04X", unsigned(in->sin_addr.s_addr),
                  unsigned(ntohs(in->sin_port)));
    return buf;
  }
  const auto* in6 = reinterpret_cast<const sockaddr_in6*>(&ss);
  uint32_t w[4];
  std::memcpy(w, &in6->sin6_addr, 16);
  std::snprintf(buf, sizeof buf, "%08X%08X%08X%08X:%04X", unsigned(w[0]), unsigned(w[1]),
                unsigned(w[2]), unsigned(w[3]), unsigned(ntohs(in6->sin6_port)));
  return buf;
}

std::string PeerText(int fd) { return netaddr::PeerOf(fd).String(); }

}  // namespace

namespace detail {

errors::Result<uid_t> PeerOwnerBySockDiag(int fd) {
  auto ends = EndsOf(fd);
  if (!ends) return errors::Fail(ends.error());
  sysfd::Fd nl(::socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
  if (!nl) return errors::Fail(errors::SyscallErrno("socket", errno));
  timeval tv{kDiagTimeoutSeconds, 0};
  (void)::setsockopt(nl.get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);

  struct {
    nlmsghdr nlh;
    inet_diag_req_v2 req;
  } msg{};
  msg.nlh.nlmsg_len = sizeof msg;
  msg.nlh.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  msg.nlh.nlmsg_flags = NLM_F_REQUEST;
  msg.nlh.nlmsg_seq = 1;
  msg.req.sdiag_family = uint8_t(ends->local.ss_family);
  msg.req.sdiag_protocol = IPPROTO_TCP;
  msg.req.idiag_states = ~0u;
  // The peer's socket: its own end is our peer, its far end is us.
  Put(ends->peer, &msg.req.id.idiag_sport, msg.req.id.idiag_src);
  Put(ends->local, &msg.req.id.idiag_dport, msg.req.id.idiag_dst);
  msg.req.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
  msg.req.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

  sockaddr_nl kernel{};
  kernel.nl_family = AF_NETLINK;
  if (::sendto(nl.get(), &msg, sizeof msg, 0, reinterpret_cast<sockaddr*>(&kernel), sizeof kernel) <
      0) {
    return errors::Fail(errors::SyscallErrno("sendto", errno));
  }
  alignas(nlmsghdr) char buf[kDiagAnswerCap];
  const ssize_t n = ::recv(nl.get(), buf, sizeof buf, 0);
  if (n < 0) return errors::Fail(errors::SyscallErrno("recv", errno));
  // The count stays signed: NLMSG_NEXT past a last message shorter than its
  // alignment takes it below zero, where NLMSG_OK ends the walk. NLMSG_OK
  // compares it with the header's unsigned length, which clang reports even
  // in a system header's macro.
  int len = int(n);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wsign-compare"
  for (auto* h = reinterpret_cast<nlmsghdr*>(buf); NLMSG_OK(h, len); h = NLMSG_NEXT(h, len)) {
#pragma GCC diagnostic pop
    if (h->nlmsg_type == NLMSG_ERROR) {
      if (h->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr))) break;
      const auto* err = static_cast<const nlmsgerr*>(NLMSG_DATA(h));
      return errors::Fail(errors::SyscallErrno("sock_diag", -err->error));
    }
    if (h->nlmsg_type == SOCK_DIAG_BY_FAMILY &&
        h->nlmsg_len >= NLMSG_LENGTH(sizeof(inet_diag_msg))) {
      const auto* m = static_cast<const inet_diag_msg*>(NLMSG_DATA(h));
      if (m->idiag_inode == 0) return errors::Fail(ErrNoOwnerAnyMore());
      return uid_t(m->idiag_uid);
    }
  }
  return errors::Fail(errors::New("sock_diag: no answer for the socket"));
}

errors::Result<uid_t> FindInProcNetTable(const std::filesystem::path& table,
                                         const std::string& local_hex,
                                         const std::string& remote_hex) {
  std::unique_ptr<FILE, int (*)(FILE*)> f(std::fopen(table.c_str(), "re"), &std::fclose);
  if (!f) return errors::Fail(errors::SyscallErrno("open " + table.string(), errno));
  char line[kProcLineCap];
  while (std::fgets(line, sizeof line, f.get()) != nullptr) {
    std::istringstream in(line);
    std::string sl, local, remote, st, queues, timer, retransmits, uid, timeout, inode;
    if (!(in >> sl >> local >> remote >> st >> queues >> timer >> retransmits >> uid >> timeout >>
          inode)) {
      continue;
    }
    if (local != local_hex || remote != remote_hex) continue;
    auto v = text::ParseDecimal(uid, 0, int64_t(UINT32_MAX));
    if (!v) {
      return errors::Fail(errors::New("bad uid " + uid + " in " + table.string()));
    }
    auto ino = text::ParseDecimal(inode, 0, INT64_MAX);
    if (!ino) {
      return errors::Fail(errors::New("bad inode " + inode + " in " + table.string()));
    }
    if (*ino == 0) return errors::Fail(ErrNoOwnerAnyMore());
    return uid_t(*v);
  }
  return errors::Fail(errors::New("no such socket in " + table.string()));
}

errors::Result<uid_t> PeerOwnerByProcNet(int fd, const std::filesystem::path& tcp,
                                         const std::filesystem::path& tcp6) {
  auto ends = EndsOf(fd);
  if (!ends) return errors::Fail(ends.error());
  return FindInProcNetTable(ends->local.ss_family == AF_INET ? tcp : tcp6, ProcHex(ends->peer),
                            ProcHex(ends->local));
}

errors::Result<uid_t> PeerOwnerFrom(int fd, const std::filesystem::path& tcp,
                                    const std::filesystem::path& tcp6) {
  sockaddr_storage own{};
  socklen_t len = sizeof own;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&own), &len) == 0 && own.ss_family == AF_UNIX) {
    ucred peer{};
    socklen_t plen = sizeof peer;
    if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &peer, &plen) != 0) {
      return errors::Fail(errors::Errorf("cannot find the owner of the connection from %s: %w",
                                         PeerText(fd), errors::SyscallErrno("getsockopt", errno)));
    }
    return uid_t(peer.uid);
  }
  auto by_diag = PeerOwnerBySockDiag(fd);
  if (by_diag) return by_diag;
  // The kernel has answered for the socket itself; the tables, read whole,
  // could only say the same, and slowly enough for a peer that closes at
  // once to hold up the listener.
  if (errors::Is(by_diag.error(), ErrNoOwnerAnyMore())) {
    return errors::Fail(errors::Errorf("cannot find the owner of the connection from %s: %w",
                                       PeerText(fd), by_diag.error()));
  }
  auto by_proc = PeerOwnerByProcNet(fd, tcp, tcp6);
  if (by_proc) return by_proc;
  return errors::Fail(errors::Errorf("cannot find the owner of the connection from %s: %w; %w",
                                     PeerText(fd), by_diag.error(), by_proc.error()));
}

}  // namespace detail

errors::Result<uid_t> PeerOwner(int fd) {
  return detail::PeerOwnerFrom(fd, "/proc/net/tcp", "/proc/net/tcp6");
}

std::string OtherUser::Error() const {
  return text::Sprintf("refused a connection from %s of uid %d: only uid %d may connect", Addr,
                       int64_t(Peer), int64_t(Self));
}

errors::Status CheckSameUser(int fd) {
  auto owner = PeerOwner(fd);
  if (!owner) return errors::Fail(owner.error());
  const uid_t self = ::geteuid();
  if (*owner != self) return errors::Fail(errors::Make(OtherUser{*owner, self, PeerText(fd)}));
  return {};
}

}  // namespace peercred
