// The recording verifiers. Ed25519Verifier proves each signed block of one
// recording with the gateway signing keys that the service lists for the
// block's key id, and enforces the rules that tie the blocks together:
// periods never fall under one key id, counters run 1, 2, 3 ... without
// gaps, and from format version 2 on every block carries the SHA-512/256 of
// the one before it. InsecureEd25519Verifier only parses and decodes.
// A verifier serves one file from one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "connection_log.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "jose/jose.h"

namespace gateway::gwd {

namespace cl = ::connection_log;

// The only key algorithm a usable signing key may name, compared exactly.
inline constexpr std::string_view kSigningKeyAlgorithm = "ED25519";

// Fetches the gateway signing keys registered under a key id, in period
// order (the team client's GatewaySigningKeys).
using SigningKeyFetcher = std::function<errors::Result<std::vector<jose::JSONWebKey>>(
    const ctx::Context&, std::string_view key_id)>;

class Verifier {
 public:
  virtual ~Verifier() = default;
  // The Frames payload of one signed block (the data of one Block), or why
  // the block is refused.
  virtual errors::Result<cl::Frames> Verify(const ctx::Context& c, std::string_view block) = 0;
};

class Ed25519Verifier : public Verifier {
 public:
  Ed25519Verifier(SigningKeyFetcher client, bool verify_hashes);
  // Checks, in order: layout, key id and period, counter, key list (fetched
  // once per key id; a failed fetch is not kept), key choice, algorithm,
  // key material, signature, payload, hash chain. The first failure ends
  // the call, and the verifier is not to be used again after one.
  errors::Result<cl::Frames> Verify(const ctx::Context& c, std::string_view block) override;

 private:
  SigningKeyFetcher client_;
  std::string currentKeyID_;
  uint16_t currentPeriodIncrement_ = 0;
  uint32_t nextBlockCounter_ = 1;
  std::map<std::string, std::vector<jose::JSONWebKey>, std::less<>> cachedSigningKeys_;
  bool verifyHashes_;
  std::string prevBlockSha512_256Hash_;
};

std::unique_ptr<Verifier> NewEd25519Verifier(SigningKeyFetcher client, bool verify_hashes);

// Parses and decodes without proving anything: for exports that the user
// asked not to verify.
class InsecureEd25519Verifier : public Verifier {
 public:
  errors::Result<cl::Frames> Verify(const ctx::Context& c, std::string_view block) override;
};

// The SHA-512/256 digest of data.
std::string Sha512_256(std::string_view data);

}  // namespace gateway::gwd
