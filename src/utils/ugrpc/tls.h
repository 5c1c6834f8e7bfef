// TLS for RPC connections, done with OpenSSL over any byte stream (a socket,
// a channel through SSH hops) rather than by the RPC library, whose own TLS
// insists on ALPN and has no hooks for pinned peers or a minimum version.
//
// Config is the settings record (the values of the TLS protocol's own
// numbering: versions 0x0303 for 1.2, suite codes as on the wire);
// ApplyDefaults gives the settings RPC connections run with. Conn is one
// finished handshake: the connection state the peer showed, and the record
// layer, which Relay pumps to the plaintext end of a socket pair for the RPC
// library.
//
// Threads: a Config is a value; a Conn's relay runs on threads of its own
// that Stop (or the destructor) joins.
#pragma once

#include <openssl/ssl.h>
#include <openssl/x509.h>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "netaddr/netaddr.h"
#include "ssh/stream.h"

namespace utils::ugrpc {

// The failure of a handshake whose peer closed the connection before it was
// through (a server that gave up a silent connection, say).
inline constexpr std::string_view kHandshakePeerClosed =
    "tls: handshake failed: the peer closed the connection";

inline constexpr uint16_t kVersionTLS10 = 0x0301;
inline constexpr uint16_t kVersionTLS11 = 0x0302;
inline constexpr uint16_t kVersionTLS12 = 0x0303;
inline constexpr uint16_t kVersionTLS13 = 0x0304;

// A certificate chain (leaf first) with the leaf's private key.
struct Certificate {
  std::vector<std::shared_ptr<X509>> Chain;
  std::shared_ptr<EVP_PKEY> PrivateKey;
};

// Parses a PEM certificate chain and a PEM private key that must belong to
// the leaf (the first certificate).
errors::Result<Certificate> X509KeyPair(const std::string& cert_pem, const std::string& key_pem);
// The first CERTIFICATE block of pem: "no PEM block found" without any,
// "invalid PEM block type" when the first block is another kind.
errors::Result<std::shared_ptr<X509>> UnmarshalX509Certificate(const std::string& pem);
// The DER bytes of cert.
std::string DER(X509* cert);

// How a server asks for client certificates.
enum class ClientAuth {
  kNone,
  kRequest,           // asked for, not required, not verified
  kRequireAny,        // required, not verified (the handler judges it)
  kVerifyIfGiven,     // verified against ClientCAs when one is sent
  kRequireAndVerify,  // required and verified against ClientCAs
};

struct ClientHello {
  std::string ServerName;  // SNI, empty when none was sent
};

struct Config;
// A server's per-client settings: nothing keeps the server's own.
using ConfigForClient =
    std::function<errors::Result<std::optional<Config>>(const ClientHello& hello)>;

struct Config {
  // Presented to the peer (the first one only).
  std::vector<Certificate> Certificates;
  // ALPN protocols offered (client) or accepted in this order (server).
  std::vector<std::string> NextProtos;
  uint16_t MinVersion = 0;  // 0: unset
  uint16_t MaxVersion = 0;  // 0: unset
  // TLS 1.2 and earlier suites by wire code; empty: the defaults. TLS 1.3
  // suites are not configurable.
  std::vector<uint16_t> CipherSuites;
  // Client: the name sent as SNI (never an IP literal) and verified.
  std::string ServerName;
  // Client: no chain or name check (a pin check must take its place).
  bool InsecureSkipVerify = false;
  // Client: run inside the handshake on the certificates the server sent
  // (DER, leaf first), after the chain check when there is one; a failure
  // fails the handshake with that error.
  std::function<errors::Status(const std::vector<std::string>& raw_certs)> VerifyPeerCertificate;
  // Client: the roots the server's chain must lead to; empty: the system's.
  std::vector<std::shared_ptr<X509>> RootCAs;
  // Server.
  ClientAuth ClientAuthMode = ClientAuth::kNone;
  std::vector<std::shared_ptr<X509>> ClientCAs;
  ConfigForClient GetConfigForClient;
};

// ECDHE with AES-GCM or ChaCha20-Poly1305, the suites TLS 1.2 keeps under
// HTTP/2; never one of kForbiddenSuites.
const std::vector<uint16_t>& DefaultCipherSuites();
// The TLS 1.2 suites HTTP/2 forbids that TLS libraries still offer.
const std::vector<uint16_t>& ForbiddenCipherSuites();

// A copy of cfg (empty settings when absent) with "h2" offered (appended
// once), a minimum of TLS 1.2 when none is set and the maximum is unset or
// at least 1.2, the default suites when none are set, and a per-client hook
// whose successful result gets the same treatment.
Config ApplyDefaults(const Config* cfg);

// How one connection's handshake went.
struct ConnectionState {
  uint16_t Version = 0;
  uint16_t CipherSuite = 0;
  std::string NegotiatedProtocol;  // empty when the peer chose none
  std::string ServerName;          // the SNI the client sent
  // Leaf first; empty when the peer showed none.
  std::vector<std::shared_ptr<X509>> PeerCertificates;
};

enum class SecurityLevel {
  kInvalid = 0,
  kNoSecurity = 1,
  kIntegrityOnly = 2,
  kPrivacyAndIntegrity = 3
};

// What a connection's peer proved.
struct AuthInfo {
  ConnectionState State;
  SecurityLevel Level = SecurityLevel::kPrivacyAndIntegrity;
  // "spiffe://..." when the leaf carries exactly one URI name and it is a
  // valid SPIFFE ID.
  std::optional<std::string> SPIFFEID;
  // The peer's address ("host:port") when the listener knows it (TCP);
  // empty otherwise. Filled in by the server.
  std::string RemoteAddr;
};

// The SPIFFE ID of a leaf certificate, if it names one.
std::optional<std::string> SPIFFEIDOf(X509* leaf);

// A handshake finished over a raw stream. Owns the raw stream.
class Conn {
 public:
  struct Impl;
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  const ConnectionState& State() const { return state_; }
  AuthInfo Info() const;

