// Keys, signatures, certificates and private key files, checked against
// files and signatures made by the real ssh-keygen.
#include "ssh/keys.h"

#include <gtest/gtest.h>

#include <chrono>
#include <fstream>

#include "process/process.h"
#include "ssh/certificate.h"
#include "ssh/openssh_test_util.h"
#include "ssh/signer.h"
#include "ssh/sk_test_util.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"

namespace ssh {
namespace {

namespace fs = std::filesystem;

// Cuts line ends and spaces from the end only, so a .pub file's text can be compared with
// AuthorizedKey, which adds no newline.
std::string Trim(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == '\r' || s.back() == ' ')) s.pop_back();
  return s;
}

using vdktest_ssh::Keygen;

// One kind of key to generate, with the type name its public half must then report. An empty bits
// string leaves the -b option out.
struct KeyKind {
  const char* type;  // ssh-keygen -t
  const char* bits;
  const char* ssh_type;
};
// Tests pick entries by position: 0 is Ed25519, 2 is P-384 and 4 is RSA. A new kind belongs at the
// end, or those tests would silently use other keys.
const KeyKind kKinds[] = {
    {"ed25519", "", kKeyEd25519},   {"ecdsa", "256", kKeyECDSA256}, {"ecdsa", "384", kKeyECDSA384},
    {"ecdsa", "521", kKeyECDSA521}, {"rsa", "2048", kKeyRSA},       {"dsa", "1024", kKeyDSA},
};

// Generates keys into a directory of its own. GoogleTest builds a new fixture object for each
// test, so file names from one test do not meet those of another.
class KeyFiles : public ::testing::Test {
 protected:
  // Makes a key with ssh-keygen in the given private key format ("" for the
  // OpenSSH format, "PEM", "PKCS8").
  fs::path Make(const KeyKind& k, const std::string& format) {
    // Type, bits and format together make the name unique within a test, as in "ecdsa256PEM".
    // ssh-keygen writes the public half beside it with ".pub" added.
    fs::path p = dir_.Path() / (std::string(k.type) + k.bits + format);
    std::vector<std::string> args = {"-q", "-t",        k.type, "-N",      "",
                                     "-C", "a comment", "-f",   p.string()};
    if (*k.bits) args.insert(args.end(), {"-b", k.bits});
    if (!format.empty()) args.insert(args.end(), {"-m", format});
    Keygen(args);
    return p;
  }
  vdktest::TempDir dir_;
};

// Takes each generated key through the whole chain: read both halves, compare them, sign with each
// algorithm the type allows, and verify with the public half read from the .pub file.
TEST_F(KeyFiles, PrivateKeysInEveryFormatMatchTheirPublicHalfAndSign) {
  for (const KeyKind& k : kKinds) {
    for (std::string format : {"", "PEM", "PKCS8"}) {
      if (std::string(k.type) == "ed25519" && format == "PEM") continue;  // no PEM form
      SCOPED_TRACE(std::string(k.type) + k.bits + " " + format);
      fs::path p = Make(k, format);
      auto pub = ParseAuthorizedKey(vdktest::ReadFile(p.string() + ".pub"));
      ASSERT_TRUE(pub) << pub.error().Message();
      EXPECT_EQ(pub->Key.Type(), k.ssh_type);
      EXPECT_EQ(pub->Comment, "a comment");

      auto raw = ParseRawPrivateKey(vdktest::ReadFile(p));
      ASSERT_TRUE(raw) << raw.error().Message();
      // Only the OpenSSH private key format stores the comment, so the PEM and PKCS8 files are not
      // expected to give one.
      if (format.empty()) {
        EXPECT_EQ(raw->Comment, "a comment");
      }
      auto signer = NewSignerFromKey(raw->Key.get());
      ASSERT_TRUE(signer) << signer.error().Message();
      // Equality compares wire blobs, so the public half derived from the private file must encode
      // to the same bytes ssh-keygen wrote.
      EXPECT_TRUE((*signer)->Public() == pub->Key);

      Bytes data = {1, 2, 3};
      // Three rounds for RSA and one for the other types.
      for (const std::string& alg : SignatureAlgorithmsFor(k.ssh_type)) {
        auto sig = (*signer)->Sign(ctx::Background(), data, alg);
        ASSERT_TRUE(sig) << alg << ": " << sig.error().Message();
        EXPECT_EQ(sig->Format, alg);
        // Verification uses the signature after a trip through Marshal and ParseSignature, so both
        // directions of the wire form are covered too.
        auto parsed = ParseSignature(sig->Marshal());
        ASSERT_TRUE(parsed);
        { EXPECT_TRUE(pub->Key.Verify(data, *parsed)) << alg; }
        // The change stays in place, so the next algorithm signs the longer message: RSA signs {1,
        // 2, 3}, then {1, 2, 3, 4}, then {1, 2, 3, 4, 4}.
        data.push_back(4);
        auto bad = pub->Key.Verify(data, *parsed);
        ASSERT_FALSE(bad) << alg;
        // The blob is still well formed here, so the error must be the one for a failed check and
        // not one about malformed data.
        EXPECT_TRUE(errors::Is(bad.error(), ErrBadSignature())) << bad.error().Message();
      }
    }
  }
}

