/*
 * Signs small blocks with a test signer and feeds them to the verifiers, pinning each refusal by
 * its message. Keys supplies the fetcher and counts its calls, and RunBlocks sends a list of steps
 * through one fresh verifier. Tests that need control over the key list, the signing key or the
 * carried hash build their verifier directly. Because checks run in a fixed order, each bad block
 * is made valid up to the check under test.
 */
#include "gateway/gwd/verifier.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <nlohmann/json.hpp>

#include "testing/recording.h"
#include "testing/run_tool.h"
#include "text/hex.h"

namespace gateway::gwd {
namespace {

using vdktest::IoFrame;

// Serves signer's keys and counts fetches per key id.
struct Keys {
  vdktest::RecordingSigner signer;
  std::map<std::string, int> fetches;
  // Goes into the key answer as the algorithm label; the key material stays the same.
  std::string alg = "ED25519";
  bool fail = false;

  // The closure points back at this object, so it must outlive any verifier built from it.
  SigningKeyFetcher Fetcher() {
    return [this](const ctx::Context&,
                  std::string_view id) -> errors::Result<std::vector<jose::JSONWebKey>> {
      // Counted before the failure branch, so failed fetches show up in the total too.
      ++fetches[std::string(id)];
      if (fail) return errors::Fail(errors::New("503 Service Unavailable"));
      std::vector<jose::JSONWebKey> out;
      auto j = nlohmann::json::parse(signer.KeysAnswer(std::string(id), alg));
      for (const auto& k : j["public_keys"]) out.push_back(*jose::ParseJWK(k.dump()));
      return out;
    };
  }
};

// Sets no previous-block hash, so these payloads also pass a verifier that was built without hash
// checking.
std::string Payload(int n) {
  cl::Frames f;
  *f.add_frames() = IoFrame(n, 1, "x" + std::to_string(n));
  return f.SerializeAsString();
}

struct Step {
  std::string key_id;
  uint16_t period;
  uint32_t counter;
};

// Runs the blocks through one verifier; returns "" or the first failure.
std::string RunBlocks(Keys& keys, const std::vector<Step>& steps) {
  Ed25519Verifier v(keys.Fetcher(), false);
  for (size_t i = 0; i < steps.size(); ++i) {
    const Step& s = steps[i];
    auto r = v.Verify(ctx::Background(),
                      keys.signer.Sign(s.key_id, s.period, s.counter, Payload(int(i))));
    if (!r) return r.error().Message();
  }
  return "";
}

TEST(Ed25519Verifier, OrderingRules) {
  Keys keys;
  keys.signer.AddKeyID("A", 5);
  keys.signer.AddKeyID("B", 3);
  const std::string counter =
      "unexpected block counter '%d' does not match expected counter '%d'. data may have been "
      "removed from the session log";
  auto Counter = [&](int got, int want) {
    // Each replace takes the first "%d" still in the text, so got fills the first place and want
    // the second.
    std::string s = counter;
    s.replace(s.find("%d"), 2, std::to_string(got));
    s.replace(s.find("%d"), 2, std::to_string(want));
    return s;
  };
  const std::string period = "invalid block: signing key identifier specifies invalid time period";
  const std::string nokey =
      "invalid block: key reference does not correspond to any known valid signing key";
  // Period 0 under a new key id gets past the period rule, since the verifier adopts it as the
  // current period, and is refused only when a key is chosen. B at period 4 fails at the same
  // point because B has 3 keys. In the accepted A-to-B list, the period falls from 5 to 1 with the
  // change of key id while the counter runs on to 3.
  struct Case {
    std::vector<Step> steps;
    std::string want;
  } cases[] = {
      {{{"A", 1, 1}, {"A", 1, 2}, {"A", 2, 3}, {"A", 5, 4}}, ""},
      {{{"A", 1, 0}}, Counter(0, 1)},
      {{{"A", 1, 2}}, Counter(2, 1)},
      {{{"A", 1, 1}, {"A", 1, 2}, {"A", 1, 4}}, Counter(4, 3)},
      {{{"A", 1, 1}, {"A", 1, 1}}, Counter(1, 2)},
      {{{"A", 5, 1}, {"A", 3, 2}}, period},
      {{{"A", 4, 1}, {"A", 5, 2}, {"B", 1, 3}, {"B", 2, 4}}, ""},
      {{{"A", 0, 1}}, nokey},
      {{{"B", 4, 1}}, nokey},
  };
  for (const auto& c : cases) EXPECT_EQ(RunBlocks(keys, c.steps), c.want);
}

TEST(Ed25519Verifier, FetchesOncePerKeyIdAndNeverKeepsAFailure) {
  Keys keys;
  for (const char* id : {"A", "B", "C"}) keys.signer.AddKeyID(id, 1);
  std::vector<Step> steps;
  // 200 blocks under one key id must cost one fetch. B and C then continue at 201 and 202, as the
  // counter belongs to the recording and not to the key.
  for (uint32_t i = 1; i <= 200; ++i) steps.push_back({"A", 1, i});
  steps.push_back({"B", 1, 201});
  steps.push_back({"C", 1, 202});
  EXPECT_EQ(RunBlocks(keys, steps), "");
  EXPECT_EQ(keys.fetches, (std::map<std::string, int>{{"A", 1}, {"B", 1}, {"C", 1}}));

  Keys failing;
  failing.signer.AddKeyID("A", 1);
  failing.fail = true;
  Ed25519Verifier v(failing.Fetcher(), false);
  const std::string block = failing.signer.Sign("A", 1, 1, Payload(1));
  // The same block is sent twice. Since the first refusal did not advance the counter, the second
  // attempt gets as far as the fetch again instead of failing on its number.
  for (int i = 0; i < 2; ++i) {
    auto r = v.Verify(ctx::Background(), block);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "unexpected error retrieving gateway signing keys from YBX platform: 503 Service "
              "Unavailable");
  }
  EXPECT_EQ(failing.fetches["A"], 2);
}

TEST(Ed25519Verifier, KeyFormAndSignature) {
  // The label is compared exactly, so another spelling or letter case is refused even though the
  // key itself would verify the block.
  for (std::string alg : {"EdDSA", "ed25519", ""}) {
    Keys keys;
    keys.alg = alg;
    keys.signer.AddKeyID("A", 1);
    EXPECT_EQ(RunBlocks(keys, {{"A", 1, 1}}),
              "invalid signing key: key references unknown signature algorithm '" + alg + "'");
  }

  // An EC key labelled ED25519.
  SigningKeyFetcher ec = [](const ctx::Context&, std::string_view) {
    auto k = jose::ParseJWK(
        R"({"kty":"EC","crv":"P-256","alg":"ED25519",
            "x":"f83OJ3D2xF1Bg8vub9tLe1gHMzV76e8Tus9uPHvRVEU",
            "y":"x_FEzRu9m36HLN_tue659LNpXW6pCyStikYjKIWI5a0"})");
    EXPECT_TRUE(k.has_value()) << k.error().Message();
    return errors::Result<std::vector<jose::JSONWebKey>>(std::vector{*k});
  };
  vdktest::RecordingSigner signer;
  signer.AddKeyID("A", 1);
  Ed25519Verifier v(ec, false);
  auto r = v.Verify(ctx::Background(), signer.Sign("A", 1, 1, Payload(1)));
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(),
            "invalid signing key: could not use key data as an ed25519 public key");

  // Signed with key id B's key but labelled A.
  Keys keys;
  keys.signer.AddKeyID("A", 1);
  keys.signer.AddKeyID("B", 1);
  Ed25519Verifier w(keys.Fetcher(), false);
  // The last argument names the key id whose key signs. Both ids are known and the period and
  // counter are right, so only the signature can fail.
  auto bad = w.Verify(ctx::Background(), keys.signer.Sign("A", 1, 1, Payload(1), "B"));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().Message(),
            "validation with signing key failed: tarnwick: invalid signature");

  // Layout is parsed before any stored state is consulted, so w's earlier refusal has no bearing
  // on this result.
  auto layout = w.Verify(ctx::Background(), "S2");
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error().Message(),
            "unexpected error trying to parse signed block: tarnwick.Parse: short data");
}

