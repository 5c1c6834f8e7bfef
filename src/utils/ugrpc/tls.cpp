#include "utils/ugrpc/tls.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string>
#include <string_view>

#include "conc/thread.h"
#include "errors/syserr.h"
#include "ossl/ossl.h"
#include "urlparse/urlparse.h"

namespace utils::ugrpc {

namespace {

using SslCtxPtr = std::unique_ptr<SSL_CTX, ossl::Deleter<SSL_CTX_free>>;
using SslPtr = std::unique_ptr<SSL, ossl::Deleter<SSL_free>>;

// Record-sized pieces: one TLS record holds at most 16 KiB of plaintext.
constexpr size_t kChunk = 16 * 1024;
// What the pumps read at once: several records' worth, so that a busy
// stream moves in large blocks (one system call for many records).
constexpr size_t kBlock = 64 * 1024;
// Records waiting for a slow peer, past which the RPC side is not read.
constexpr size_t kMaxQueued = 1024 * 1024;

std::shared_ptr<X509> Shared(X509* cert) { return std::shared_ptr<X509>(cert, X509_free); }

// OpenSSL's name of every TLS 1.2-and-earlier suite it knows, by wire code.
const std::map<uint16_t, std::string>& SuiteNames() {
  static const std::map<uint16_t, std::string> names = [] {
    std::map<uint16_t, std::string> m;
    SslCtxPtr c(SSL_CTX_new(TLS_method()));
    if (!c || SSL_CTX_set_cipher_list(c.get(), "ALL:COMPLEMENTOFALL:@SECLEVEL=0") != 1) return m;
    STACK_OF(SSL_CIPHER)* list = SSL_CTX_get_ciphers(c.get());
    for (int i = 0; i < sk_SSL_CIPHER_num(list); i++) {
      const SSL_CIPHER* s = sk_SSL_CIPHER_value(list, i);
      const auto id = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(s));
      if ((id & 0xFF00) == 0x1300) continue;  // TLS 1.3's, set apart
      m[id] = SSL_CIPHER_get_name(s);
    }
    ossl::ClearErrors();
    return m;
  }();
  return names;
}

errors::Result<std::string> CipherList(const std::vector<uint16_t>& suites) {
  std::string list;
  for (uint16_t code : suites) {
    auto it = SuiteNames().find(code);
    if (it == SuiteNames().end()) continue;
    if (!list.empty()) list += ":";
    list += it->second;
  }
  if (list.empty()) return errors::Fail(errors::New("tls: no supported cipher suite configured"));
  return list;
}

std::string AlpnWire(const std::vector<std::string>& protos) {
  std::string out;
  for (const auto& p : protos) {
    if (p.empty() || p.size() > 255) continue;
    out += static_cast<char>(p.size());
    out += p;
  }
  return out;
}

int AcceptAnyCertificate(int, X509_STORE_CTX*) { return 1; }

// A store of roots; empty roots give the system's when system is set.
errors::Result<ossl::X509StorePtr> Store(const std::vector<std::shared_ptr<X509>>& roots,
                                         bool system) {
  ossl::X509StorePtr store(X509_STORE_new());
  if (!store) return errors::Fail(ossl::Error("tls: store"));
  for (const auto& r : roots) {
    if (X509_STORE_add_cert(store.get(), r.get()) != 1)
      return errors::Fail(ossl::Error("tls: root"));
  }
  if (roots.empty() && system && X509_STORE_set_default_paths(store.get()) != 1) {
    return errors::Fail(ossl::Error("tls: system roots"));
  }
  return store;
}

bool IsIPLiteral(const std::string& host) {
  return urlparse::IsIPv4(host) || urlparse::IsIPv6(host);
}

}  // namespace

// ---------------------------------------------------------------------------
// Certificates

errors::Result<std::shared_ptr<X509>> UnmarshalX509Certificate(const std::string& pem) {
  auto bio = ossl::MemReader(pem);
  if (!bio) return errors::Fail(errors::New("no PEM block found"));
  char* name = nullptr;
  char* header = nullptr;
  unsigned char* data = nullptr;
  long len = 0;
  if (PEM_read_bio(bio.get(), &name, &header, &data, &len) != 1) {
    ossl::ClearErrors();
    return errors::Fail(errors::New("no PEM block found"));
  }
  const std::string type = name;
  OPENSSL_free(name);
  OPENSSL_free(header);
  struct Free {
    unsigned char* p;
    ~Free() { OPENSSL_free(p); }
  } free_data{data};
  if (type != "CERTIFICATE") return errors::Fail(errors::New("invalid PEM block type"));
  const unsigned char* p = data;
  X509* cert = d2i_X509(nullptr, &p, len);
  if (cert == nullptr || p != data + len) {
    X509_free(cert);
    return errors::Fail(ossl::Error("x509: malformed certificate"));
  }
  return Shared(cert);
}

