// Publishing and checking signatures, with keys and signatures made by the
// real openssl command, so our check meets a signer that is not ours.
#include <gtest/gtest.h>

#include <regex>

#include "keyutil/keyutil.h"
#include "releases/releases.h"
#include "testing/files.h"
#include "testing/release_signer.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"

namespace releases {
namespace {

using OpensslSigner = vdktest::OpensslReleaseSigner;

// Fails on every call, to show that a signer's own error reaches the caller of ExportSignedJSON
// unchanged.
class FailingSigner final : public PrivateKeySigner {
 public:
  std::string KeyID() const override { return "broken"; }
  errors::Result<std::string> Sign(std::string_view) override {
    return errors::Fail(errors::New("signer: key unavailable"));
  }
};

// A small manifest that can be exported as it stands; a test spoils one field to get a refusal.
// Raw is not set here, so tests read it only after an export.
Repository Manifest() {
  Repository r;
  r.ZeltVersion = "v1";
  r.HashTypes = {"sha512", "sha3_512"};
  Release rel;
  rel.Version = *ParseVersion("1.118.1");
  rel.Date = *timestamp::Parse("2024-03-01T10:00:00Z");
  rel.Links = {{"installer", "vdk-1.118.1.pkg", 4096, {{"sha512", "x"}}}};
  r.Releases = {rel};
  return r;
}

// The framework builds a new fixture for each test, so key and signature files of one test cannot
// meet those of another.
class SignTest : public ::testing::Test {
 protected:
  vdktest::TempDir dir_;
};

TEST_F(SignTest, ExportSignedJSONGivesTheManifestAndTwoDetachedSignatures) {
  OpensslSigner a(dir_.Path(), "release-key-a");
  OpensslSigner b(dir_.Path(), "release-key-b");
  Repository repo = Manifest();
  PrivateKeySigner* signers[] = {&a, &b};
  auto files = repo.ExportSignedJSON(signers);
  ASSERT_TRUE(files) << files.error().Message();
  // The manifest plus one signature file for each of two hashes. The number of signers does not
  // change the count, as both signatures sit in each file.
  ASSERT_EQ(files->size(), 3u);
  ASSERT_TRUE(files->contains("zelt.json"));
  EXPECT_EQ(files->at("zelt.json"), repo.Raw);

  const std::string sha3 = EncodeBytes(HashAlgorithm::SHA3_512().Sum(repo.Raw));
  const std::string sha512 = EncodeBytes(HashAlgorithm::SHA512().Sum(repo.Raw));
  // A 64-byte digest takes 86 characters in unpadded base64: 21 groups of 3 bytes make 84, and the
  // last byte makes 2.
  ASSERT_EQ(sha3.size(), 86u);
  ASSERT_EQ(sha512.size(), 86u);
  const std::string name3 = "zelt.json.sha3_512-" + sha3 + ".dsig";
  const std::string name512 = "zelt.json.sha512-" + sha512 + ".dsig";
  ASSERT_TRUE(files->contains(name3));
  ASSERT_TRUE(files->contains(name512));
  EXPECT_EQ(files->at(name3), files->at(name512)) << "they differ only in their names";
  EXPECT_EQ(repo.DetachedSignaturePath(HashAlgorithm::SHA3_512()), "sha3_512-" + sha3);

  // The file's form: both signers in order, one date with "Z".
  const std::regex form(
      R"re(\{"zelt_version":"v1","signatures":\[)re"
      R"re(\{"type":"rsa\+sha512\+date","date":"(20\d\d-[^"]+Z)","signature":"[A-Za-z0-9_-]{342}",)re"
      R"re("key_id":"release-key-a"\},)re"
      R"re(\{"type":"rsa\+sha512\+date","date":"(20\d\d-[^"]+Z)","signature":"[A-Za-z0-9_-]{342}",)re"
      R"re("key_id":"release-key-b"\}\]\})re");
  std::smatch m;
  // The 342 characters are 256 signature bytes, as a 2048-bit RSA key makes: 85 groups of 3 bytes
  // give 340 and the last byte gives 2. The whole file must match, so the order of the fields is
  // fixed too.
  ASSERT_TRUE(std::regex_match(files->at(name512), m, form)) << files->at(name512);
  EXPECT_EQ(m[1], m[2]) << "one instant for all signers";

  // Each signature verifies with openssl over its message, which is the
  // manifest's SHA-512 followed by the date's text in UTC.
  auto sig = ReadDetachedSignature(files->at(name512), name512);
  ASSERT_TRUE(sig) << sig.error().Message();
  ASSERT_EQ(sig->Signatures.size(), 2u);
  const OpensslSigner* keys[] = {&a, &b};
  // Signatures keep the order of the signers passed in, so index i pairs each one with its key.
  for (size_t i = 0; i < 2; ++i) {
    const Signature& s = sig->Signatures[i];
    // The date has been through JSON by now. It must still print the text that was signed, since
    // one lost digit of the fraction would give another message.
    const std::string message = SigningMessage(repo.Raw, s.Date);
    EXPECT_EQ(message, HashAlgorithm::SHA512().Sum(repo.Raw) + s.Date.String());
    EXPECT_TRUE(s.Date.String().ends_with(" +0000 UTC")) << s.Date.String();
    // One message per signer although two files were written: signing happens once, before the
    // loop over the hashes.
    EXPECT_EQ(keys[i]->messages, std::vector<std::string>{message});
    const auto sig_file = dir_.Path() / ("sig" + std::to_string(i));
    vdktest::WriteFile(sig_file, *DecodeBytes(s.Signature));
    // The tool hashes the message with SHA-512 itself, as VerifiesWith does, so it is given the
    // digest and date text, not a hash of them.
    EXPECT_EQ(vdktest::RunTool({"openssl", "dgst", "-sha512", "-verify",
                                keys[i]->PublicKeyFile().string(), "-signature", sig_file.string()},
                               message),
              "Verified OK\n");
  }
}

TEST_F(SignTest, TrustCheckAcceptsAPinnedKeyAndRefusesAnother) {
  OpensslSigner a(dir_.Path(), "a");
  OpensslSigner other(dir_.Path(), "other");
  Repository repo = Manifest();
  PrivateKeySigner* signers[] = {&a};
  auto files = repo.ExportSignedJSON(signers);
  ASSERT_TRUE(files) << files.error().Message();
  // From here the test takes the reader's side and starts from the exported text alone, so the
  // digest in the file name is worked out from what was fetched.
  auto fetched = ReadRepository(files->at("zelt.json"), "https://updates.example.com/");
  ASSERT_TRUE(fetched) << fetched.error().Message();
  const std::string name =
      "zelt.json." + fetched->DetachedSignaturePath(HashAlgorithm::SHA512()) + ".dsig";
  ASSERT_TRUE(files->contains(name)) << "a reader finds the signature by the manifest's digest";
  auto sig = ReadDetachedSignature(files->at(name), name);
  ASSERT_TRUE(sig) << sig.error().Message();

  // The matching key stands second, so the check has to go on after a key that does not verify.
  const keyutil::Key pinned[] = {other.PublicKey(), a.PublicKey()};
  EXPECT_TRUE(CheckTrustedSignature(*fetched, *sig, pinned));

  const keyutil::Key wrong[] = {other.PublicKey()};
  auto refused = CheckTrustedSignature(*fetched, *sig, wrong);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "zelt: no trusted signature for repository was found");
  EXPECT_TRUE(errors::Is(refused.error(), ErrRepoNoTrustedSignature()));
  // With no trusted keys there is nothing to verify against, and the result is a refusal, not a
  // pass.
  EXPECT_FALSE(CheckTrustedSignature(*fetched, *sig, {}));

  // A signature of another manifest, another date or another type does not
  // carry over.
  Repository changed = *fetched;
  // A trailing space leaves the JSON's meaning alone, but the digest is taken over the raw bytes,
  // so the message changes.
  changed.Raw += " ";
  EXPECT_FALSE(CheckTrustedSignature(changed, *sig, pinned));
  DetachedSignature redated = *sig;
  // One second is enough, because the date's text is part of the signed message.
  redated.Signatures[0].Date = redated.Signatures[0].Date.Add(std::chrono::seconds(1));
  EXPECT_FALSE(CheckTrustedSignature(*fetched, redated, pinned));
  DetachedSignature retyped = *sig;
  // Validate accepts a type it does not know, so this refusal rests on the type test in
  // CheckTrustedSignature.
  retyped.Signatures[0].Type = "rsa+sha256+date";
  EXPECT_FALSE(CheckTrustedSignature(*fetched, retyped, pinned));
}

TEST_F(SignTest, ExportStopsAtTheFirstFailure) {
  Repository repo = Manifest();
  // The manifest itself is fine here; the error comes from the signature file, which cannot be
  // written with an empty list.
  auto none = repo.ExportSignedJSON({});
  ASSERT_FALSE(none);
  EXPECT_TRUE(errors::Is(none.error(), ErrRepoDetachedSignatureMissingSignatures()));

  FailingSigner broken;
  PrivateKeySigner* signers[] = {&broken};
  auto failed = repo.ExportSignedJSON(signers);
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), "signer: key unavailable");