// Uses ssh-keygen's own listing as the reference for both fingerprint forms, on one key each of
// Ed25519, ECDSA and RSA.
TEST_F(KeyFiles, FingerprintsMatchSshKeygen) {
  for (const KeyKind& k : {kKinds[0], kKinds[2], kKinds[4]}) {
    fs::path p = Make(k, "");
    auto pub = ParseAuthorizedKey(vdktest::ReadFile(p.string() + ".pub"));
    ASSERT_TRUE(pub);
    // "256 SHA256:xxx a comment (ED25519)"
    std::string sha = Keygen({"-l", "-f", p.string() + ".pub"});
    std::string md5 = Keygen({"-l", "-E", "md5", "-f", p.string() + ".pub"});
    // The spaces on both sides make the match exact: leftover "=" padding or a missing character
    // would fail. The MD5 line adds its prefix by hand because FingerprintMD5 returns the hex
    // pairs alone.
    EXPECT_NE(sha.find(" " + pub->Key.FingerprintSHA256() + " "), std::string::npos) << sha;
    EXPECT_NE(md5.find(" MD5:" + pub->Key.FingerprintMD5() + " "), std::string::npos) << md5;
    EXPECT_EQ(pub->Key.AuthorizedKey("a comment"), Trim(vdktest::ReadFile(p.string() + ".pub")));
  }
}

// Covers two encrypted containers, PEM for RSA and the OpenSSH format for Ed25519. Without a
// passphrase both must report that one is needed, so that a caller can tell this from a damaged
// file.
TEST_F(KeyFiles, ProtectedKeysNeedTheirPassphrase) {
  fs::path pem = dir_.Path() / "rsa_pem";
  Keygen({"-q", "-t", "rsa", "-b", "2048", "-N", "secret", "-m", "PEM", "-f", pem.string()});
  fs::path openssh = dir_.Path() / "ed";
  Keygen({"-q", "-t", "ed25519", "-N", "secret", "-f", openssh.string()});

  for (const fs::path& p : {pem, openssh}) {
    auto r = ParseRawPrivateKey(vdktest::ReadFile(p));
    ASSERT_FALSE(r);
    EXPECT_TRUE(errors::Is(r.error(), ErrPassphraseRequired())) << r.error().Message();
  }
  // A wrong passphrase has its own error, separate from the missing one above.
  auto wrong = ParseRawPrivateKeyWithPassphrase(vdktest::ReadFile(pem), "nope");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(errors::Is(wrong.error(), ErrWrongPassphrase()));
  auto right = ParseRawPrivateKeyWithPassphrase(vdktest::ReadFile(pem), "secret");
  ASSERT_TRUE(right) << right.error().Message();
  auto pub = ParseAuthorizedKey(vdktest::ReadFile(pem.string() + ".pub"));
  // Compares the decrypted key with the .pub file, which shows that decryption gave the right key
  // and not merely one that parses.
  EXPECT_TRUE(PublicKeyFromPkey(right->Key.get()) == pub->Key);
}