errors::Result<Certificate> X509KeyPair(const std::string& cert_pem, const std::string& key_pem) {
  Certificate out;
  auto bio = ossl::MemReader(cert_pem);
  while (bio) {
    X509* c = PEM_read_bio_X509(bio.get(), nullptr, nullptr, nullptr);
    if (c == nullptr) break;
    out.Chain.push_back(Shared(c));
  }
  ossl::ClearErrors();
  if (out.Chain.empty()) {
    return errors::Fail(errors::New("tls: failed to find any PEM data in certificate input"));
  }
  auto kbio = ossl::MemReader(key_pem);
  EVP_PKEY* k = kbio ? PEM_read_bio_PrivateKey(kbio.get(), nullptr, nullptr, nullptr) : nullptr;
  if (k == nullptr) return errors::Fail(ossl::Error("tls: failed to parse private key"));
  out.PrivateKey = std::shared_ptr<EVP_PKEY>(k, EVP_PKEY_free);
  if (X509_check_private_key(out.Chain.front().get(), k) != 1) {
    return errors::Fail(ossl::Error("tls: private key does not match public key"));
  }
  return out;
}

std::string DER(X509* cert) {
  unsigned char* buf = nullptr;
  const int n = i2d_X509(cert, &buf);
  if (n <= 0) return {};
  std::string out(reinterpret_cast<char*>(buf), static_cast<size_t>(n));
  OPENSSL_free(buf);
  return out;
}

std::optional<std::string> SPIFFEIDOf(X509* leaf) {
  if (leaf == nullptr) return std::nullopt;
  auto* names =
      static_cast<GENERAL_NAMES*>(X509_get_ext_d2i(leaf, NID_subject_alt_name, nullptr, nullptr));
  if (names == nullptr) return std::nullopt;
  std::vector<std::string> uris;
  for (int i = 0; i < sk_GENERAL_NAME_num(names); i++) {
    const GENERAL_NAME* n = sk_GENERAL_NAME_value(names, i);
    if (n->type != GEN_URI) continue;
    const ASN1_IA5STRING* s = n->d.uniformResourceIdentifier;
    uris.emplace_back(reinterpret_cast<const char*>(ASN1_STRING_get0_data(s)),
                      static_cast<size_t>(ASN1_STRING_length(s)));
  }
  GENERAL_NAMES_free(names);
  std::optional<std::string> id;
  for (const auto& text : uris) {
    auto u = urlparse::Parse(text);
    if (!u || u->Scheme != "spiffe" || !u->HasAuthority || !u->Username().empty()) continue;
    // From here on the name is meant as a SPIFFE ID: a bad one spoils it.
    if (text.size() > 2048 || u->Hostname().empty() || u->Path.empty() || u->Host.size() > 255) {
      return std::nullopt;
    }
    if (uris.size() > 1) return std::nullopt;
    id = text;
  }
  return id;
}

// ---------------------------------------------------------------------------
// Settings

const std::vector<uint16_t>& DefaultCipherSuites() {
  static const std::vector<uint16_t> suites = {
      0xC02B,  // ECDHE-ECDSA-AES128-GCM-SHA256
      0xC02F,  // ECDHE-RSA-AES128-GCM-SHA256
      0xC02C,  // ECDHE-ECDSA-AES256-GCM-SHA384
      0xC030,  // ECDHE-RSA-AES256-GCM-SHA384
      0xCCA9,  // ECDHE-ECDSA-CHACHA20-POLY1305
      0xCCA8,  // ECDHE-RSA-CHACHA20-POLY1305
  };
  return suites;
}

const std::vector<uint16_t>& ForbiddenCipherSuites() {
  static const std::vector<uint16_t> suites = {0x002F, 0x0035, 0x009C, 0x009D,
                                               0xC009, 0xC00A, 0xC013, 0xC014};
  return suites;
}