TEST(Ed25519Verifier, HashChain) {
  Keys keys;
  keys.signer.AddKeyID("A", 1);
  auto Frames = [](const std::string& prev) {
    cl::Frames f;
    *f.add_frames() = IoFrame(1, 1, "x");
    f.set_previous_block_sha512_256(prev);
    return f.SerializeAsString();
  };
  // Carries a hash that matches nothing, so one block serves two purposes: a version 2 verifier
  // must ignore it on block 1, and a version 1 verifier must refuse it.
  const std::string b1 = keys.signer.Sign("A", 1, 1, Frames("garbage, not examined"));
  // The digest as an independent tool computes it.
  std::string hex = vdktest::RunTool({"openssl", "dgst", "-sha512-256", "-hex"}, b1);
  // The tool prints a label, then "= " and the digest. Taking 64 hex digits, which is 32 bytes,
  // also drops the newline.
  hex = hex.substr(hex.find("= ") + 2, 64);
  const std::string h1 = *text::HexDecode(hex);
  // Version 2: the first block's hash is not examined; the second must carry
  // the hash of the whole first signed block.
  {
    Ed25519Verifier v(keys.Fetcher(), true);
    ASSERT_TRUE(v.Verify(ctx::Background(), b1).has_value());
    auto ok = v.Verify(ctx::Background(), keys.signer.Sign("A", 1, 2, Frames(h1)));
    EXPECT_TRUE(ok.has_value()) << ok.error().Message();
  }
  {
    Ed25519Verifier v(keys.Fetcher(), true);
    ASSERT_TRUE(v.Verify(ctx::Background(), b1).has_value());
    auto r = v.Verify(ctx::Background(), keys.signer.Sign("A", 1, 2, Frames("")));
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(), "block 2 hash does not match expected hash: expected , got " +
                                       hex + ". this log file may have been tampered with!");
  }
  // The hash of the Block message or of its framing is not the chain's.
  {
    Ed25519Verifier v(keys.Fetcher(), true);
    ASSERT_TRUE(v.Verify(ctx::Background(), b1).has_value());
    // The signature, period and counter are all valid here, so the refusal can come only from
    // hashing the framed bytes instead of the signed block itself.
    auto r = v.Verify(ctx::Background(),
                      keys.signer.Sign("A", 1, 2, Frames(Sha512_256(vdktest::FrameBlock(b1)))));
    EXPECT_FALSE(r.has_value());
  }
  // Version 1: any carried hash is refused.
  {
    // Without hash checking even block 1 is examined, unlike in the version 2 cases above.
    Ed25519Verifier v(keys.Fetcher(), false);
    auto r = v.Verify(ctx::Background(), b1);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().Message(),
              "block 1 contains data that is inconsistent with the log format version. this log "
              "file may have been tampered with!");
  }
}