TEST(AuthorizedKeys, OptionsCommentsAndBadLines) {
  const std::string key =
      "ssh-ed25519 AAAAC3NzaC1lZDI1NTE5AAAAIHu6QnQ8A8Zeh4YAZF1dV8Vq7OzGdPgUlqZ4j3K7qXbR";
  // Holds a comment, a blank line, an indented line with options and a comment set off by extra
  // spaces, and then the bare key. The quoted option contains a space, a comma and an escaped
  // quote, none of which may split it.
  std::string text = "# comment\n\n  " + std::string("no-pty,command=\"echo a, b\\\" c\" ") + key +
                     "  user@host  \n" + key + "\n";
  std::string_view rest;
  auto first = ParseAuthorizedKey(text, &rest);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Options, (std::vector<std::string>{"no-pty", "command=\"echo a, b\\\" c\""}));
  EXPECT_EQ(first->Comment, "user@host");
  // rest is both input and output. This works because the text is passed as a view by value, and
  // rest is assigned only when the line has been parsed.
  auto second = ParseAuthorizedKey(rest, &rest);
  ASSERT_TRUE(second);
  EXPECT_TRUE(second->Options.empty());
  EXPECT_EQ(second->Comment, "");
  EXPECT_TRUE(first->Key == second->Key);
  // Both key lines are used up, so rest is empty and no key is found.
  EXPECT_FALSE(ParseAuthorizedKey(rest));

  // substr(12) drops "ssh-ed25519 ", so the first key line claims RSA over Ed25519 data. In the
  // "ssh-foo" line the unknown name is taken for options, the base64 text for the type, and
  // nothing is left as key data.
  for (std::string bad : std::vector<std::string>{
           "# only a comment\n",
           "ssh-rsa " + key.substr(12),         // type does not match the blob
           "ssh-ed25519 AAAA!!!",               // bad base64
           "ssh-foo AAAAB3NzaC1yc2EAAAADAQAB",  // unknown type
           "command=\"unterminated " + key,     // quote never closed
       }) {
    EXPECT_FALSE(ParseAuthorizedKey(bad)) << bad;
  }
}

// Adds a certificate authority with an Ed25519 key and a user with an RSA key, and helpers to
// issue certificates and to build the matching check.
class Certificates : public KeyFiles {
 protected:
  void SetUp() override {
    ca_ = Make(kKinds[0], "");
    user_ = Make(kKinds[4], "");
    auto ca = ParseAuthorizedKey(vdktest::ReadFile(ca_.string() + ".pub"));
    // A fatal failure in SetUp keeps GoogleTest from running the test body, so tests can rely on
    // ca_key_ being set.
    ASSERT_TRUE(ca);
    ca_key_ = ca->Key;
  }

  // Issues a certificate for the user key with the extra ssh-keygen options, which go before the
  // file name. Each call overwrites the same "-cert.pub" file, but the parsed keys returned
  // earlier own their data and stay valid.
  PublicKey Sign(std::vector<std::string> extra) {
    std::vector<std::string> args = {"-q", "-s", ca_.string(), "-I", "key-id-1", "-z", "42"};
    args.insert(args.end(), extra.begin(), extra.end());
    args.push_back(user_.string() + ".pub");
    Keygen(args);
    auto cert = ParseAuthorizedKey(vdktest::ReadFile(user_.string() + "-cert.pub"));
    // A fatal ASSERT cannot be used in a function that returns a value, so a failure is recorded
    // here and an empty key returned.
    EXPECT_TRUE(cert) << (cert ? "" : cert.error().Message());
    return cert ? cert->Key : PublicKey();
  }

  // Builds a check that trusts this fixture's authority and knows one critical option,
  // "force-command". Tests then alter single fields to provoke a refusal.
  CertCheck Check(uint32_t type, std::string principal) {
    CertCheck c;
    c.CertType = type;
    c.Principal = std::move(principal);
    // Captures the fixture itself, so the check must not outlive the test. Keys compare by wire
    // blob.
    c.IsAuthority = [this](const PublicKey& k) { return k == ca_key_; };
    c.SupportedCriticalOptions = {"force-command"};
    return c;
  }

  fs::path ca_, user_;
  PublicKey ca_key_;
};