Config ApplyDefaults(const Config* cfg) {
  Config out = cfg ? *cfg : Config{};
  if (std::find(out.NextProtos.begin(), out.NextProtos.end(), "h2") == out.NextProtos.end()) {
    out.NextProtos.push_back("h2");
  }
  if (out.MinVersion == 0 && (out.MaxVersion == 0 || out.MaxVersion >= kVersionTLS12)) {
    out.MinVersion = kVersionTLS12;
  }
  if (out.CipherSuites.empty()) out.CipherSuites = DefaultCipherSuites();
  if (out.GetConfigForClient) {
    out.GetConfigForClient =
        [inner = out.GetConfigForClient](
            const ClientHello& hello) -> errors::Result<std::optional<Config>> {
      auto r = inner(hello);
      if (r && *r) return std::optional<Config>(ApplyDefaults(&**r));
      return r;
    };
  }
  return out;
}

// ---------------------------------------------------------------------------
// Connections

struct Conn::Impl {
  Config cfg;
  std::optional<Config> client_cfg;  // what a server's per-client hook chose
  SslCtxPtr ctx;
  SslCtxPtr client_ctx;
  SslPtr ssl;
  BIO* net_in = nullptr;   // records from the peer, owned by ssl
  BIO* net_out = nullptr;  // records for the peer, owned by ssl
  std::shared_ptr<ssh::Stream> raw;
  errors::Error hook_err;

  std::mutex mu;  // ssl
  int plain = -1;
  ctx::Context rc;
  ctx::CancelFunc cancel;
  std::thread in, out, writer;
  std::atomic<bool> ended{false};
  std::once_flag finish_once;

  // Records for the peer, in the order the TLS engine made them (queued
  // under mu), written by the writer thread: neither pump ever blocks on
  // the peer while the other needs the engine. The RPC-side pump writes its
  // own records straight away when nothing is queued or being written (no
  // hand-over to the writer on the common path); what comes meanwhile
  // queues behind them.
  std::mutex qmu;
  std::condition_variable qcv;   // the writer: records waiting, a drain or the stop
  std::condition_variable room;  // the RPC-side pump: the queue has room again
  std::deque<std::string> queue;
  size_t queued = 0;
  bool writing = false;  // records are being written to the peer
  bool qstop = false;    // drop what is left and stop
  bool qdrain = false;   // write what is left, then end the connection

  const Config& Current() const { return client_cfg ? *client_cfg : cfg; }

  // The records the engine has made, taken out of it in one copy.
  std::string Pending() {
    std::string out;
    const size_t n = BIO_ctrl_pending(net_out);
    if (n == 0) return out;
    out.resize_and_overwrite(n, [this](char* p, size_t size) {
      const int r = BIO_read(net_out, p, static_cast<int>(size));
      return r > 0 ? static_cast<size_t>(r) : 0;
    });
    return out;
  }

  void Finish() {
    std::call_once(finish_once, [this] {
      ended = true;
      {
        std::lock_guard lk(qmu);
        qstop = true;
      }
      qcv.notify_all();
      room.notify_all();
      if (cancel) cancel();
      raw->Close();
      if (plain >= 0) ::shutdown(plain, SHUT_RDWR);
    });
  }

  // The writer is woken only when it has work: records wait and nobody is
  // writing. A write under way (its own, or one the RPC-side pump claimed)
  // looks at the queue again when it is done, so a wake then would find
  // nothing to do and cost the thread switch for nothing.

  // Under qmu: queues records.
  bool PushLocked(std::string& records) {
    queued += records.size();
    queue.push_back(std::move(records));
    return !writing;
  }

  // Under mu.
  void Enqueue(std::string records) {
    if (records.empty()) return;
    bool wake;
    {
      std::lock_guard lk(qmu);
      wake = PushLocked(records);
    }
    if (wake) qcv.notify_one();
  }

  // Under mu: whether the caller is to write records itself (nothing is
  // queued or being written, so the order holds); else they are queued.
  bool ClaimOrEnqueue(std::string& records) {
    bool wake;
    {
      std::lock_guard lk(qmu);
      if (queue.empty() && !writing) {
        writing = true;
        return true;
      }
      wake = PushLocked(records);
    }
    if (wake) qcv.notify_one();
    return false;
  }

