#include "ssh/agent.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <list>
#include <mutex>
#include <thread>

#include "conc/group.h"
#include "errors/syserr.h"
#include "ssh/crypto.h"
#include "text/text.h"

namespace ssh {

VDK_DEFINE_SENTINEL(ErrAgentFailure, "ssh: agent refused the request")

namespace {

// The address of a Unix socket path; fails when the path is too long.
errors::Result<sockaddr_un> UnixAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= sizeof addr.sun_path)
    return errors::Fail(errors::Errorf("ssh: bad socket path %q", path));
  std::memcpy(addr.sun_path, path.data(), path.size());
  return addr;
}

errors::Error Refused() { return errors::New("ssh: not supported by this keyring"); }

// Reads exactly buf.size() bytes; false at a clean end before the first.
errors::Result<bool> ReadFull(const ctx::Context& c, Stream& s, std::span<uint8_t> buf) {
  size_t got = 0;
  while (got < buf.size()) {
    auto n = s.Read(c, buf.subspan(got));
    if (!n) return errors::Fail(n.error());
    if (*n == 0) {
      if (got == 0) return false;
      return errors::Fail(Malformed("agent message cut short"));
    }
    got += *n;
  }
  return true;
}

// One framed message; nullopt at the end of the stream.
errors::Result<std::optional<Bytes>> ReadMessage(const ctx::Context& c, Stream& s) {
  uint8_t len[4];
  auto more = ReadFull(c, s, len);
  if (!more) return errors::Fail(more.error());
  if (!*more) return std::nullopt;
  uint32_t n = uint32_t(len[0]) << 24 | uint32_t(len[1]) << 16 | uint32_t(len[2]) << 8 | len[3];
  if (n == 0 || n > kMaxAgentMessage)
    return errors::Fail(Malformed(text::Sprintf("agent message of %d bytes", n)));
  Bytes msg(n);
  auto full = ReadFull(c, s, msg);
  if (!full) return errors::Fail(full.error());
  if (!*full) return errors::Fail(Malformed("agent message cut short"));
  return msg;
}

// The framed copy is wiped after writing: messages may hold private keys
// and passphrases.
errors::Status WriteMessage(const ctx::Context& c, Stream& s, ByteView msg) {
  Writer w;
  w.String(msg);
  Bytes framed = std::move(w).Data();
  auto st = s.Write(c, framed);
  detail::Wipe(framed);
  return st;
}

// Signs through a keyring's Sign (an agent's, for an AgentClient).
class KeyringSigner : public Signer {
 public:
  KeyringSigner(Keyring* agent, PublicKey key) : agent_(agent), key_(std::move(key)) {}
  const PublicKey& Public() const override { return key_; }
  errors::Result<Signature> Sign(const ctx::Context& c, ByteView data,
                                 std::string_view algorithm) override {
    std::string alg =
        algorithm.empty() ? SignatureAlgorithmsFor(key_.Type()).front() : std::string(algorithm);
    if (KeyTypeForAlgorithm(alg) != key_.Type())
      return errors::Fail(
          errors::Errorf("ssh: algorithm %q does not suit a %s key", alg, key_.Type()));
    auto sig = agent_->Sign(c, key_, data, AgentFlagsFor(alg));
    if (!sig) return sig;
    if (sig->Format != UnderlyingAlgorithm(alg))
      return errors::Fail(errors::Errorf("ssh: the agent signed with %q, not %q", sig->Format,
                                         UnderlyingAlgorithm(alg)));
    return sig;
  }

 private:
  Keyring* agent_;
  PublicKey key_;
};

class SignerKeyring : public Keyring {
 public:
  explicit SignerKeyring(std::vector<std::pair<std::shared_ptr<Signer>, std::string>> keys)
      : keys_(std::move(keys)) {}