// Compares the parsed fields with what was passed to ssh-keygen, partly here and partly in Sign,
// which sets the key id and the serial 42.
TEST_F(Certificates, FieldsAreReadFromARealCertificate) {
  PublicKey cert =
      Sign({"-n", "alice,bob", "-V", "20200101:20400101", "-O", "force-command=ls -l"});
  ASSERT_NE(cert.Cert(), nullptr);
  const Certificate& c = *cert.Cert();
  EXPECT_EQ(cert.Type(), "ssh-rsa-cert-v01@openssh.com");
  EXPECT_EQ(cert.KeyType(), kKeyRSA);
  EXPECT_EQ(c.KeyId, "key-id-1");
  EXPECT_EQ(c.Serial, 42u);
  EXPECT_EQ(c.CertType, kUserCert);
  EXPECT_EQ(c.ValidPrincipals, (std::vector<std::string>{"alice", "bob"}));
  ASSERT_EQ(c.CriticalOptions.size(), 1u);
  EXPECT_EQ(c.CriticalOptions[0], (std::pair<std::string, std::string>{"force-command", "ls -l"}));
  // No extensions were asked for; ssh-keygen adds its default permissions to user certificates.
  EXPECT_FALSE(c.Extensions.empty());
  EXPECT_TRUE(c.SignatureKey == ca_key_);
  auto plain = ParseAuthorizedKey(vdktest::ReadFile(user_.string() + ".pub"));
  EXPECT_TRUE(c.Key == plain->Key);
  EXPECT_TRUE(c.VerifySignature());

  // A certificate signer presents the certificate and signs with the key.
  auto key = ParsePrivateKey(vdktest::ReadFile(user_));
  ASSERT_TRUE(key);
  auto signer = NewCertSigner(cert, *key);
  ASSERT_TRUE(signer) << signer.error().Message();
  auto sig = (*signer)->Sign(ctx::Background(), Bytes{9}, "rsa-sha2-256-cert-v01@openssh.com");
  ASSERT_TRUE(sig) << sig.error().Message();
  // The request names the certificate algorithm, but the signature carries the plain name, which
  // is what Verify accepts for the certified RSA key.
  EXPECT_EQ(sig->Format, kSigRSASHA256);
  EXPECT_TRUE(cert.Verify(Bytes{9}, *sig));
  auto other = ParsePrivateKey(vdktest::ReadFile(ca_));
  // The authority's key is not the one the certificate certifies, so the pair must be refused.
  EXPECT_FALSE(NewCertSigner(cert, *other));
}

TEST_F(Certificates, CheckRefusesWhatItShould) {
  using std::chrono::system_clock;
  PublicKey user = Sign({"-n", "alice", "-V", "20200101:20400101"});
  PublicKey host = Sign({"-h", "-n", "host.example"});
  PublicKey opts = Sign({"-n", "alice", "-O", "source-address=127.0.0.1"});
  // Issued without -n, so it lists no principals. The check below accepts it for any name.
  PublicKey any = Sign({});

  EXPECT_TRUE(CheckCertificate(user, Check(kUserCert, "alice")));
  EXPECT_TRUE(CheckCertificate(host, Check(kHostCert, "host.example")));
  EXPECT_TRUE(CheckCertificate(any, Check(kUserCert, "whoever")));

  CertCheck early = Check(kUserCert, "alice");
  // The first time lies before the start of the validity window given to Sign, the second after
  // its end.
  early.Now = system_clock::from_time_t(1500000000);
  CertCheck late = Check(kUserCert, "alice");
  late.Now = system_clock::from_time_t(2500000000);
  CertCheck stranger = Check(kUserCert, "alice");
  stranger.IsAuthority = [](const PublicKey&) { return false; };

  // Each row aims at one rule. cert is a reference, so the certificates declared above must
  // outlive the array.
  struct Case {
    const char* name;
    const PublicKey& cert;
    CertCheck check;
  } cases[] = {
      {"wrong principal", user, Check(kUserCert, "mallory")},
      {"user cert as host", user, Check(kHostCert, "alice")},
      {"host cert as user", host, Check(kUserCert, "host.example")},
      {"not yet valid", user, early},
      {"expired", user, late},
      {"unknown authority", user, stranger},
      {"unsupported critical option", opts, Check(kUserCert, "alice")},
  };
  for (const auto& c : cases) {
    auto s = CheckCertificate(c.cert, c.check);
    ASSERT_FALSE(s) << c.name;
    EXPECT_TRUE(errors::Is(s.error(), ErrCertRejected())) << c.name << ": " << s.error().Message();
  }

  // A flipped byte in the signed part breaks the authority's signature.
  Bytes blob = user.Blob();
  // The Ed25519 signature field takes the last 87 bytes and the authority's key the 55 before it,
  // so 200 from the end falls among the earlier signed fields.
  blob[blob.size() - 200] ^= 1;
  auto tampered = ParsePublicKey(blob);
  // The flipped bit may also upset a length and stop the parse. Either refusal is fine, so the
  // check runs only when parsing succeeds.
  if (tampered) {
    auto s = CheckCertificate(*tampered, Check(kUserCert, "alice"));
    EXPECT_FALSE(s);
  }
}