  // After a claimed write: records queued meanwhile are the writer's.
  void Release() {
    bool wake;
    {
      std::lock_guard lk(qmu);
      writing = false;
      wake = !queue.empty() || qdrain;
    }
    if (wake) qcv.notify_one();
  }

  // Waits until the queue has room (the peer reads); false once stopping.
  bool WaitRoom() {
    std::unique_lock lk(qmu);
    room.wait(lk, [this] { return qstop || queued < kMaxQueued; });
    return !qstop;
  }

  void PumpIn();
  void PumpOut();
  void PumpWrite();
};

namespace {

int AlpnSelect(SSL*, const unsigned char** out, unsigned char* outlen, const unsigned char* in,
               unsigned int inlen, void* arg) {
  auto* impl = static_cast<Conn::Impl*>(arg);
  // The server's order wins; no overlap continues without a protocol.
  for (const auto& p : impl->Current().NextProtos) {
    for (unsigned int i = 0; i < inlen;) {
      const unsigned int n = in[i];
      if (i + 1 + n > inlen) break;
      if (n == p.size() && std::equal(p.begin(), p.end(), in + i + 1)) {
        *out = in + i + 1;
        *outlen = static_cast<unsigned char>(n);
        return SSL_TLSEXT_ERR_OK;
      }
      i += 1 + n;
    }
  }
  return SSL_TLSEXT_ERR_NOACK;
}

// The chain check (unless skipped), then the caller's own check of the
// certificates as the server sent them.
int VerifyPeerHook(X509_STORE_CTX* store, void* arg) {
  auto* impl = static_cast<Conn::Impl*>(arg);
  if (!impl->cfg.InsecureSkipVerify && X509_verify_cert(store) != 1) return 0;
  std::vector<std::string> raw;
  X509* leaf = X509_STORE_CTX_get0_cert(store);
  if (leaf != nullptr) raw.push_back(DER(leaf));
  if (STACK_OF(X509)* sent = X509_STORE_CTX_get0_untrusted(store)) {
    for (int i = 0; i < sk_X509_num(sent); ++i) {
      X509* cert = sk_X509_value(sent, i);
      if (cert == leaf) continue;
      std::string der = DER(cert);
      if (!raw.empty() && i == 0 && der == raw.front()) continue;
      raw.push_back(std::move(der));
    }
  }
  if (auto s = impl->cfg.VerifyPeerCertificate(raw); !s) {
    impl->hook_err = s.error();
    X509_STORE_CTX_set_error(store, X509_V_ERR_APPLICATION_VERIFICATION);
    return 0;
  }
  return 1;
}

int VerifyModeOf(ClientAuth a) {
  switch (a) {
    case ClientAuth::kNone:
      return SSL_VERIFY_NONE;
    case ClientAuth::kRequest:
    case ClientAuth::kVerifyIfGiven:
      return SSL_VERIFY_PEER;
    case ClientAuth::kRequireAny:
    case ClientAuth::kRequireAndVerify:
      return SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT;
  }
  return SSL_VERIFY_NONE;
}

bool VerifiesClient(ClientAuth a) {
  return a == ClientAuth::kVerifyIfGiven || a == ClientAuth::kRequireAndVerify;
}

errors::Result<SslCtxPtr> NewCtx(const Config& cfg, bool server, Conn::Impl* impl) {
  SslCtxPtr c(SSL_CTX_new(TLS_method()));
  if (!c) return errors::Fail(ossl::Error("tls: context"));
  SSL_CTX_set_options(c.get(), SSL_OP_NO_RENEGOTIATION | SSL_OP_NO_COMPRESSION);
  if (SSL_CTX_set_min_proto_version(c.get(), cfg.MinVersion) != 1 ||
      SSL_CTX_set_max_proto_version(c.get(), cfg.MaxVersion) != 1) {
    return errors::Fail(ossl::Error("tls: unsupported protocol version"));
  }
  auto list = CipherList(cfg.CipherSuites.empty() ? DefaultCipherSuites() : cfg.CipherSuites);
  if (!list) return errors::Fail(list.error());
  if (SSL_CTX_set_cipher_list(c.get(), list->c_str()) != 1) {
    return errors::Fail(ossl::Error("tls: cipher suites"));
  }
  if (!cfg.Certificates.empty()) {
    const Certificate& cert = cfg.Certificates.front();
    if (cert.Chain.empty() || !cert.PrivateKey ||
        SSL_CTX_use_certificate(c.get(), cert.Chain.front().get()) != 1 ||
        SSL_CTX_use_PrivateKey(c.get(), cert.PrivateKey.get()) != 1) {
      return errors::Fail(ossl::Error("tls: certificate"));
    }
    for (size_t i = 1; i < cert.Chain.size(); i++) {
      if (SSL_CTX_add1_chain_cert(c.get(), cert.Chain[i].get()) != 1) {
        return errors::Fail(ossl::Error("tls: certificate chain"));
      }
    }
  }
  if (server) {
    SSL_CTX_set_alpn_select_cb(c.get(), AlpnSelect, impl);
    SSL_CTX_set_verify(c.get(), VerifyModeOf(cfg.ClientAuthMode),
                       VerifiesClient(cfg.ClientAuthMode) ? nullptr : AcceptAnyCertificate);
    if (VerifiesClient(cfg.ClientAuthMode)) {
      auto store = Store(cfg.ClientCAs, false);
      if (!store) return errors::Fail(store.error());
      SSL_CTX_set_cert_store(c.get(), store->release());
      STACK_OF(X509_NAME)* names = sk_X509_NAME_new_null();
      for (const auto& ca : cfg.ClientCAs) {
        sk_X509_NAME_push(names, X509_NAME_dup(X509_get_subject_name(ca.get())));
      }
      SSL_CTX_set_client_CA_list(c.get(), names);
    }
  } else {
    const std::string alpn = AlpnWire(cfg.NextProtos);
    if (!alpn.empty() &&
        SSL_CTX_set_alpn_protos(c.get(), reinterpret_cast<const unsigned char*>(alpn.data()),
                                static_cast<unsigned int>(alpn.size())) != 0) {
      return errors::Fail(ossl::Error("tls: ALPN"));
    }
    if (cfg.VerifyPeerCertificate) {
      if (!cfg.InsecureSkipVerify) {
        auto store = Store(cfg.RootCAs, true);
        if (!store) return errors::Fail(store.error());
        SSL_CTX_set_cert_store(c.get(), store->release());
      }
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
      SSL_CTX_set_cert_verify_callback(c.get(), VerifyPeerHook, impl);
    } else if (cfg.InsecureSkipVerify) {
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_NONE, nullptr);
    } else {
      auto store = Store(cfg.RootCAs, true);
      if (!store) return errors::Fail(store.error());
      SSL_CTX_set_cert_store(c.get(), store->release());
      SSL_CTX_set_verify(c.get(), SSL_VERIFY_PEER, nullptr);
    }
  }
  return c;
}