TEST(InsecureEd25519Verifier, OnlyLayoutAndPayloadMatter) {
  vdktest::RecordingSigner signer;
  signer.AddKeyID("A", 1);
  signer.AddKeyID("B", 1);
  InsecureEd25519Verifier v;
  // Each of these would be refused by Ed25519Verifier: one has the wrong signing key, one has
  // counter 77 where 1 is expected, and one has period 0. Running them through a single verifier
  // also shows that nothing carries over between calls.
  for (const std::string& block :
       {signer.Sign("A", 1, 1, Payload(1), "B"), signer.Sign("A", 1, 77, Payload(1)),
        signer.Sign("A", 0, 1, Payload(1))}) {
    auto r = v.Verify(ctx::Background(), block);
    ASSERT_TRUE(r.has_value()) << r.error().Message();
    EXPECT_EQ(r->frames(0).log_request().io().data(), "x1");
  }
  // Long enough to get past the short-data check, so the failure comes from the header instead.
  auto layout = v.Verify(ctx::Background(), std::string(70, 'S'));
  ASSERT_FALSE(layout.has_value());
  EXPECT_EQ(layout.error().Message(),
            "unexpected error trying to parse block: tarnwick.Parse: invalid block header");
  // Layout and signature are good, but the payload does not decode; skipping the proof does not
  // skip the parsing.
  auto payload = v.Verify(ctx::Background(), signer.Sign("A", 1, 1, "\xff\xff\xff"));
  ASSERT_FALSE(payload.has_value());
  // Only the verifier's own prefix is compared, which leaves the wording of the parser's part
  // free.
  EXPECT_TRUE(payload.error().Message().starts_with("malformatted data frames: "));
}

}  // namespace
}  // namespace gateway::gwd
