// On-demand user creation: a target whose route says it needs a broker
// session carries an Options record on its in-memory ssh_config block; before
// SSH is spoken to the target, the client asks the target's broker (reached
// through the same hop chain) to create the session, over mutual TLS with a
// pinned broker certificate.
//
// The broker's RPC client is behind BrokerConnector, chosen at one place
// (DefaultBrokerConnector: the broker protocol over our RPC connections,
// the broker's certificate pinned, keep-alives on, every connection through
// the caller's dialer).
//
// Threads: TriggerUserCreation blocks its caller for the whole call and
// keeps nothing; calls may run at once.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "client/sdk/connection_info.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ossl/ossl.h"
#include "ssh/stream.h"
#include "sshutils/conf/host.h"

namespace local::sshclient::ondemand {

// The namespace the record is stored under on a block.
inline constexpr char kOptionsNamespace[] = "vdk-ondemand-options";
// The RPC client's name in its user agent ("vdk-on-demand-rpc/<version>").
inline constexpr char kUserAgentName[] = "on-demand-rpc";

struct Options {
  // The broker's certificates (PEM, one CERTIFICATE block each); the broker
  // must present one of them exactly.
  std::vector<std::string> HostCerts;
  int64_t BrokerPort = 0;
  // Reached through the target's hop chain, never resolved here.
  std::string BrokerAddress;
  // The client's certificate and private key (PEM) in its details.
  std::shared_ptr<const client::sdk::BrokerCredential> Credentials;
  // JSON of the resolved target's metadata, sent unchanged.
  std::string Payload;
};

// The record stored on block, or null when none (or a value of another
// kind) is. Stores, SetOptions replacing an earlier value.
std::shared_ptr<Options> GetOptions(const sshutils::conf::Host& block);
void SetOptions(sshutils::conf::Host& block, std::shared_ptr<Options> opts);

// Opens a stream to the broker through the hop chain.
using DialFunc = std::function<errors::Result<std::shared_ptr<ssh::Stream>>(const ctx::Context&)>;

// What an RPC client to the broker is made from.
struct BrokerTarget {
  // Host and port in the standard form ("10.0.0.5:8443", "[2001:db8::5]:8443");
  // the RPC authority only: the stream comes from Dial.
  std::string Target;
  // Parsed already; the broker's certificate must equal one of them.
  std::vector<std::shared_ptr<X509>> HostCerts;
  std::shared_ptr<X509> ClientCert;
  std::shared_ptr<EVP_PKEY> ClientKey;
  // "vdk-on-demand-rpc/<version>".
  std::string UserAgent;
  // Every connection the client makes goes through here, whatever address
  // the RPC layer names.
  DialFunc Dial;
};

// A connected broker RPC client; destroying it closes the stream it dialled
// (and so the hop chain under it).
class BrokerSession {
 public:
  virtual ~BrokerSession() = default;
  // The broker's CreateSession with payload, no password login and no sudo
  // command bundles; the answer is not needed.
  virtual errors::Status CreateSession(const ctx::Context& c, const std::string& payload) = 0;
};

// Makes broker RPC clients.
class BrokerConnector {
 public:
  virtual ~BrokerConnector() = default;
  virtual errors::Result<std::unique_ptr<BrokerSession>> NewClient(const ctx::Context& c,
                                                                   BrokerTarget target) = 0;
};

// The process's connector. Its clients connect at the first call and close
// the dialled stream when they are destroyed.
BrokerConnector& DefaultBrokerConnector();

// Asks the broker of opts to create the user's session: the client key
// pair and every HostCerts entry must parse (else nothing is dialled), then
// CreateSession over a new RPC client through dial. Each failure is logged
// once and returned.
errors::Status TriggerUserCreation(const ctx::Context& c, DialFunc dial, const Options& opts);
// The same with the given connector.
errors::Status TriggerUserCreation(const ctx::Context& c, DialFunc dial, const Options& opts,
                                   BrokerConnector& connector);

}  // namespace local::sshclient::ondemand