// The server name a client sent, read from its hello.
std::string HelloServerName(SSL* ssl) {
  const unsigned char* p = nullptr;
  size_t len = 0;
  if (SSL_client_hello_get0_ext(ssl, TLSEXT_TYPE_server_name, &p, &len) != 1 || len < 5) return {};
  // list length (2), name type (1), name length (2), name
  if (p[2] != TLSEXT_NAMETYPE_host_name) return {};
  const size_t n = (size_t(p[3]) << 8) | p[4];
  if (5 + n > len) return {};
  return std::string(reinterpret_cast<const char*>(p + 5), n);
}

int ClientHelloHook(SSL* ssl, int* alert, void* arg) {
  auto* impl = static_cast<Conn::Impl*>(arg);
  auto chosen = impl->cfg.GetConfigForClient(ClientHello{HelloServerName(ssl)});
  if (!chosen) {
    impl->hook_err = chosen.error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  if (!*chosen) return SSL_CLIENT_HELLO_SUCCESS;
  impl->client_cfg = std::move(**chosen);
  const Config& cfg = *impl->client_cfg;
  auto c = NewCtx(cfg, true, impl);
  if (!c) {
    impl->hook_err = c.error();
    *alert = SSL_AD_INTERNAL_ERROR;
    return SSL_CLIENT_HELLO_ERROR;
  }
  impl->client_ctx = std::move(*c);
  SSL_set_SSL_CTX(ssl, impl->client_ctx.get());
  // Switching contexts carries the certificate over, not these.
  auto list = CipherList(cfg.CipherSuites);
  SSL_set_min_proto_version(ssl, cfg.MinVersion);
  SSL_set_max_proto_version(ssl, cfg.MaxVersion);
  if (list) SSL_set_cipher_list(ssl, list->c_str());
  SSL_set_verify(ssl, VerifyModeOf(cfg.ClientAuthMode),
                 VerifiesClient(cfg.ClientAuthMode) ? nullptr : AcceptAnyCertificate);
  if (VerifiesClient(cfg.ClientAuthMode)) {
    SSL_set1_verify_cert_store(ssl, SSL_CTX_get_cert_store(impl->client_ctx.get()));
  }
  return SSL_CLIENT_HELLO_SUCCESS;
}

ConnectionState StateOf(SSL* ssl, bool server) {
  ConnectionState st;
  st.Version = static_cast<uint16_t>(SSL_version(ssl));
  if (const SSL_CIPHER* c = SSL_get_current_cipher(ssl)) {
    st.CipherSuite = static_cast<uint16_t>(SSL_CIPHER_get_protocol_id(c));
  }
  const unsigned char* alpn = nullptr;
  unsigned int alpn_len = 0;
  SSL_get0_alpn_selected(ssl, &alpn, &alpn_len);
  st.NegotiatedProtocol.assign(reinterpret_cast<const char*>(alpn), alpn_len);
  if (const char* sni = SSL_get_servername(ssl, TLSEXT_NAMETYPE_host_name)) st.ServerName = sni;
  // A client's chain holds the leaf; a server's does not.
  if (server) {
    if (X509* leaf = SSL_get1_peer_certificate(ssl)) st.PeerCertificates.push_back(Shared(leaf));
  }
  if (STACK_OF(X509)* chain = SSL_get_peer_cert_chain(ssl)) {
    for (int i = 0; i < sk_X509_num(chain); i++) {
      X509* c = sk_X509_value(chain, i);
      X509_up_ref(c);
      st.PeerCertificates.push_back(Shared(c));
    }
  }
  return st;
}

}  // namespace

