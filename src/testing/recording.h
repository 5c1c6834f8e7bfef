// Session recordings made in tests: Ed25519 signing keys per key id, signed
// blocks laid out as the gateways write them, whole recording files of
// either format version, and the frames that fill them. Also the gateway
// signing-key answer of the service for a key id. Used from one thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "connection_log.pb.h"

namespace vdktest {

namespace cl = ::connection_log;

// A base-128 varint as protobuf writes it.
std::string Varint(uint64_t v);

class RecordingSigner {
 public:
  // Makes `periods` fresh Ed25519 keys for key_id (period p uses key p-1).
  void AddKeyID(const std::string& key_id, int periods);
  // The raw 32-byte public key of a period (1-based).
  std::string PublicKey(const std::string& key_id, int period) const;
  // The JWK list {"public_keys": [...]} the service answers for key_id,
  // each key "kty" OKP, "crv" Ed25519 and "alg" as given.
  std::string KeysAnswer(const std::string& key_id, const std::string& alg = "ED25519") const;
  // A signed block over the fields; key_id/period choose the signing key
  // (use sign_with to sign with another key id's key).
  std::string Sign(const std::string& key_id, uint16_t period, uint32_t counter,
                   const std::string& payload, const std::string& sign_with = "") const;

 private:
  std::map<std::string, std::vector<std::string>> private_keys_;  // raw 32-byte seeds
};

// Builds a recording block by block: counters 1, 2, ... and, for version 2,
// the hash chain, unless a block is added with explicit fields.
class RecordingBuilder {
 public:
  RecordingBuilder(RecordingSigner& signer, int version, std::string key_id = "gw-1");

  // Adds one block holding frames, signed with the current key id and period.
  void Add(std::vector<cl::Frame> frames);
  // Adds a block of raw signed bytes as it is.
  void AddSigned(std::string signed_block);
  // The signed blocks so far.
  const std::vector<std::string>& Blocks() const { return blocks_; }
  // The Frames payload for the next block (hash chain filled for version 2).
  cl::Frames NextFrames(std::vector<cl::Frame> frames) const;

  std::string key_id;
  uint16_t period = 1;

  // Header and every block, each framed by its varint length.
  std::string File() const;
  // The file with the header's version byte replaced.
  std::string FileAs(int version) const;

 private:
  RecordingSigner& signer_;
  int version_;
  std::vector<std::string> blocks_;
};

// The framed form of one Block record holding signed.
std::string FrameBlock(const std::string& signed_block);

// Frames.
cl::Frame SSHMetadataFrame(int64_t offset = 0);
cl::Frame RDPMetadataFrame(int64_t offset = 0);
cl::Frame IoFrame(int64_t offset, int direction, const std::string& data, int64_t channel = 0);
// A "pty-req" channel request; extra bytes are appended to the payload.
cl::Frame PtyReqFrame(int64_t offset, const std::string& term, uint32_t cols, uint32_t rows,
                      const std::string& extra = "");
cl::Frame RequestFrame(int64_t offset, const std::string& type);
cl::Frame RDPStreamFrame(int64_t offset, const std::string& payload);
cl::Frame EndFrame(int64_t offset);

}  // namespace vdktest
