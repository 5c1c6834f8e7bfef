// The client side of a broker's RDPTunnel service for one RDP session: it
// opens the session (and the password the broker seals to this client's
// key), fetches the fingerprint of the target's RDP certificate, and relays
// one viewer connection over a TransportRDP stream. Every operation runs on
// an RPC connection of its own: mutual TLS with the client key pair, the
// broker's certificate pinned, user agent "vdk-proxy/<version>", keep-alive
// pings; nothing is retried and a failed call leaves the client usable.
//
// Threads: the launcher calls the operations one after another; ProxyRDP
// runs on the proxy's task once CreateSession has returned.
#pragma once

#include <openssl/evp.h>
#include <openssl/x509.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "slog/slog.h"
#include "stream/stream.h"
#include "utils/ugrpc/client.h"
#include "utils/ugrpc/tls.h"

namespace local::clientproxy {

struct ClientOptions {
  // The broker as an RPC target, "host:port".
  std::string Destination;
  // The accepted broker certificates, each a PEM text whose first block is
  // a CERTIFICATE.
  std::vector<std::string> TrustedServerCA;
  // The client certificate and its private key (PEM); the key must be RSA.
  std::string ClientCertificate;
  std::string ClientPrivateKey;
};

struct RemoteSession {
  std::string SessionID;
  std::string Password;  // empty when the broker supplied none; never logged
  std::string Domain;    // may be empty
};

struct RemoteServerCertFingerprint {
  std::string Fingerprint;  // as the broker sent it (a SHA-1 digest)
};

// How the broker protects CreateSession's password.
inline constexpr int kPasswordEncryptTypeAEAD = 0;   // sealed under the session key
inline constexpr int kPasswordEncryptTypeEmpty = 1;  // no password issued

class TransportClient {
 public:
  // Use NewTransportClient.
  TransportClient(ClientOptions opts, utils::ugrpc::Certificate pair,
                  std::vector<std::shared_ptr<X509>> expected);

  // Opens a session on the broker (the request carries only passwordLogin).
  // Fails with the call's error; for an answer of type EMPTY to a request
  // without passwordLogin "CreateSession: Password encryption: Empty
  // encryption type: 1"; for a type other than 0 and 1 "CreateSession:
  // Password encryption: Unknown encryption type: %d"; with the error of
  // opening the sealed password. Every answered call replaces the session
  // id that ProxyRDP sends, also one that then fails on the password.
  errors::Result<RemoteSession> CreateSession(const ctx::Context& c, bool password_login);

  // The fingerprint of the target's RDP certificate, bytes unchanged. A
  // failure is logged ("Error in GetRemoteServerCert") and returned.
  errors::Result<RemoteServerCertFingerprint> GetRemoteServerCert(const ctx::Context& c);

  // Relays conn over a new TransportRDP stream on a new connection, under
  // no deadline, until either side ends; the stream's first frame carries
  // the session id. Returns the relay's first result (the end of either
  // side is success); all its tasks have ended when it returns.
  errors::Status ProxyRDP(const std::shared_ptr<stream::ReadWriteCloser>& conn);

  // The session id of the last answered CreateSession ("" before).
  std::string SessionID() const;

  // Where records go (the process logger by default).
  void SetLogger(slog::Logger l) { log_ = std::move(l); }

 private:
  // A fresh, not yet connected RPC connection to the broker.
  std::unique_ptr<utils::ugrpc::ClientConn> conn() const;

  ClientOptions opts_;
  std::shared_ptr<EVP_PKEY> pk_;
  utils::ugrpc::Certificate tls_cert_;
  std::vector<std::shared_ptr<X509>> expected_host_certs_;
  mutable std::mutex mu_;
  std::string session_id_;
  slog::Logger log_;
};

// Parses the key pair (the key must be RSA: "the client key is <kind>, not
// RSA: it cannot open the broker's session key") and the trusted
// certificates in order ("no PEM block found", "invalid PEM block type", or
// the certificate parser's error). Opens nothing.
errors::Result<std::shared_ptr<TransportClient>> NewTransportClient(ClientOptions opts);

}  // namespace local::clientproxy