  errors::Result<std::vector<AgentKey>> List(const ctx::Context&) override {
    std::lock_guard lock(mu_);
    std::vector<AgentKey> out;
    for (const auto& [s, comment] : keys_) out.push_back({s->Public(), comment});
    return out;
  }
  errors::Result<Signature> Sign(const ctx::Context& c, const PublicKey& key, ByteView data,
                                 uint32_t flags) override {
    std::shared_ptr<Signer> signer;
    {
      std::lock_guard lock(mu_);
      for (const auto& [s, comment] : keys_)
        if (s->Public() == key) signer = s;
    }
    if (!signer) return errors::Fail(errors::New("ssh: no such key in the keyring"));
    return signer->Sign(c, data, AgentSignatureAlgorithm(key, flags));
  }
  errors::Result<std::vector<std::shared_ptr<Signer>>> Signers(const ctx::Context&) override {
    std::lock_guard lock(mu_);
    std::vector<std::shared_ptr<Signer>> out;
    for (const auto& e : keys_) out.push_back(e.first);
    return out;
  }
  errors::Status Add(const ctx::Context&, const AddedKey& key) override {
    if (key.Constrained())
      return errors::Fail(errors::New("ssh: this keyring cannot honour key constraints"));
    auto signer = NewSignerFromKey(key.PrivateKey.get());
    if (!signer) return errors::Fail(signer.error());
    if (!key.Certificate.Empty()) {
      signer = NewCertSigner(key.Certificate, *signer);
      if (!signer) return errors::Fail(signer.error());
    }
    std::lock_guard lock(mu_);
    keys_.emplace_back(*signer, key.Comment);
    return {};
  }
  errors::Status Remove(const ctx::Context&, const PublicKey& key) override {
    std::lock_guard lock(mu_);
    auto n = std::erase_if(keys_, [&](const auto& e) { return e.first->Public() == key; });
    if (n == 0) return errors::Fail(errors::New("ssh: no such key in the keyring"));
    return {};
  }
  errors::Status RemoveAll(const ctx::Context&) override {
    std::lock_guard lock(mu_);
    keys_.clear();
    return {};
  }

 private:
  std::mutex mu_;
  std::vector<std::pair<std::shared_ptr<Signer>, std::string>> keys_;
};

// The answer to one request.
Bytes Answer(const ctx::Context& c, Keyring& k, ByteView msg) {
  const Bytes failure{kAgentFailure};
  const Bytes success{kAgentSuccess};
  Reader r(msg);
  auto type = r.Byte();
  if (!type) return failure;
  switch (*type) {
    case kAgentRequestIdentities: {
      auto keys = k.List(c);
      if (!keys) return failure;
      Writer w(kAgentIdentitiesAnswer);
      w.Uint32(uint32_t(keys->size()));
      for (const auto& key : *keys) w.String(key.Key.Blob()).String(key.Comment);
      return std::move(w).Data();
    }
    case kAgentSignRequest: {
      auto blob = r.String();
      auto data = r.String();
      auto flags = r.Uint32();
      if (!blob || !data || !flags || !r.Finish("sign request")) return failure;
      auto key = ParsePublicKey(*blob);
      if (!key) return failure;
      auto sig = k.Sign(c, *key, *data, *flags);
      if (!sig) return failure;
      return std::move(Writer(kAgentSignResponse).String(sig->Marshal())).Data();
    }
    case kAgentRemoveIdentity: {
      auto blob = r.String();
      if (!blob) return failure;
      auto key = ParsePublicKey(*blob);
      return key && k.Remove(c, *key) ? success : failure;
    }
    case kAgentRemoveAllIdentities:
      return k.RemoveAll(c) ? success : failure;
    case kAgentAddIdentity:
    case kAgentAddIDConstrained: {
      auto key = ParseAddedKey(msg);
      return key && k.Add(c, *key) ? success : failure;
    }
    case kAgentLock:
    case kAgentUnlock: {
      auto pass = r.Text();
      if (!pass) return failure;
      auto s = *type == kAgentLock ? k.Lock(c, *pass) : k.Unlock(c, *pass);
      return s ? success : failure;
    }
    default:
      // Extensions are not served.
      return failure;
  }
}

}  // namespace

errors::Result<std::vector<std::shared_ptr<Signer>>> Keyring::Signers(const ctx::Context& c) {
  auto keys = List(c);
  if (!keys) return errors::Fail(keys.error());
  std::vector<std::shared_ptr<Signer>> out;
  for (auto& k : *keys) out.push_back(std::make_shared<KeyringSigner>(this, std::move(k.Key)));
  return out;
}
errors::Status Keyring::Add(const ctx::Context&, const AddedKey&) {
  return errors::Fail(Refused());
}
errors::Status Keyring::Remove(const ctx::Context&, const PublicKey&) {
  return errors::Fail(Refused());
}
errors::Status Keyring::RemoveAll(const ctx::Context&) { return errors::Fail(Refused()); }
errors::Status Keyring::Lock(const ctx::Context&, std::string_view) {
  return errors::Fail(Refused());
}
errors::Status Keyring::Unlock(const ctx::Context&, std::string_view) {
  return errors::Fail(Refused());
}

std::string AgentSignatureAlgorithm(const PublicKey& key, uint32_t flags) {
  if (key.KeyType() != kKeyRSA) return key.KeyType();
  if (flags & kAgentRSASHA512) return kSigRSASHA512;
  if (flags & kAgentRSASHA256) return kSigRSASHA256;
  return kKeyRSA;
}

