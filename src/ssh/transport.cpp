#include "ssh/transport.h"

#include <openssl/rand.h>

#include <algorithm>
#include <cstring>
#include <utility>

#include "ssh/algorithms.h"
#include "ssh/cipher.h"
#include "ssh/crypto.h"
#include "ssh/kex.h"
#include "text/sprintf.h"

namespace ssh {

using detail::PacketCipher;

const errors::Error& ErrPeerDisconnected() {
  static const errors::Error e = errors::New("ssh: peer disconnected");
  return e;
}
const errors::Error& ErrTransportClosed() {
  static const errors::Error e = errors::New("ssh: transport closed");
  return e;
}
const errors::Error& ErrProtocol() {
  static const errors::Error e = errors::New("ssh: protocol error");
  return e;
}
const errors::Error& ErrHostKeyRejected() {
  static const errors::Error e = errors::New("ssh: host key rejected");
  return e;
}

std::string DisconnectError::Error() const {
  return text::Sprintf("ssh: disconnect, reason %d: %s", Reason, Description);
}

namespace {

// Several packets at once, so that a packet seldom straddles its end.
constexpr size_t kReadBufferSize = 256 * 1024;
constexpr char kExtServerSigAlgs[] = "server-sig-algs";
// Extensions accepted in one EXT_INFO message.
constexpr uint32_t kMaxExtensions = 64;
// SSH_MSG_USERAUTH_SUCCESS, which a server's second EXT_INFO must precede.
constexpr uint8_t kMsgUserauthSuccessNumber = 52;

errors::Error Protocol(const std::string& what) {
  return errors::Errorf("%w: %s", ErrProtocol(), what);
}

// Whether a message number is one the SSH protocols assign (RFC 4250 4.1):
// the transport's own, authentication's (with the method-specific range)
// and the connection protocol's. Anything else is answered with
// SSH_MSG_UNIMPLEMENTED instead of reaching the layers above.
bool AssignedMessage(uint8_t type) {
  return (type >= kMsgDisconnect && type <= kMsgExtInfo) || type == kMsgKexInit ||
         type == kMsgNewKeys || (type >= kMsgKexFirst && type <= kMsgKexLast) ||
         (type >= kMsgUserauthFirst && type <= 82) || (type >= 90 && type <= 100);
}

bool Contains(const std::vector<std::string>& v, std::string_view s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

errors::Status CheckSupported(std::string_view what, const std::vector<std::string>& names,
                              const std::vector<std::string>& supported) {
  for (const auto& n : names) {
    if (!Contains(supported, n)) {
      return errors::Fail(
          errors::Errorf("%w: unsupported %s %q", ErrNoCommonAlgorithm(), std::string(what), n));
    }
  }
  return {};
}

struct KexInit {
  std::vector<std::string> kex, host_key, cipher_cs, cipher_sc, mac_cs, mac_sc, comp_cs, comp_sc;
  bool first_follows = false;
};

errors::Result<KexInit> ParseKexInit(ByteView payload) {
  Reader r(payload);
  KexInit k;
  if (auto t = r.Byte(); !t) return errors::Fail(t.error());
  if (auto cookie = r.Raw(16); !cookie) return errors::Fail(cookie.error());
  std::vector<std::string>* lists[] = {&k.kex,    &k.host_key, &k.cipher_cs, &k.cipher_sc,
                                       &k.mac_cs, &k.mac_sc,   &k.comp_cs,   &k.comp_sc};
  for (auto* l : lists) {
    auto v = r.NameList();
    if (!v) return errors::Fail(v.error());
    *l = std::move(*v);
  }
  for (int i = 0; i < 2; ++i) {
    if (auto lang = r.NameList(); !lang) return errors::Fail(lang.error());
  }
  auto follows = r.Bool();
  if (!follows) return errors::Fail(follows.error());
  k.first_follows = *follows;
  if (auto reserved = r.Uint32(); !reserved) return errors::Fail(reserved.error());
  if (auto f = r.Finish("kexinit"); !f) return errors::Fail(f.error());
  return k;
}

// The error for a peer's SSH_MSG_DISCONNECT; a malformed one still ends the
// connection, with what could be read of it.
errors::Error DisconnectFrom(ByteView payload) {
  Reader r(payload);
  (void)r.Byte();
  DisconnectError d;
  if (auto reason = r.Uint32()) {
    d.Reason = *reason;
    if (auto desc = r.Text()) d.Description = std::move(*desc);
  }
  return errors::Make(d, {ErrPeerDisconnected()});
}

}  // namespace

// The resolved configuration of one side.
struct Transport::Config {
  std::string version;
  std::vector<std::string> kex, host_key, ciphers, macs;
  uint64_t rekey_bytes = kDefaultRekeyBytes;
  ctx::Duration rekey_interval = kDefaultRekeyInterval;
  // Client.
  HostKeyCallbackFunc host_key_callback;
  std::function<void(std::string_view)> banner_line;
  // Server.
  std::vector<std::shared_ptr<Signer>> host_keys;
  std::vector<std::string> banner_lines;
  std::vector<std::string> server_sig_algs;
};

Transport::Transport(bool is_client, std::shared_ptr<Stream> stream,
                     std::shared_ptr<const Config> config)
    : is_client_(is_client),
      stream_(std::move(stream)),
      config_(std::move(config)),
      in_(detail::NewNoneCipher()),
      rbuf_(new uint8_t[kReadBufferSize]),
      rcap_(kReadBufferSize),
      out_(detail::NewNoneCipher()),
      last_kex_(ctx::Clock::now()) {}

Transport::~Transport() { Close(); }

namespace {
template <class C>
errors::Status FillCommon(const TransportConfig& in, C& out) {
  out.version = in.Version.empty() ? kDefaultVersion : in.Version;
  if (!out.version.starts_with("SSH-2.0-") || out.version.size() > 253 ||
      out.version.find_first_of("\r\n") != std::string::npos) {
    return errors::Fail(errors::Errorf("ssh: bad version string %q", out.version));
  }
  out.kex = in.KeyExchanges.empty() ? DefaultKeyExchanges() : in.KeyExchanges;
  out.ciphers = in.Ciphers.empty() ? DefaultCiphers() : in.Ciphers;
  out.macs = in.MACs.empty() ? DefaultMACs() : in.MACs;
  if (auto s = CheckSupported("key exchange", out.kex, SupportedKeyExchanges()); !s) return s;
  if (auto s = CheckSupported("cipher", out.ciphers, SupportedCiphers()); !s) return s;
  if (auto s = CheckSupported("MAC", out.macs, SupportedMACs()); !s) return s;
  if (auto s =
          CheckSupported("host key algorithm", in.HostKeyAlgorithms, SupportedHostKeyAlgorithms());
      !s) {
    return s;
  }
  if (in.RekeyBytes) out.rekey_bytes = in.RekeyBytes;
  if (in.RekeyInterval.count() > 0) out.rekey_interval = in.RekeyInterval;
  return {};
}
}  // namespace

errors::Result<std::unique_ptr<Transport>> Transport::NewClient(const ctx::Context& c,
                                                                std::shared_ptr<Stream> stream,
                                                                ClientConfig config) {
  auto cfg = std::make_shared<Config>();
  errors::Status s = FillCommon(config, *cfg);
  if (s && !config.HostKeyCallback)
    s = errors::Fail(errors::New("ssh: client configuration needs a host key callback"));
  if (!s) {
    stream->Close();
    return errors::Fail(s.error());
  }
  cfg->host_key =
      config.HostKeyAlgorithms.empty() ? DefaultHostKeyAlgorithms() : config.HostKeyAlgorithms;
  cfg->host_key_callback = std::move(config.HostKeyCallback);
  cfg->banner_line = std::move(config.BannerLine);
  std::unique_ptr<Transport> t(new Transport(true, std::move(stream), std::move(cfg)));
  if (auto h = t->Handshake(c); !h) return errors::Fail(h.error());
  return t;
}

errors::Result<std::unique_ptr<Transport>> Transport::NewServer(const ctx::Context& c,
                                                                std::shared_ptr<Stream> stream,
                                                                ServerConfig config) {
  auto cfg = std::make_shared<Config>();
  errors::Status s = FillCommon(config, *cfg);
  if (s && config.HostKeys.empty())
    s = errors::Fail(errors::New("ssh: server configuration needs a host key"));
  for (const auto& line : config.BannerLines) {
    if (s && (line.starts_with("SSH-") || line.find_first_of("\r\n") != std::string::npos)) {
      s = errors::Fail(errors::Errorf("ssh: bad banner line %q", line));
    }
  }
  // The host key algorithms our keys can sign with, narrowed by the list.
  for (const auto& key : config.HostKeys) {
    for (const auto& alg : SignatureAlgorithmsFor(key->Public().Type())) {
      bool wanted = config.HostKeyAlgorithms.empty() ? !IsSHA1SignatureAlgorithm(alg)
                                                     : Contains(config.HostKeyAlgorithms, alg);
      if (wanted && !Contains(cfg->host_key, alg)) cfg->host_key.push_back(alg);
    }
  }
  if (s && cfg->host_key.empty())
    s = errors::Fail(
        errors::Errorf("%w: no host key algorithm for the host keys", ErrNoCommonAlgorithm()));
  if (!s) {
    stream->Close();
    return errors::Fail(s.error());
  }
  cfg->host_keys = std::move(config.HostKeys);
  cfg->banner_lines = std::move(config.BannerLines);
  cfg->server_sig_algs = config.ServerSigAlgs;
  if (cfg->server_sig_algs.empty()) {
    cfg->server_sig_algs = {kKeyEd25519,  kKeyECDSA256,  kKeyECDSA384,
                            kKeyECDSA521, kSigRSASHA512, kSigRSASHA256};
  }
  std::unique_ptr<Transport> t(new Transport(false, std::move(stream), std::move(cfg)));
  if (auto h = t->Handshake(c); !h) return errors::Fail(h.error());
  return t;
}

errors::Status Transport::Handshake(const ctx::Context& c) {
  if (auto v = ExchangeVersions(c); !v) return errors::Fail(Fail(c, v.error(), 0));
  errors::Status sent;
  {
    std::unique_lock lock(mu_);
    sent = SendKexInitLocked(c, lock);
  }
  if (!sent) return errors::Fail(Fail(c, sent.error(), 0));
  while (KeyExchanges() == 0) {
    auto p = Step(c);
    if (!p) return errors::Fail(p.error());
    if (*p) {
      return errors::Fail(
          Fail(c, Protocol("message " + std::to_string((**p)[0]) + " before key exchange"),
               kDisconnectProtocolError));
    }
  }
  return {};
}

errors::Status Transport::ExchangeVersions(const ctx::Context& c) {
  const Config& cfg = *config_;
  std::string out;
  if (!is_client_) {
    for (const auto& line : cfg.banner_lines) out += line + "\r\n";
  }
  out += cfg.version + "\r\n";
  if (auto w = stream_->Write(c, AsBytes(out)); !w) return w;
  for (size_t lines = 0;; ++lines) {
    auto line = ReadVersionLine(c);
    if (!line) return errors::Fail(line.error());
    if (line->starts_with("SSH-")) {
      if (!line->starts_with("SSH-2.0-") && !line->starts_with("SSH-1.99-")) {
        return errors::Fail(Protocol(text::Sprintf("unsupported protocol version %q", *line)));
      }
      (is_client_ ? server_version_ : client_version_) = std::move(*line);
      (is_client_ ? client_version_ : server_version_) = cfg.version;
      return {};
    }
    // Only servers may send lines before their version (RFC 4253 4.2).
    if (!is_client_) return errors::Fail(Protocol(text::Sprintf("bad version line %q", *line)));
    if (lines + 1 >= kMaxBannerLines)
      return errors::Fail(Protocol("too many lines before the version"));
    if (cfg.banner_line) cfg.banner_line(*line);
  }
}

errors::Result<std::string> Transport::ReadVersionLine(const ctx::Context& c) {
  std::string line;
  while (true) {
    if (auto r = Buffered(c, 1); !r) return errors::Fail(r.error());
    const uint8_t b = rbuf_[rpos_++];
    if (b == '\n') break;
    if (line.size() >= kMaxVersionLineLength)
      return errors::Fail(Protocol("version line too long"));
    line += char(b);
  }
  if (!line.empty() && line.back() == '\r') line.pop_back();
  return line;
}

errors::Status Transport::Buffered(const ctx::Context& c, size_t n) {
  if (rend_ - rpos_ >= n) return {};
  if (rpos_ == rend_) rpos_ = rend_ = 0;
  if (rcap_ - rpos_ < n) {
    // What is left moves to the front, and the buffer grows for a packet
    // larger than it.
    std::memmove(rbuf_.get(), rbuf_.get() + rpos_, rend_ - rpos_);
    rend_ -= rpos_;
    rpos_ = 0;
    if (rcap_ < n) {
      std::unique_ptr<uint8_t[]> grown(new uint8_t[n]);
      std::memcpy(grown.get(), rbuf_.get(), rend_);
      rbuf_ = std::move(grown);
      rcap_ = n;
    }
  }
  while (rend_ - rpos_ < n) {
    auto r = stream_->Read(c, std::span<uint8_t>(rbuf_.get() + rend_, rcap_ - rend_));
    if (!r) return errors::Fail(r.error());
    if (*r == 0)
      return errors::Fail(errors::Errorf("%w: connection closed by peer", ErrTransportClosed()));
    rend_ += *r;
  }
  return {};
}

errors::Result<Bytes> Transport::ReadRawPacket(const ctx::Context& c) {
  // The packet is checked and decrypted where it was read; only its
  // payload is copied out.
  size_t first = in_->LengthBytes();
  if (auto r = Buffered(c, first); !r) return errors::Fail(r.error());
  auto len = in_->PacketLength(in_seq_, std::span<uint8_t>(rbuf_.get() + rpos_, first));
  if (!len) return errors::Fail(len.error());
  const size_t total = first + in_->RestBytes(*len);
  if (auto r = Buffered(c, total); !r) return errors::Fail(r.error());
  auto payload = in_->Open(in_seq_, std::span<uint8_t>(rbuf_.get() + rpos_, total));
  if (!payload) return errors::Fail(payload.error());
  rpos_ += total;
  if (payload->empty()) return errors::Fail(Protocol("empty packet"));
  ++in_seq_;
  {
    std::lock_guard lock(mu_);
    bytes_since_kex_ += total;
  }
  return Bytes(payload->begin(), payload->end());
}

namespace detail {
uint8_t* OutBuffer::Append(size_t n) {
  if (len_ + n > room_) {
    if (len_ > 0 && len_ + n > cap_) return nullptr;
    const size_t room = std::max(len_ + n, std::min(cap_, std::max(room_ * 2, size_t(16384))));
    std::unique_ptr<uint8_t[]> grown(new uint8_t[room]);
    if (len_ > 0) std::memcpy(grown.get(), buf_.get(), len_);
    buf_ = std::move(grown);
    room_ = room;
  }
  uint8_t* at = buf_.get() + len_;
  len_ += n;
  return at;
}
}  // namespace detail

static_assert(kMaxPayload + 1024 <= kMaxWriteBuffer, "a packet fits the write buffer");

errors::Status Transport::SealAndWriteLocked(const ctx::Context& c,
                                             std::span<const ByteView> payloads) {
  wbuf_.Clear();
  for (ByteView p : payloads) {
    const size_t n = out_->SealedSize(p.size());
    uint8_t* at = wbuf_.Append(n);
    if (at == nullptr) {
      auto w = stream_->Write(c, wbuf_.View());
      wbuf_.Clear();
      if (!w) return w;
      at = wbuf_.Append(n);
    }
    out_->SealTo(out_seq_++, p, at);
  }
  if (wbuf_.Empty()) return {};
  auto w = stream_->Write(c, wbuf_.View());
  wbuf_.Clear();
  return w;
}

errors::Status Transport::WriteRaw(const ctx::Context& c, ByteView payload) {
  std::lock_guard lock(write_mu_);
  return SealAndWriteLocked(c, std::span<const ByteView>(&payload, 1));
}

errors::Status Transport::WritePacket(const ctx::Context& c, ByteView payload) {
  return WritePackets(c, std::span<const ByteView>(&payload, 1));
}

errors::Status Transport::WriteAnswer(const ctx::Context& c, ByteView payload) {
  return WritePacketsHeld(c, std::span<const ByteView>(&payload, 1), true);
}

errors::Status Transport::WritePackets(const ctx::Context& c, std::span<const ByteView> payloads) {
  return WritePacketsHeld(c, payloads, false);
}

errors::Status Transport::WritePacketsHeld(const ctx::Context& c,
                                           std::span<const ByteView> payloads, bool hold) {
  for (ByteView p : payloads) {
    if (p.empty() || p.size() > kMaxPayload) {
      return errors::Fail(errors::Errorf("ssh: packet payload of %d bytes", p.size()));
    }
  }
  if (payloads.empty()) return {};
  hold = hold || reader_.load(std::memory_order_relaxed) == std::this_thread::get_id();
  std::unique_lock lock(mu_);
  std::unique_lock wlock(write_mu_, std::defer_lock);
  while (true) {
    if (fatal_) return errors::Fail(fatal_);
    if (kexinit_sent_ && hold) {
      // Only the reading thread can finish the exchange: what it sends, and
      // the answers it may be waiting for, wait for our NEWKEYS instead.
      for (ByteView p : payloads) held_bytes_ += p.size();
      if (held_bytes_ > kMaxHeldBytes) {
        lock.unlock();
        return errors::Fail(Fail(c, Protocol("the peer keeps sending instead of its KEXINIT"),
                                 kDisconnectProtocolError));
      }
      for (ByteView p : payloads) held_.emplace_back(p.begin(), p.end());
      return {};
    }
    if (c.Done()) return errors::Fail(c.Err());
    if (kexinit_sent_) {
      lock.unlock();
      {
        ctx::Registration reg = c.OnDone([this] {
          std::lock_guard l(mu_);
          cv_.notify_all();
        });
        lock.lock();
        cv_.wait(lock, [&] { return fatal_ || !kexinit_sent_ || c.Done(); });
        // The registration's callback takes mu_: drop it unlocked.
        lock.unlock();
      }
      lock.lock();
      continue;
    }
    if (kex_count_ > 0 && RekeyDueLocked()) {
      if (auto s = SendKexInitLocked(c, lock); !s) return s;
      continue;
    }
    // The send lock is waited for without mu_: a writer stuck on a peer
    // that does not read keeps the others waiting, but never the reading
    // thread, which takes mu_ for every packet. A peer that reads only
    // when it can write would otherwise wait on us as we wait on it.
    if (wlock.try_lock()) break;
    lock.unlock();
    { std::lock_guard busy(write_mu_); }
    lock.lock();
  }
  for (ByteView p : payloads) bytes_since_kex_ += p.size() + 64;
  lock.unlock();
  auto w = SealAndWriteLocked(c, payloads);
  wlock.unlock();
  if (!w) return errors::Fail(Fail(c, w.error(), 0));
  return {};
}

bool Transport::RekeyDueLocked() const {
  if (bytes_since_kex_ >= config_->rekey_bytes) return true;
  if (config_->rekey_interval == ctx::Duration::max()) return false;
  return ctx::Clock::now() - last_kex_ >= config_->rekey_interval;
}

errors::Status Transport::SendKexInitLocked(const ctx::Context& c,
                                            std::unique_lock<std::mutex>& lock) {
  if (kexinit_sent_) return {};
  const Config& cfg = *config_;
  Writer w(kMsgKexInit);
  uint8_t cookie[16];
  RAND_bytes(cookie, sizeof cookie);
  w.Raw(ByteView(cookie, 16));
  std::vector<std::string> kex = cfg.kex;
  if (kex_count_ == 0) {
    // Pseudo-algorithms, offered in the first exchange only.
    if (is_client_) {
      kex.push_back(kExtInfoClient);
      kex.push_back(kStrictKexClient);
    } else {
      kex.push_back(kStrictKexServer);
    }
  }
  w.NameList(kex).NameList(cfg.host_key);
  w.NameList(cfg.ciphers).NameList(cfg.ciphers).NameList(cfg.macs).NameList(cfg.macs);
  w.NameList({"none"}).NameList({"none"}).NameList({}).NameList({}).Bool(false).Uint32(0);
  our_kexinit_ = std::move(w).Data();
  kexinit_sent_ = true;
  std::unique_lock wlock(write_mu_);
  lock.unlock();
  const ByteView kexinit = our_kexinit_;
  auto s = SealAndWriteLocked(c, std::span<const ByteView>(&kexinit, 1));
  wlock.unlock();
  // Fail takes mu_ itself, so the transport ends before the caller's lock
  // is taken back.
  errors::Error failed;
  if (!s) failed = Fail(c, s.error(), 0);
  lock.lock();
  if (!failed.IsNil()) return errors::Fail(failed);
  return {};
}

errors::Status Transport::RequestKeyExchange(const ctx::Context& c) {
  ctx::Registration reg = c.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock lock(mu_);
  if (fatal_) return errors::Fail(fatal_);
  uint64_t target = kex_count_ + 1;
  if (auto s = SendKexInitLocked(c, lock); !s) return s;
  cv_.wait(lock, [&] { return fatal_ || kex_count_ >= target || c.Done(); });
  if (kex_count_ >= target) return {};
  if (fatal_) return errors::Fail(fatal_);
  return errors::Fail(c.Err());
}

errors::Result<Bytes> Transport::ReadPacket(const ctx::Context& c) {
  reader_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  while (true) {
    {
      std::lock_guard lock(mu_);
      if (fatal_) return errors::Fail(fatal_);
    }
    auto p = Step(c);
    if (!p) return errors::Fail(p.error());
    if (*p) return std::move(**p);
  }
}

errors::Result<std::optional<Bytes>> Transport::Step(const ctx::Context& c) {
  auto p = ReadRawPacket(c);
  if (!p) {
    if (c.Done() || errors::Is(p.error(), ErrStreamClosed()))
      return errors::Fail(Fail(c, p.error(), 0));
    uint32_t reason =
        errors::Is(p.error(), ErrMACMismatch()) ? kDisconnectMACError : kDisconnectProtocolError;
    if (errors::Is(p.error(), ErrTransportClosed())) reason = 0;
    return errors::Fail(Fail(c, p.error(), reason));
  }
  uint8_t type = (*p)[0];
  // RFC 8308 2.4: a server's EXT_INFO is taken as the first packet after its
  // first NEWKEYS, or right before its USERAUTH_SUCCESS; a client's never,
  // since our server does not ask for one.
  const bool ext_info_first = std::exchange(ext_info_window_, false);
  if (!pending_ext_info_.empty() && type != kMsgExtInfo) {
    Bytes held = std::exchange(pending_ext_info_, {});
    if (type == kMsgUserauthSuccessNumber) {
      if (auto e = HandleExtInfo(held); !e)
        return errors::Fail(Fail(c, e.error(), kDisconnectProtocolError));
    }
  }
  switch (type) {
    case kMsgDisconnect:
      return errors::Fail(Fail(c, DisconnectFrom(*p), 0));
    case kMsgIgnore:
    case kMsgDebug:
    case kMsgUnimplemented:
      if (strict_ && kex_count_ == 0) {
        return errors::Fail(
            Fail(c, Protocol("message during strict key exchange"), kDisconnectProtocolError));
      }
      if (type == kMsgUnimplemented) return std::optional<Bytes>(std::move(*p));
      return std::optional<Bytes>();
    case kMsgKexInit: {
      if (auto k = RunKex(c, std::move(*p)); !k) return errors::Fail(k.error());
      return std::optional<Bytes>();
    }
    case kMsgExtInfo:
      if (kex_count_ == 0) {
        return errors::Fail(
            Fail(c, Protocol("EXT_INFO before key exchange"), kDisconnectProtocolError));
      }
      if (is_client_ && ext_info_first) {
        if (auto e = HandleExtInfo(*p); !e)
          return errors::Fail(Fail(c, e.error(), kDisconnectProtocolError));
      } else if (is_client_ && !second_ext_info_seen_) {
        // Only applied if USERAUTH_SUCCESS follows it.
        second_ext_info_seen_ = true;
        pending_ext_info_ = std::move(*p);
      } else if (auto u = SendUnimplemented(c); !u) {
        return errors::Fail(u.error());
      }
      return std::optional<Bytes>();
    default:
      break;
  }
  if (kex_count_ > 0 && !AssignedMessage(type)) {
    if (auto u = SendUnimplemented(c); !u) return errors::Fail(u.error());
    return std::optional<Bytes>();
  }
  if (type == kMsgNewKeys || (type >= kMsgKexFirst && type <= kMsgKexLast)) {
    return errors::Fail(Fail(
        c, Protocol("key exchange message " + std::to_string(type) + " outside a key exchange"),
        kDisconnectProtocolError));
  }
  {
    std::unique_lock lock(mu_);
    if (kex_count_ > 0 && !kexinit_sent_ && RekeyDueLocked()) {
      if (auto s = SendKexInitLocked(c, lock); !s) return errors::Fail(s.error());
    }
  }
  return std::optional<Bytes>(std::move(*p));
}

namespace {
// The disconnect reason that fits an error of the handshake.
uint32_t ReasonFor(const errors::Error& e) {
  if (errors::Is(e, ErrMACMismatch())) return kDisconnectMACError;
  if (errors::Is(e, ErrHostKeyRejected())) return kDisconnectHostKeyNotVerifiable;
  if (errors::Is(e, ErrPeerDisconnected()) || errors::Is(e, ErrTransportClosed()) ||
      errors::Is(e, ErrStreamClosed())) {
    return 0;
  }
  if (errors::Is(e, ErrProtocol()) || errors::Is(e, ErrMalformed()))
    return kDisconnectProtocolError;
  return kDisconnectKeyExchangeFailed;
}
}  // namespace

errors::Result<Bytes> Transport::ReadKexPacket(const ctx::Context& c) {
  while (true) {
    auto p = ReadRawPacket(c);
    if (!p) return errors::Fail(p.error());
    uint8_t type = (*p)[0];
    if (type == kMsgNewKeys || (type >= kMsgKexFirst && type <= kMsgKexLast)) return p;
    if (type == kMsgDisconnect) return errors::Fail(DisconnectFrom(*p));
    bool initial = KeyExchanges() == 0;
    if ((type == kMsgIgnore || type == kMsgDebug || type == kMsgUnimplemented) &&
        !(strict_ && initial))
      continue;
    return errors::Fail(
        Protocol("unexpected message " + std::to_string(type) + " during key exchange"));
  }
}

errors::Status Transport::RunKex(const ctx::Context& c, Bytes peer_payload) {
  auto fail = [&](errors::Error e) { return errors::Fail(Fail(c, e, ReasonFor(e))); };
  const Config& cfg = *config_;
  auto peer = ParseKexInit(peer_payload);
  if (!peer) return fail(peer.error());
  bool initial = KeyExchanges() == 0;
  Bytes ours;
  {
    std::unique_lock lock(mu_);
    if (auto s = SendKexInitLocked(c, lock); !s) return s;
    ours = our_kexinit_;
  }
  auto mine = ParseKexInit(ours);
  if (!mine) return fail(mine.error());
  const KexInit& cl = is_client_ ? *mine : *peer;
  const KexInit& sv = is_client_ ? *peer : *mine;
  if (initial) {
    strict_ = Contains(cl.kex, kStrictKexClient) && Contains(sv.kex, kStrictKexServer);
    // in_seq_ is 1 when the peer's KEXINIT was its first packet.
    if (strict_ && in_seq_ != 1)
      return fail(Protocol("strict key exchange: KEXINIT was not the first packet"));
    if (!is_client_) peer_wants_ext_info_ = Contains(cl.kex, kExtInfoClient);
  }

  Algorithms algs;
  auto pick = [&](std::string_view what, const std::vector<std::string>& a,
                  const std::vector<std::string>& b, std::string& out) -> errors::Status {
    auto r = Negotiate(what, a, b);
    if (!r) return errors::Fail(r.error());
    out = std::move(*r);
    return {};
  };
  std::string comp;
  errors::Status s = pick("key exchange", cl.kex, sv.kex, algs.Kex);
  if (s) s = pick("host key", cl.host_key, sv.host_key, algs.HostKey);
  if (s) s = pick("client to server cipher", cl.cipher_cs, sv.cipher_cs, algs.CipherClientToServer);
  if (s) s = pick("server to client cipher", cl.cipher_sc, sv.cipher_sc, algs.CipherServerToClient);
  if (s && !IsAEADCipher(algs.CipherClientToServer)) {
    s = pick("client to server MAC", cl.mac_cs, sv.mac_cs, algs.MACClientToServer);
  }
  if (s && !IsAEADCipher(algs.CipherServerToClient)) {
    s = pick("server to client MAC", cl.mac_sc, sv.mac_sc, algs.MACServerToClient);
  }
  if (s) s = pick("client to server compression", cl.comp_cs, sv.comp_cs, comp);
  if (s) s = pick("server to client compression", cl.comp_sc, sv.comp_sc, comp);
  if (!s) return fail(s.error());

  // A guessed exchange packet is right only when both sides list the same
  // key exchange and the same host key algorithm first (RFC 4253 7.1), not
  // whenever the guess is what negotiation chose: a peer that guessed wrong
  // sends its packet again, so answering the guess would answer twice.
  auto same_first = [](const std::vector<std::string>& a, const std::vector<std::string>& b) {
    return !a.empty() && !b.empty() && a[0] == b[0];
  };
  if (peer->first_follows &&
      !(same_first(cl.kex, sv.kex) && same_first(cl.host_key, sv.host_key))) {
    if (auto g = ReadKexPacket(c); !g) return fail(g.error());
  }

  detail::KexMagics magics{client_version_, server_version_, is_client_ ? ours : peer_payload,
                           is_client_ ? peer_payload : ours};
  detail::KexIO io{[&](ByteView b) { return WriteRaw(c, b); }, [&] { return ReadKexPacket(c); }};
  errors::Result<detail::KexResult> res = errors::Fail(errors::New("ssh: no exchange"));
  if (is_client_) {
    res = detail::ClientKex(algs.Kex, io, magics, algs.HostKey);
  } else {
    std::shared_ptr<Signer> key;
    std::string type = KeyTypeForAlgorithm(algs.HostKey);
    for (const auto& k : cfg.host_keys) {
      if (k->Public().Type() == type) key = k;
    }
    if (!key)
      return fail(errors::Errorf("%w: no host key for %s", ErrNoCommonAlgorithm(), algs.HostKey));
    res = detail::ServerKex(c, algs.Kex, io, magics, *key, algs.HostKey);
    if (res) res->host_key = key->Public();
  }
  if (!res) return fail(res.error());

  if (is_client_) {
    if (initial) {
      if (auto ok = cfg.host_key_callback(res->host_key); !ok) {
        return fail(errors::Errorf("%w: %w", ErrHostKeyRejected(), ok.error()));
      }
    } else if (!(res->host_key == HostKey())) {
      return fail(
          errors::Errorf("%w: host key changed during key re-exchange", ErrHostKeyRejected()));
    }
  }
  if (initial) {
    session_id_ = res->H;
    session_signature_ = res->host_signature;
  }

  // Keys (RFC 4253 7.2): IVs A/B, keys C/D, MAC keys E/F, client to server
  // first.
  auto derive = [&](char letter, size_t n) {
    return detail::DeriveKey(res->hash, res->K, res->H, letter, session_id_, n);
  };
  auto sizes_cs = detail::SizesFor(algs.CipherClientToServer, algs.MACClientToServer);
  auto sizes_sc = detail::SizesFor(algs.CipherServerToClient, algs.MACServerToClient);
  Bytes iv_cs = derive('A', sizes_cs.iv), iv_sc = derive('B', sizes_sc.iv);
  Bytes key_cs = derive('C', sizes_cs.key), key_sc = derive('D', sizes_sc.key);
  Bytes mac_cs = derive('E', sizes_cs.mac_key), mac_sc = derive('F', sizes_sc.mac_key);
  auto cs = detail::NewPacketCipher(algs.CipherClientToServer, algs.MACClientToServer, key_cs,
                                    iv_cs, mac_cs, is_client_);
  auto sc = detail::NewPacketCipher(algs.CipherServerToClient, algs.MACServerToClient, key_sc,
                                    iv_sc, mac_sc, !is_client_);
  for (Bytes* b : {&iv_cs, &iv_sc, &key_cs, &key_sc, &mac_cs, &mac_sc}) detail::Wipe(*b);
  detail::Wipe(res->K);
  if (!cs) return fail(cs.error());
  if (!sc) return fail(sc.error());
  auto& out_cipher = is_client_ ? *cs : *sc;
  auto& in_cipher = is_client_ ? *sc : *cs;

  {
    std::lock_guard wlock(write_mu_);
    const uint8_t newkeys = kMsgNewKeys;
    const ByteView nk(&newkeys, 1);
    if (auto w = SealAndWriteLocked(c, std::span<const ByteView>(&nk, 1)); !w)
      return fail(w.error());
    out_ = std::move(out_cipher);
    if (strict_) out_seq_ = 0;
    if (initial && !is_client_ && peer_wants_ext_info_) {
      // Must be the first packet after our NEWKEYS (RFC 8308 2.4).
      Writer ext(kMsgExtInfo);
      ext.Uint32(1).String(kExtServerSigAlgs).NameList(cfg.server_sig_algs);
      const ByteView e = ext.Data();
      if (auto w = SealAndWriteLocked(c, std::span<const ByteView>(&e, 1)); !w)
        return fail(w.error());
    }
  }
  {
    std::unique_lock lock(mu_);
    kexinit_sent_ = false;
    bytes_since_kex_ = 0;
    last_kex_ = ctx::Clock::now();
    // What this thread sent during the exchange goes first, before any
    // writer that waited.
    errors::Status flushed;
    if (!held_.empty()) {
      std::lock_guard wlock(write_mu_);
      std::vector<ByteView> views(held_.begin(), held_.end());
      flushed = SealAndWriteLocked(c, views);
      held_.clear();
      held_bytes_ = 0;
    }
    cv_.notify_all();
    lock.unlock();
    if (!flushed) return fail(flushed.error());
  }
  auto nk = ReadKexPacket(c);
  if (!nk) return fail(nk.error());
  if (nk->size() != 1 || (*nk)[0] != kMsgNewKeys) {
    return fail(Protocol("expected NEWKEYS, got message " + std::to_string((*nk)[0])));
  }
  in_ = std::move(in_cipher);
  if (strict_) in_seq_ = 0;
  if (initial && is_client_) ext_info_window_ = true;
  {
    std::lock_guard lock(mu_);
    ++kex_count_;
    algorithms_ = algs;
    host_key_ = res->host_key;
    cv_.notify_all();
  }
  return {};
}

errors::Status Transport::SendUnimplemented(const ctx::Context& c) {
  // A transport message, which may go out during a key exchange too; the
  // number is that of the packet just read.
  Writer w(kMsgUnimplemented);
  w.Uint32(in_seq_ - 1);
  if (auto s = WriteRaw(c, w.Data()); !s) return errors::Fail(Fail(c, s.error(), 0));
  return {};
}

errors::Status Transport::HandleExtInfo(ByteView payload) {
  Reader r(payload);
  (void)r.Byte();
  auto n = r.Uint32();
  if (!n) return errors::Fail(n.error());
  if (*n > kMaxExtensions) return errors::Fail(Malformed("too many extensions"));
  std::map<std::string, Bytes> ext;
  for (uint32_t i = 0; i < *n; ++i) {
    auto name = r.Text();
    if (!name) return errors::Fail(name.error());
    auto value = r.String();
    if (!value) return errors::Fail(value.error());
    ext[*name] = Bytes(value->begin(), value->end());
  }
  if (auto f = r.Finish("ext-info"); !f) return f;
  std::lock_guard lock(mu_);
  for (auto& [k, v] : ext) extensions_[k] = std::move(v);
  return {};
}

errors::Error Transport::Fail(const ctx::Context&, errors::Error err, uint32_t reason) {
  {
    std::lock_guard lock(mu_);
    if (fatal_) return err;
    fatal_ = err;
    cv_.notify_all();
  }
  if (reason != 0) {
    // Best effort: tell the peer why, unless a writer is stuck.
    std::unique_lock wlock(write_mu_, std::try_to_lock);
    if (wlock.owns_lock()) {
      auto [dc, cancel] = ctx::WithTimeout(ctx::Background(), std::chrono::seconds(2));
      Writer w(kMsgDisconnect);
      w.Uint32(reason).String(err.Message()).String("");
      const ByteView d = w.Data();
      (void)SealAndWriteLocked(dc, std::span<const ByteView>(&d, 1));
      cancel();
    }
  }
  stream_->Close();
  return err;
}

void Transport::Close() {
  {
    std::lock_guard lock(mu_);
    if (!fatal_) fatal_ = ErrTransportClosed();
    cv_.notify_all();
  }
  stream_->Close();
}

errors::Status Transport::Disconnect(const ctx::Context& c, uint32_t reason,
                                     std::string_view description) {
  {
    std::lock_guard lock(mu_);
    if (fatal_) return {};
  }
  Writer w(kMsgDisconnect);
  w.Uint32(reason).String(description).String("");
  auto s = WriteRaw(c, w.Data());
  Close();
  return s;
}

PublicKey Transport::HostKey() const {
  std::lock_guard lock(mu_);
  return host_key_;
}

SessionBinding Transport::Binding() const {
  std::lock_guard lock(mu_);
  return {host_key_, session_id_, session_signature_};
}

Algorithms Transport::Negotiated() const {
  std::lock_guard lock(mu_);
  return algorithms_;
}

uint64_t Transport::KeyExchanges() const {
  std::lock_guard lock(mu_);
  return kex_count_;
}

std::map<std::string, Bytes> Transport::Extensions() const {
  std::lock_guard lock(mu_);
  return extensions_;
}

std::optional<std::vector<std::string>> Transport::ServerSigAlgs() const {
  std::lock_guard lock(mu_);
  auto it = extensions_.find(kExtServerSigAlgs);
  if (it == extensions_.end()) return std::nullopt;
  std::vector<std::string> out;
  std::string_view v = AsString(it->second);
  while (!v.empty()) {
    size_t comma = v.find(',');
    if (comma != 0) out.emplace_back(v.substr(0, comma));
    if (comma == std::string_view::npos) break;
    v.remove_prefix(comma + 1);
  }
  return out;
}

}  // namespace ssh