errors::Result<std::unique_ptr<Conn>> Handshake(const ctx::Context& c, const Config& cfg,
                                                std::shared_ptr<ssh::Stream> raw, bool server,
                                                const std::string& server_name) {
  auto impl = std::make_unique<Conn::Impl>();
  impl->cfg = cfg;
  impl->raw = raw;
  auto fail = [&](errors::Error err) -> errors::Result<std::unique_ptr<Conn>> {
    raw->Close();
    return errors::Fail(std::move(err));
  };
  if (c.Done()) return fail(c.Err());
  auto sc = NewCtx(impl->cfg, server, impl.get());
  if (!sc) return fail(sc.error());
  impl->ctx = std::move(*sc);
  if (server && impl->cfg.GetConfigForClient) {
    SSL_CTX_set_client_hello_cb(impl->ctx.get(), ClientHelloHook, impl.get());
  }
  impl->ssl.reset(SSL_new(impl->ctx.get()));
  BIO* in = BIO_new(BIO_s_mem());
  BIO* out = BIO_new(BIO_s_mem());
  if (!impl->ssl || in == nullptr || out == nullptr) {
    BIO_free(in);
    BIO_free(out);
    return fail(ossl::Error("tls: connection"));
  }
  BIO_set_mem_eof_return(in, -1);
  SSL_set_bio(impl->ssl.get(), in, out);
  impl->net_in = in;
  impl->net_out = out;
  SSL* ssl = impl->ssl.get();
  if (server) {
    SSL_set_accept_state(ssl);
  } else {
    SSL_set_connect_state(ssl);
    const std::string name = cfg.ServerName.empty() ? server_name : cfg.ServerName;
    if (!name.empty() && !IsIPLiteral(name)) SSL_set_tlsext_host_name(ssl, name.c_str());
    if (!cfg.InsecureSkipVerify && !name.empty()) {
      const int ok = IsIPLiteral(name)
                         ? X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl), name.c_str())
                         : SSL_set1_host(ssl, name.c_str());
      if (ok != 1) return fail(ossl::Error("tls: server name"));
    }
  }

  std::vector<uint8_t> buf(kChunk);
  for (;;) {
    ERR_clear_error();
    const int r = SSL_do_handshake(ssl);
    const int e = r == 1 ? SSL_ERROR_NONE : SSL_get_error(ssl, r);
    // The handshake's failures still owe the peer an alert.
    const std::string pending = impl->Pending();
    errors::Error tls_err;
    if (e != SSL_ERROR_NONE && e != SSL_ERROR_WANT_READ) {
      if (!impl->hook_err.IsNil()) {
        tls_err = impl->hook_err;
      } else {
        const long v = server ? X509_V_OK : SSL_get_verify_result(ssl);
        tls_err = v != X509_V_OK ? errors::New(std::string("tls: failed to verify certificate: ") +
                                               X509_verify_cert_error_string(v))
                                 : ossl::Error("tls: handshake failed");
      }
    }
    if (!pending.empty()) {
      auto w = raw->Write(
          c, ssh::ByteView(reinterpret_cast<const uint8_t*>(pending.data()), pending.size()));
      if (!w && tls_err.IsNil()) return fail(c.Done() ? c.Err() : w.error());
    }
    if (!tls_err.IsNil()) return fail(tls_err);
    if (e == SSL_ERROR_NONE) break;
    auto n = raw->Read(c, buf);
    if (!n) return fail(c.Done() ? c.Err() : n.error());
    if (*n == 0) return fail(errors::New(std::string(kHandshakePeerClosed)));
    BIO_write(impl->net_in, buf.data(), static_cast<int>(*n));
  }
  auto conn = std::unique_ptr<Conn>(new Conn(std::move(impl)));
  conn->state_ = StateOf(ssl, server);
  return conn;
}