  // Starts pumping: plaintext from and to plain_fd (the caller's end of a
  // socket pair, which the Conn then owns), records from and to the raw
  // stream (three threads: one per direction, one writing records). The
  // plaintext side's end sends close_notify first; either side's end ends
  // both. At most once.
  errors::Status Relay(int plain_fd);
  // Ends the connection at once: closes the raw stream and the plaintext
  // end, joins the relay. Idempotent.
  void Close();
  // Whether the relay has ended by itself.
  bool Ended() const;

 private:
  friend std::unique_ptr<Conn> PlainConn(std::shared_ptr<ssh::Stream> raw);
  friend errors::Result<std::unique_ptr<Conn>> Handshake(const ctx::Context&, const Config&,
                                                         std::shared_ptr<ssh::Stream>, bool,
                                                         const std::string&);
  explicit Conn(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
  ConnectionState state_;
};

// Turns Nagle's algorithm off on a TCP socket (the kit's netaddr::SetNoDelay;
// failures are ignored: the connection works either way). RPC frames are
// small and answered, and a record held for the peer's delayed
// acknowledgement costs each exchange about 40 ms.
inline void SetNoDelay(int fd) { (void)netaddr::SetNoDelay(fd); }

// A connection without TLS: Relay copies the raw bytes as they are.
std::unique_ptr<Conn> PlainConn(std::shared_ptr<ssh::Stream> raw);

// A client handshake over raw under c (its end closes raw and fails with
// c's error). server_name is the name for SNI and verification when cfg
// names none; an IP literal is verified as an address and not sent as SNI.
// A failure closes raw.
errors::Result<std::unique_ptr<Conn>> ClientHandshake(const ctx::Context& c, const Config& cfg,
                                                      std::shared_ptr<ssh::Stream> raw,
                                                      const std::string& server_name);
// A server handshake over raw under c. A failure closes raw.
errors::Result<std::unique_ptr<Conn>> ServerHandshake(const ctx::Context& c, const Config& cfg,
                                                      std::shared_ptr<ssh::Stream> raw);

}  // namespace utils::ugrpc
