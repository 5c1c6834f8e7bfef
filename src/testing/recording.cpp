#include "testing/recording.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/rand.h>

#include <memory>
#include <nlohmann/json.hpp>

#include "gateway/gwd/verifier.h"

namespace vdktest {
namespace {

std::string B64URL(std::string_view raw) {
  std::string out(4 * ((raw.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(raw.data()),
                          static_cast<int>(raw.size()));
  out.resize(static_cast<size_t>(n));
  for (char& c : out) c = c == '+' ? '-' : c == '/' ? '_' : c;
  while (!out.empty() && out.back() == '=') out.pop_back();
  return out;
}

std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> PrivateKey(const std::string& seed) {
  return {EVP_PKEY_new_raw_private_key(EVP_PKEY_ED25519, nullptr,
                                       reinterpret_cast<const unsigned char*>(seed.data()), 32),
          &EVP_PKEY_free};
}

void PutLE(std::string& out, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}

std::string SSHString(std::string_view s) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(s.size() >> (8 * i)));
  out.append(s);
  return out;
}

std::string U32BE(uint32_t v) {
  std::string out;
  for (int i = 3; i >= 0; --i) out.push_back(static_cast<char>(v >> (8 * i)));
  return out;
}

}  // namespace

std::string Varint(uint64_t v) {
  std::string out;
  while (v >= 0x80) {
    out.push_back(static_cast<char>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
  return out;
}

void RecordingSigner::AddKeyID(const std::string& key_id, int periods) {
  auto& keys = private_keys_[key_id];
  for (int i = 0; i < periods; ++i) {
    std::string seed(32, '\0');
    RAND_bytes(reinterpret_cast<unsigned char*>(seed.data()), 32);
    keys.push_back(seed);
  }
}

std::string RecordingSigner::PublicKey(const std::string& key_id, int period) const {
  auto key = PrivateKey(private_keys_.at(key_id).at(static_cast<size_t>(period - 1)));
  std::string pub(32, '\0');
  size_t len = pub.size();
  EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(pub.data()), &len);
  return pub;
}

std::string RecordingSigner::KeysAnswer(const std::string& key_id, const std::string& alg) const {
  nlohmann::json keys = nlohmann::json::array();
  auto it = private_keys_.find(key_id);
  if (it != private_keys_.end()) {
    for (size_t i = 0; i < it->second.size(); ++i) {
      keys.push_back({{"kty", "OKP"},
                      {"crv", "Ed25519"},
                      {"x", B64URL(PublicKey(key_id, static_cast<int>(i + 1)))},
                      {"alg", alg},
                      {"kid", key_id + "/" + std::to_string(i + 1)}});
    }
  }
  return nlohmann::json{{"public_keys", keys}}.dump();
}

std::string RecordingSigner::Sign(const std::string& key_id, uint16_t period, uint32_t counter,
                                  const std::string& payload, const std::string& sign_with) const {
  std::string out = "S2";
  PutLE(out, key_id.size(), 2);
  out += key_id;
  PutLE(out, period, 2);
  PutLE(out, counter, 4);
  out += payload;
  const auto& keys = private_keys_.at(sign_with.empty() ? key_id : sign_with);
  size_t index = period == 0 ? 0 : std::min<size_t>(period - 1, keys.size() - 1);
  auto key = PrivateKey(keys.at(index));
  std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> md(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
  unsigned char sig[64];
  size_t len = sizeof sig;
  EXPECT_EQ(EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()), 1);
  EXPECT_EQ(EVP_DigestSign(md.get(), sig, &len, reinterpret_cast<const unsigned char*>(out.data()),
                           out.size()),
            1);
  out.append(reinterpret_cast<char*>(sig), len);
  return out;
}

RecordingBuilder::RecordingBuilder(RecordingSigner& signer, int version, std::string id)
    : key_id(std::move(id)), signer_(signer), version_(version) {}

cl::Frames RecordingBuilder::NextFrames(std::vector<cl::Frame> frames) const {
  cl::Frames f;
  for (auto& fr : frames) *f.add_frames() = std::move(fr);
  if (version_ >= 2 && !blocks_.empty())
    f.set_previous_block_sha512_256(gateway::gwd::Sha512_256(blocks_.back()));
  return f;
}

void RecordingBuilder::Add(std::vector<cl::Frame> frames) {
  std::string payload = NextFrames(std::move(frames)).SerializeAsString();
  blocks_.push_back(
      signer_.Sign(key_id, period, static_cast<uint32_t>(blocks_.size() + 1), payload));
}

void RecordingBuilder::AddSigned(std::string signed_block) {
  blocks_.push_back(std::move(signed_block));
}

std::string FrameBlock(const std::string& signed_block) {
  cl::Block b;
  b.set_data(signed_block);
  std::string bytes = b.SerializeAsString();
  return Varint(bytes.size()) + bytes;
}

std::string RecordingBuilder::File() const { return FileAs(version_); }

std::string RecordingBuilder::FileAs(int version) const {
  std::string out = "YBX";
  out.push_back(static_cast<char>(version));
  out.push_back('\0');
  for (const auto& b : blocks_) out += FrameBlock(b);
  return out;
}

cl::Frame SSHMetadataFrame(int64_t offset) {
  cl::Frame f;
  f.set_offset(offset);
  auto* m = f.mutable_connection_metadata();
  m->set_connection_id("conn-1");
  m->set_user_name("ann");
  m->set_team_name("acme");
  m->mutable_ssh_connection_info()->set_ssh_username("root");
  m->mutable_ssh_connection_info()->add_targets("db1");
  return f;
}

cl::Frame RDPMetadataFrame(int64_t offset) {
  cl::Frame f;
  f.set_offset(offset);
  auto* m = f.mutable_connection_metadata();
  m->set_connection_id("conn-2");
  m->mutable_rdp_connection_info()->set_rdp_username("Administrator");
  return f;
}

cl::Frame IoFrame(int64_t offset, int direction, const std::string& data, int64_t channel) {
  cl::Frame f;
  f.set_offset(offset);
  auto* io = f.mutable_log_request()->mutable_io();
  io->set_channelid(channel);
  io->set_direction(static_cast<cl::Direction>(direction));
  io->set_data(data);
  return f;
}

cl::Frame PtyReqFrame(int64_t offset, const std::string& term, uint32_t cols, uint32_t rows,
                      const std::string& extra) {
  cl::Frame f = RequestFrame(offset, "pty-req");
  std::string payload = SSHString(term) + U32BE(cols) + U32BE(rows) + U32BE(640) + U32BE(480) +
                        SSHString(std::string("\x00", 1)) + extra;
  f.mutable_log_request()->mutable_request()->mutable_request()->set_payload(payload);
  return f;
}

cl::Frame RequestFrame(int64_t offset, const std::string& type) {
  cl::Frame f;
  f.set_offset(offset);
  auto* r = f.mutable_log_request()->mutable_request();
  r->set_id(1);
  r->mutable_request()->set_type(type);
  r->mutable_request()->set_wantreply(true);
  return f;
}

cl::Frame RDPStreamFrame(int64_t offset, const std::string& payload) {
  cl::Frame f;
  f.set_offset(offset);
  f.mutable_log_request()->mutable_rdpstream()->set_payload(payload);
  return f;
}

cl::Frame EndFrame(int64_t offset) {
  cl::Frame f;
  f.set_offset(offset);
  f.mutable_end_of_transmission()->mutable_time()->set_seconds(1700000000);
  return f;
}

}  // namespace vdktest