errors::Result<std::unique_ptr<Conn>> ClientHandshake(const ctx::Context& c, const Config& cfg,
                                                      std::shared_ptr<ssh::Stream> raw,
                                                      const std::string& server_name) {
  return Handshake(c, cfg, std::move(raw), false, server_name);
}

errors::Result<std::unique_ptr<Conn>> ServerHandshake(const ctx::Context& c, const Config& cfg,
                                                      std::shared_ptr<ssh::Stream> raw) {
  return Handshake(c, cfg, std::move(raw), true, "");
}

std::unique_ptr<Conn> PlainConn(std::shared_ptr<ssh::Stream> raw) {
  auto impl = std::make_unique<Conn::Impl>();
  impl->raw = std::move(raw);
  return std::unique_ptr<Conn>(new Conn(std::move(impl)));
}

Conn::Conn(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Conn::~Conn() { Close(); }

AuthInfo Conn::Info() const {
  AuthInfo info;
  info.State = state_;
  info.Level = impl_->ssl ? SecurityLevel::kPrivacyAndIntegrity : SecurityLevel::kNoSecurity;
  if (!state_.PeerCertificates.empty())
    info.SPIFFEID = SPIFFEIDOf(state_.PeerCertificates[0].get());
  return info;
}

bool Conn::Ended() const { return impl_->ended; }

namespace {

// Waits until fd is ready for events or c ends; false when c ended.
bool WaitFd(int fd, short events, const ctx::Context& c) {
  auto done = c.DoneFd();
  pollfd p[2] = {{fd, events, 0}, {done ? *done : -1, POLLIN, 0}};
  for (;;) {
    const int r = ::poll(p, 2, -1);
    if (r < 0 && errno == EINTR) continue;
    if (r < 0) return false;
    if (p[1].revents != 0) return false;
    return true;
  }
}

bool WriteAll(int fd, std::string_view data, const ctx::Context& c) {
  size_t off = 0;
  while (off < data.size()) {
    const ssize_t n = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
    if (n > 0) {
      off += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK) && WaitFd(fd, POLLOUT, c)) continue;
    return false;
  }
  return true;
}

}  // namespace

void Conn::Impl::PumpIn() {
  std::vector<uint8_t> buf(kBlock);
  // Records are decrypted straight into this buffer, which is kept from one
  // block to the next: no copy of the plaintext and no allocation per block.
  std::string plaintext(kBlock + kChunk, '\0');
  for (;;) {
    auto n = raw->Read(rc, buf);
    if (!n || *n == 0) break;
    if (!ssl) {
      if (!WriteAll(plain, std::string_view(reinterpret_cast<const char*>(buf.data()), *n), rc)) {
        break;
      }
      continue;
    }
    size_t len = 0;
    bool end = false;
    {
      std::lock_guard lk(mu);
      BIO_write(net_in, buf.data(), static_cast<int>(*n));
      for (;;) {
        // Room for a whole record: the engine never has to split one.
        if (plaintext.size() - len < kChunk) plaintext.resize(plaintext.size() + kBlock);
        ERR_clear_error();
        const int r =
            SSL_read(ssl.get(), plaintext.data() + len, static_cast<int>(plaintext.size() - len));
        if (r > 0) {
          len += static_cast<size_t>(r);
          continue;
        }
        end = SSL_get_error(ssl.get(), r) != SSL_ERROR_WANT_READ;
        break;
      }
      ossl::ClearErrors();
      // Post-handshake replies (a key update's answer).
      Enqueue(Pending());
    }
    if (!WriteAll(plain, std::string_view(plaintext.data(), len), rc) || end) break;
  }
  Finish();
}