// Security keys, made by a stand-in authenticator: OpenSSH's ssh-keygen
// reads the public keys and certifies them; signatures verify with the
// plain key and the certificate, and only as the authenticator made them
// with the user's touch.
TEST_F(Certificates, SecurityKeysAndTheirCertificatesVerify) {
  const Bytes data = {'s', 'i', 'g', 'n', 'e', 'd'};
  for (auto [type, cert_type] :
       {std::pair{kKeySKEd25519, "sk-ssh-ed25519-cert-v01@openssh.com"},
        std::pair{kKeySKECDSA256, "sk-ecdsa-sha2-nistp256-cert-v01@openssh.com"}}) {
    SCOPED_TRACE(type);
    vdktest_ssh::FakeSecurityKey sk(type);
    const PublicKey& pub = sk.Public();
    EXPECT_EQ(pub.Type(), type);
    EXPECT_EQ(pub.SKApplication(), "ssh:");
    auto line = ParseAuthorizedKey(pub.AuthorizedKey("token"));
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_TRUE(line->Key == pub);
    const fs::path file = user_.parent_path() / "sk.pub";
    // The temporary stream closes at the end of this statement, so the file is complete before
    // ssh-keygen reads it. The second round of the loop overwrites it.
    std::ofstream(file) << pub.AuthorizedKey("token") << "\n";
    auto listed = vdktest::RunTool({"ssh-keygen", "-l", "-f", file.string()});
    EXPECT_NE(listed.find(pub.FingerprintSHA256()), std::string::npos) << listed;

    auto sig = sk.Sign(ctx::Background(), data, "");
    ASSERT_TRUE(sig) << sig.error().Message();
    auto parsed = ParseSignature(sig->Marshal());
    ASSERT_TRUE(parsed) << parsed.error().Message();
    EXPECT_EQ(parsed->SKCounter, 1u);
    EXPECT_TRUE(pub.Verify(data, *parsed));
    // The counter is covered by the signature, so changing it alone must break verification
    // although the blob is untouched.
    Signature other_counter = *parsed;
    other_counter.SKCounter = 2;
    EXPECT_TRUE(errors::Is(pub.Verify(data, other_counter).error(), ErrBadSignature()));
    EXPECT_FALSE(pub.Verify(Bytes{'x'}, *parsed));
    // Clears the user-presence bit. The authenticator still signs, so the refusal has to come from
    // Verify.
    sk.flags = 0;  // no touch
    auto untouched = sk.Sign(ctx::Background(), data, "");
    ASSERT_TRUE(untouched);
    EXPECT_TRUE(errors::Is(pub.Verify(data, *untouched).error(), ErrBadSignature()));
    // Without flags and counter the signature does not parse.
    Bytes short_form = Writer().String(type).String(parsed->Blob).Data();
    EXPECT_FALSE(ParseSignature(short_form));

    Keygen({"-q", "-s", ca_.string(), "-I", "token-id", "-n", "alice", file.string()});
    auto cert = ParseAuthorizedKey(vdktest::ReadFile(user_.parent_path() / "sk-cert.pub"));
    ASSERT_TRUE(cert) << cert.error().Message();
    EXPECT_EQ(cert->Key.Type(), cert_type);
    EXPECT_EQ(cert->Key.KeyType(), type);
    EXPECT_TRUE(cert->Key.Cert()->Key == pub);
    EXPECT_TRUE(CheckCertificate(cert->Key, Check(kUserCert, "alice")));
    // The signature was made before the certificate existed. It verifies because a certificate
    // checks with the certified key and that key's application.
    EXPECT_TRUE(cert->Key.Verify(data, *parsed));
    EXPECT_EQ(UnderlyingAlgorithm(cert->Key.Type()), type);
  }
}

// Cuts the certificate at each length from 0 to one byte short of the whole. None may parse, and
// the error must be one of the two parse errors, so that callers matching on them see a cut-off
// blob as bad input.
TEST_F(Certificates, EveryTruncationIsRefused) {
  PublicKey cert = Sign({"-n", "alice", "-O", "force-command=true"});
  const Bytes& blob = cert.Blob();
  for (size_t n = 0; n < blob.size(); ++n) {
    auto k = ParsePublicKey(ByteView(blob).first(n));
    EXPECT_FALSE(k) << n;
    if (!k) {
      EXPECT_TRUE(errors::Is(k.error(), ErrMalformed()) ||
                  errors::Is(k.error(), ErrUnknownKeyType()))
          << k.error().Message();
    }
  }
  // One extra byte is refused as well, since the whole blob must be consumed.
  Bytes longer = blob;
  longer.push_back(0);
  EXPECT_FALSE(ParsePublicKey(longer));
}

}  // namespace
}  // namespace ssh