uint32_t AgentFlagsFor(std::string_view algorithm) {
  std::string u = UnderlyingAlgorithm(algorithm);
  if (u == kSigRSASHA512) return kAgentRSASHA512;
  if (u == kSigRSASHA256) return kAgentRSASHA256;
  return 0;
}

std::shared_ptr<Keyring> NewSignerKeyring(
    std::vector<std::pair<std::shared_ptr<Signer>, std::string>> keys) {
  return std::make_shared<SignerKeyring>(std::move(keys));
}

AgentClient::AgentClient(std::shared_ptr<Stream> stream) : stream_(std::move(stream)) {}

void AgentClient::Close() { stream_->Close(); }

errors::Result<std::shared_ptr<AgentClient>> AgentClient::Dial(const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr) return errors::Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::SyscallErrno("socket", errno));
  if (::connect(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0) {
    auto e = errors::PathErrno("connect", path, errno);
    ::close(fd);
    return errors::Fail(e);
  }
  auto s = NewFdStream(fd, fd, true);
  if (!s) {
    ::close(fd);
    return errors::Fail(s.error());
  }
  return std::make_shared<AgentClient>(*s);
}

errors::Result<Bytes> AgentClient::Call(const ctx::Context& c, ByteView request) {
  std::lock_guard lock(mu_);
  if (auto s = WriteMessage(c, *stream_, request); !s) return errors::Fail(s.error());
  auto m = ReadMessage(c, *stream_);
  if (!m) return errors::Fail(m.error());
  if (!*m) return errors::Fail(errors::New("ssh: the agent closed the connection"));
  if ((**m)[0] == kAgentFailure) return errors::Fail(ErrAgentFailure());
  return std::move(**m);
}

errors::Result<std::vector<AgentKey>> AgentClient::List(const ctx::Context& c) {
  auto m = Call(c, Bytes{kAgentRequestIdentities});
  if (!m) return errors::Fail(m.error());
  Reader r(*m);
  auto type = r.Byte();
  auto n = r.Uint32();
  if (!type || *type != kAgentIdentitiesAnswer || !n)
    return errors::Fail(Malformed("agent identities answer"));
  if (*n > kMaxAgentKeys) return errors::Fail(Malformed("agent identities answer: too many keys"));
  std::vector<AgentKey> out;
  for (uint32_t i = 0; i < *n; ++i) {
    auto blob = r.String();
    auto comment = r.Text();
    if (!blob || !comment) return errors::Fail(Malformed("agent identities answer"));
    // Keys of kinds we do not know are passed over.
    if (auto key = ParsePublicKey(*blob)) out.push_back({std::move(*key), std::move(*comment)});
  }
  if (auto f = r.Finish("agent identities answer"); !f) return errors::Fail(f.error());
  return out;
}

errors::Result<Signature> AgentClient::Sign(const ctx::Context& c, const PublicKey& key,
                                            ByteView data, uint32_t flags) {
  Writer w(kAgentSignRequest);
  w.String(key.Blob()).String(data).Uint32(flags);
  auto m = Call(c, w.Data());
  if (!m) return errors::Fail(m.error());
  Reader r(*m);
  auto type = r.Byte();
  auto sig = r.String();
  if (!type || *type != kAgentSignResponse || !sig || !r.Finish("agent sign response"))
    return errors::Fail(Malformed("agent sign response"));
  return ParseSignature(*sig);
}

errors::Status AgentClient::Simple(const ctx::Context& c, ByteView request) {
  auto m = Call(c, request);
  if (!m) return errors::Fail(m.error());
  if (m->size() != 1 || (*m)[0] != kAgentSuccess) return errors::Fail(Malformed("agent answer"));
  return {};
}

errors::Status AgentClient::Add(const ctx::Context& c, const AddedKey& key) {
  auto m = MarshalAddedKey(key);
  if (!m) return errors::Fail(m.error());
  auto s = Simple(c, *m);
  detail::Wipe(*m);
  return s;
}

errors::Status AgentClient::BindSession(const ctx::Context& c, const SessionBinding& hop,
                                        bool forwarding) {
  Writer w(kAgentExtension);
  w.String(kAgentSessionBind).String(hop.HostKey.Blob()).String(hop.SessionID);
  w.String(hop.ExchangeSignature.Marshal()).Bool(forwarding);
  return Simple(c, w.Data());
}

errors::Status AgentClient::Remove(const ctx::Context& c, const PublicKey& key) {
  return Simple(c, Writer(kAgentRemoveIdentity).String(key.Blob()).Data());
}

errors::Status AgentClient::RemoveAll(const ctx::Context& c) {
  return Simple(c, Bytes{kAgentRemoveAllIdentities});
}