void Conn::Impl::PumpOut() {
  std::vector<char> block(kBlock);
  char* buf = block.data();
  for (;;) {
    // Read first and wait only when nothing is there: a busy stream costs
    // one system call per block, not two.
    const ssize_t n = ::recv(plain, buf, block.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
      if (!WaitFd(plain, POLLIN, rc)) break;
      continue;
    }
    if (!ssl) {
      if (n <= 0) break;
      if (!raw->Write(rc, ssh::ByteView(reinterpret_cast<const uint8_t*>(buf), size_t(n)))) break;
      continue;
    }
    if (!WaitRoom()) break;
    std::string records;
    {
      std::lock_guard lk(mu);
      if (n <= 0) {
        // The RPC side is done with the connection: tell the peer properly,
        // then end it once the queue is written.
        SSL_shutdown(ssl.get());
        Enqueue(Pending());
        {
          std::lock_guard ql(qmu);
          qdrain = true;
        }
        qcv.notify_all();
        return;
      }
      if (SSL_write(ssl.get(), buf, static_cast<int>(n)) != n) {
        ossl::ClearErrors();
        break;
      }
      records = Pending();
      if (records.empty() || !ClaimOrEnqueue(records)) continue;
    }
    // Claimed under mu, so no later records can be written before these.
    auto w = raw->Write(
        rc, ssh::ByteView(reinterpret_cast<const uint8_t*>(records.data()), records.size()));
    Release();
    if (!w) break;
  }
  Finish();
}

void Conn::Impl::PumpWrite() {
  for (;;) {
    std::string records;
    {
      std::unique_lock lk(qmu);
      qcv.wait(lk, [this] { return qstop || (!writing && (qdrain || !queue.empty())); });
      if (qstop || queue.empty()) break;
      records = std::move(queue.front());
      queue.pop_front();
      writing = true;
    }
    auto w = raw->Write(
        rc, ssh::ByteView(reinterpret_cast<const uint8_t*>(records.data()), records.size()));
    {
      std::lock_guard lk(qmu);
      queued -= records.size();
      writing = false;
    }
    // Without a waiter this costs no system call.
    room.notify_all();
    if (!w) break;
  }
  Finish();
}

errors::Status Conn::Relay(int plain_fd) {
  Impl& m = *impl_;
  if (m.plain >= 0) {
    ::close(plain_fd);
    return errors::Fail(errors::New("tls: connection already relayed"));
  }
  m.plain = plain_fd;
  const int flags = ::fcntl(plain_fd, F_GETFL);
  if (flags < 0 || ::fcntl(plain_fd, F_SETFL, flags | O_NONBLOCK) < 0) {
    return errors::Fail(errors::SyscallErrno("fcntl", errno));
  }
  std::tie(m.rc, m.cancel) = ctx::WithCancel(ctx::Background());
  if (auto fd = m.rc.DoneFd(); !fd) return errors::Fail(fd.error());
  errors::Status started = conc::StartThreadInto(m.in, [&m] { m.PumpIn(); });
  if (started) started = conc::StartThreadInto(m.out, [&m] { m.PumpOut(); });
  if (started && m.ssl) started = conc::StartThreadInto(m.writer, [&m] { m.PumpWrite(); });
  if (!started) {
    m.Finish();
    if (m.in.joinable()) m.in.join();
    if (m.out.joinable()) m.out.join();
    return errors::Fail(errors::Errorf("tls: relay thread: %w", started.error()));
  }
  return {};
}

void Conn::Close() {
  if (!impl_) return;
  impl_->Finish();
  if (impl_->in.joinable()) impl_->in.join();
  if (impl_->out.joinable()) impl_->out.join();
  if (impl_->writer.joinable()) impl_->writer.join();
  if (impl_->plain >= 0) {
    ::close(impl_->plain);
    impl_->plain = -1;
  }
}

}  // namespace utils::ugrpc