  Repository invalid = Manifest();
  invalid.Releases[0].Links.clear();
  // The failing signer is passed again on purpose: getting the missing links error instead of the
  // signer's shows that the manifest is checked before a signer is asked.
  auto refused = invalid.ExportSignedJSON(signers);
  ASSERT_FALSE(refused);
  EXPECT_TRUE(errors::Is(refused.error(), ErrRepoReleaseMissingLinks()));
}

TEST(DetachedSignatureTest, ValidatesInOrder) {
  // Builds a signature with the fixed key ID "k". The date is dereferenced without a check, so
  // each case must give one that parses, even where Validate is to refuse it.
  auto sig = [](std::string type, std::string date, std::string bytes) {
    return Signature{std::move(type), *timestamp::Parse(date), std::move(bytes), "k"};
  };
  // Any bytes will do as long as there are some, since Validate decodes the text but verifies
  // nothing.
  const std::string good = EncodeBytes("sig");
  struct Case {
    std::string name;
    DetachedSignature d;
    const errors::Error* want;
  };
  // The "gpg" case has an offset, an early date and an empty signature, each of which would fail
  // for the known type, and passes because Validate returns before looking at them. The last case
  // puts the bad signature second, so a loop that stopped at the first good one would be caught.
  const Case cases[] = {
      {"good", {"", "v1", {sig("rsa+sha512+date", "2024-01-01T00:00:00Z", good)}}, nullptr},
      {"v2",
       {"", "v2", {sig("rsa+sha512+date", "2024-01-01T00:00:00Z", good)}},
       &ErrRepoInvalidVersion()},
      {"no signatures", {"", "v1", {}}, &ErrRepoDetachedSignatureMissingSignatures()},
      {"other type with empty signature",
       {"", "v1", {sig("gpg", "2000-01-01T00:00:00+05:00", "")}},
       nullptr},
      {"offset",
       {"", "v1", {sig("rsa+sha512+date", "2024-01-01T05:00:00+05:00", good)}},
       &ErrRepoSignatureDateNotUTC()},
      {"before the floor",
       {"", "v1", {sig("rsa+sha512+date", "2015-12-30T23:59:59.999999999Z", good)}},
       &ErrRepoSignatureDateInvalid()},
      {"empty signature",
       {"", "v1", {sig("rsa+sha512+date", "2024-01-01T00:00:00Z", "")}},
       &ErrRepoSignatureInvalidEncoding()},
      {"padded signature",
       {"", "v1", {sig("rsa+sha512+date", "2024-01-01T00:00:00Z", EncodeBytes("s") + "==")}},
       &ErrRepoSignatureInvalidEncoding()},
      {"second signature bad",
       {"",
        "v1",
        {sig("rsa+sha512+date", "2024-01-01T00:00:00Z", good),
         sig("rsa+sha512+date", "2024-01-01T00:00:00Z", "*")}},
       &ErrRepoSignatureInvalidEncoding()},
  };
  for (const auto& c : cases) {
    auto st = c.d.Validate();
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << c.name << ": " << st.error().Message();
      // ToJSON has to agree with Validate in both branches, so that an invalid signature file is
      // never written out.
      EXPECT_TRUE(c.d.ToJSON()) << c.name;
    } else {
      ASSERT_FALSE(st) << c.name;
      EXPECT_TRUE(errors::Is(st.error(), *c.want)) << c.name << ": " << st.error().Message();
      EXPECT_FALSE(c.d.ToJSON()) << c.name;
    }
  }
  DetachedSignature fresh = NewDetachedSignature();
  EXPECT_EQ(fresh.ZeltVersion, "v1");
  EXPECT_TRUE(fresh.Signatures.empty());
  EXPECT_TRUE(fresh.DetachedPath.empty());
}