errors::Status AgentClient::Lock(const ctx::Context& c, std::string_view passphrase) {
  return WithPassphrase(c, kAgentLock, passphrase);
}

errors::Status AgentClient::Unlock(const ctx::Context& c, std::string_view passphrase) {
  return WithPassphrase(c, kAgentUnlock, passphrase);
}

errors::Status AgentClient::WithPassphrase(const ctx::Context& c, uint8_t type,
                                           std::string_view passphrase) {
  Writer w(type);
  w.String(passphrase);
  Bytes m = std::move(w).Data();
  auto s = Simple(c, m);
  detail::Wipe(m);
  return s;
}

errors::Status ServeAgent(const ctx::Context& c, Stream& stream, Keyring& keyring) {
  while (true) {
    auto m = ReadMessage(c, stream);
    if (!m) return errors::Fail(m.error());
    if (!*m) return {};
    Bytes answer = Answer(c, keyring, **m);
    // Added keys and passphrases are not left in freed memory.
    detail::Wipe(**m);
    if (auto s = WriteMessage(c, stream, answer); !s) return s;
  }
}

errors::Result<int> ListenUnix(const std::string& path) {
  auto addr = UnixAddress(path);
  if (!addr) return errors::Fail(addr.error());
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return errors::Fail(errors::SyscallErrno("socket", errno));
  // The socket is made private before anyone can connect, without touching
  // the umask, which other threads' files depend on: Linux gives the new
  // path the socket's own mode (less the umask), and the chmod keeps it
  // private elsewhere; either way nobody can connect before listen.
  if (::fchmod(fd, 0600) != 0 ||
      ::bind(fd, reinterpret_cast<sockaddr*>(&*addr), sizeof *addr) != 0 ||
      ::chmod(path.c_str(), 0600) != 0 || ::listen(fd, 16) != 0) {
    auto e = errors::PathErrno("listen", path, errno);
    ::close(fd);
    return errors::Fail(e);
  }
  return fd;
}

errors::Status ServeAgentSocket(const ctx::Context& c, int listen_fd, Keyring& keyring) {
  auto done = c.DoneFd();
  if (!done) return errors::Fail(done.error());
  // Only the connections being served are held: each one's task takes its
  // stream out when it ends, and the group joins ended threads as it goes,
  // so a long serve costs what is connected, not all that has been.
  std::mutex mu;
  std::list<std::shared_ptr<Stream>> streams;
  errors::Status result;
  {
    // No parent context: a connection that fails (or finds no thread) ends
    // alone.
    conc::Group group;
    while (true) {
      pollfd fds[2] = {{listen_fd, POLLIN, 0}, {*done, POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        result = errors::Fail(errors::SyscallErrno("poll", errno));
        break;
      }
      if (fds[1].revents) break;
      int conn = ::accept4(listen_fd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) {
        if (errno == EINTR || errno == ECONNABORTED || errno == EAGAIN) continue;
        result = errors::Fail(errors::SyscallErrno("accept", errno));
        break;
      }
      auto s = NewFdStream(conn, conn, true);
      if (!s) {
        ::close(conn);
        continue;
      }
      std::list<std::shared_ptr<Stream>>::iterator self;
      {
        std::lock_guard lk(mu);
        self = streams.insert(streams.end(), *s);
      }
      auto started = group.Go([c, stream = *s, self, &mu, &streams, &keyring] {
        (void)ServeAgent(c, *stream, keyring);
        std::lock_guard lk(mu);
        stream->Close();
        streams.erase(self);
        return errors::Status{};
      });
      if (!started) {
        // No thread for this client: it is hung up on, the others go on.
        std::lock_guard lk(mu);
        (*s)->Close();
        streams.erase(self);
      }
    }
    {
      std::lock_guard lk(mu);
      for (auto& s : streams) s->Close();
    }
    (void)group.Wait();
  }
  return result;
}

namespace {

class ChannelStream : public Stream {
 public:
  explicit ChannelStream(std::shared_ptr<Channel> ch) : ch_(std::move(ch)) {}
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override {
    return ch_->Read(c, buf);
  }
  errors::Status Write(const ctx::Context& c, ByteView data) override {
    return ch_->Write(c, data);
  }
  void Close() override {
    (void)ch_->CloseWrite(ctx::Background());
    (void)ch_->Close(ctx::Background());
  }

 private:
  std::shared_ptr<Channel> ch_;
};

}  // namespace

std::shared_ptr<Stream> NewChannelStream(std::shared_ptr<Channel> channel) {
  return std::make_shared<ChannelStream>(std::move(channel));
}

}  // namespace ssh
