/*
 * Turns one signed block into its decoded frames, or into the reason it is refused.
 * Ed25519Verifier checks a block against state left by the blocks before it (key id, period,
 * counter, cached keys, previous hash), so blocks must be passed in file order. The counter moves
 * on only when a block has passed every check. InsecureEd25519Verifier shares the layout parser
 * and DecodeFrames but keeps no state.
 */
#include "gateway/gwd/verifier.h"

#include <openssl/evp.h>

#include "keyutil/keyutil.h"
#include "signedblock/signedblock.h"
#include "slog/slog.h"
#include "text/hex.h"

namespace gateway::gwd {
namespace {

errors::Result<cl::Frames> DecodeFrames(std::string_view data) {
  cl::Frames frames;
  if (!frames.ParseFromArray(data.data(), static_cast<int>(data.size()))) {
    return errors::Fail(
        errors::Errorf("malformatted data frames: %w",
                       errors::New("proto: cannot parse invalid wire-format data")));
  }
  return frames;
}

// The raw public half of an Ed25519 key, or nothing for any other key.
std::optional<std::string> Ed25519PublicBytes(const keyutil::Key& key) {
  // The type is checked first because a key's algorithm label says nothing about its material: an
  // EC key can be labelled ED25519.
  if (!key || key.Type() != keyutil::KeyType::kEd25519) return std::nullopt;
  std::string raw(32, '\0');
  size_t len = raw.size();
  // len goes in as the room available and comes back as the length written; anything but 32 bytes
  // is refused.
  if (EVP_PKEY_get_raw_public_key(key.get(), reinterpret_cast<unsigned char*>(raw.data()), &len) !=
          1 ||
      len != raw.size()) {
    return std::nullopt;
  }
  return raw;
}

}  // namespace

// Returns the 32 raw bytes, not hex, because that is the form in which blocks carry the hash.
std::string Sha512_256(std::string_view data) {
  unsigned char out[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_Digest(data.data(), data.size(), out, &len, EVP_sha512_256(), nullptr);
  return std::string(reinterpret_cast<char*>(out), len);
}

Ed25519Verifier::Ed25519Verifier(SigningKeyFetcher client, bool verify_hashes)
    : client_(std::move(client)), verifyHashes_(verify_hashes) {}

std::unique_ptr<Verifier> NewEd25519Verifier(SigningKeyFetcher client, bool verify_hashes) {
  return std::make_unique<Ed25519Verifier>(std::move(client), verify_hashes);
}

errors::Result<cl::Frames> Ed25519Verifier::Verify(const ctx::Context& c, std::string_view block) {
  auto parsed = signedblock::Parse(block);
  if (!parsed) {
    return errors::Fail(
        errors::Errorf("unexpected error trying to parse signed block: %w", parsed.error()));
  }
  const signedblock::Parsed& p = *parsed;

  // A new key id brings its own period count. After A at period 5, a block of B at period 1 is
  // accepted, because the current period is set to 1 before the comparison below.
  if (p.KeyID != currentKeyID_) {
    currentKeyID_ = std::string(p.KeyID);
    currentPeriodIncrement_ = p.PeriodIncrement;
  }
  // Periods may skip ahead, say from 2 to 5, and may repeat; only a step back under the same key
  // id is refused.
  if (p.PeriodIncrement > currentPeriodIncrement_) {
    currentPeriodIncrement_ = p.PeriodIncrement;
  } else if (p.PeriodIncrement < currentPeriodIncrement_) {
    return errors::Fail(
        errors::New("invalid block: signing key identifier specifies invalid time period"));
  }
  // The counter runs across key ids. After blocks 1 and 2, a block numbered 4 is refused against
  // the expected 3, before any key is fetched for it.
  if (p.Counter != nextBlockCounter_) {
    return errors::Fail(errors::Errorf(
        "unexpected block counter '%d' does not match expected counter '%d'. data may have been "
        "removed from the session log",
        p.Counter, nextBlockCounter_));
  }

  auto cached = cachedSigningKeys_.find(p.KeyID);
  if (cached == cachedSigningKeys_.end()) {
    auto fetched = client_(c, p.KeyID);
    if (!fetched) {
      return errors::Fail(
          errors::Errorf("unexpected error retrieving gateway signing keys from YBX platform: %w",
                         fetched.error()));
    }
    // Reached only after a successful fetch, so a failure leaves no entry behind and a later
    // lookup would fetch again.
    cached = cachedSigningKeys_.emplace(std::string(p.KeyID), std::move(*fetched)).first;
  }
  const std::vector<jose::JSONWebKey>& keys = cached->second;
  // Periods count from 1 while the list counts from 0: with 5 keys, period 5 picks keys[4] and
  // period 6 is refused. Zero must be caught here or the subtraction below would index outside the
  // list.
  if (p.PeriodIncrement == 0 || p.PeriodIncrement > keys.size()) {
    return errors::Fail(
        errors::New("invalid block: key reference does not correspond to any known valid signing "
                    "key"));
  }
  const jose::JSONWebKey& key = keys[p.PeriodIncrement - 1];
  if (key.Algorithm != kSigningKeyAlgorithm) {
    return errors::Fail(errors::Errorf(
        "invalid signing key: key references unknown signature algorithm '%s'", key.Algorithm));
  }
  auto raw_key = Ed25519PublicBytes(key.Key);
  if (!raw_key) {
    return errors::Fail(
        errors::New("invalid signing key: could not use key data as an ed25519 public key"));
  }
  // Runs before DecodeFrames so that unproved bytes never reach the payload parser.
  if (auto st = p.Verify(*raw_key); !st) {
    return errors::Fail(errors::Errorf("validation with signing key failed: %w", st.error()));
  }
  auto frames = DecodeFrames(p.Data);
  if (!frames) return frames;

  const std::string& carried = frames->previous_block_sha512_256();
  if (verifyHashes_) {
    // The first block has no predecessor, so whatever hash it carries is ignored.
    if (nextBlockCounter_ > 1) {
      slog::Default().Debug("verifying hash for preceding block",
                            slog::Uint64("blockCounter", p.Counter));
      if (carried != prevBlockSha512_256Hash_) {
        return errors::Fail(errors::Errorf(
            "block %d hash does not match expected hash: expected %s, got %s. this log file may "
            "have been tampered with!",
            p.Counter, text::HexEncode(carried), text::HexEncode(prevBlockSha512_256Hash_)));
      }
    }
    // Covers the whole signed block, not just its payload. It must follow the comparison above,
    // which needs the hash of the block before, and it must run for block 1 too so that block 2
    // has something to match.
    prevBlockSha512_256Hash_ = Sha512_256(block);
  } else if (!carried.empty()) {
    return errors::Fail(errors::Errorf(
        "block %d contains data that is inconsistent with the log format version. this log file "
        "may have been tampered with!",
        p.Counter));
  }

  ++nextBlockCounter_;
  slog::Default().Debug("verified block integrity", slog::Uint64("blockCounter", p.Counter));
  return frames;
}

// Key id, period, counter, signature and carried hash are all left unexamined, so blocks may come
// in any order and the context is not needed.
errors::Result<cl::Frames> InsecureEd25519Verifier::Verify(const ctx::Context&,
                                                           std::string_view block) {
  auto parsed = signedblock::Parse(block);
  if (!parsed) {
    return errors::Fail(
        errors::Errorf("unexpected error trying to parse block: %w", parsed.error()));
  }
  return DecodeFrames(parsed->Data);
}

}  // namespace gateway::gwd