TEST(ReadDetachedSignatureTest, RefusesOversizeAndMalformedFiles) {
  std::string body = R"({"zelt_version":"v1","signatures":[{"type":"x"}]})";
  // Spaces after the JSON keep it well formed, so size is the only ground for refusal. The limit
  // is exclusive: a text of exactly kMaxDetachedSignatureBytes is already too large.
  std::string at_limit = body + std::string(kMaxDetachedSignatureBytes - body.size(), ' ');
  auto big = ReadDetachedSignature(at_limit, "f");
  ASSERT_FALSE(big);
  EXPECT_TRUE(errors::Is(big.error(), ErrRepoDetachedSignatureTooLarge()));
  // The signature in this body has a type and nothing else, and is still read, as fields of an
  // unknown type are not checked.
  auto ok = ReadDetachedSignature(at_limit.substr(0, 127999), "f");
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->DetachedPath, "f");
  // These run from no JSON at all to well-formed JSON with the wrong kind of value: an object or
  // null in place of the list, and a number in place of a signature or its date.
  for (std::string_view bad : {"", "{", R"({"signatures":{}})", R"({"signatures":[1]})",
                               R"({"zelt_version":"v1","signatures":[{"date":5}]})",
                               R"({"zelt_version":"v1","signatures":null})"}) {
    EXPECT_FALSE(ReadDetachedSignature(bad, "f")) << bad;
  }
}

}  // namespace
}  // namespace releases
