#include "keyutil/keyutil.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/sha.h>
#include <openssl/x509.h>

#include <chrono>
#include <filesystem>

#include "base64/base64.h"
#include "ctx/ctx.h"
#include "process/process.h"
#include "ssh/keys.h"
#include "testing/files.h"
#include "testing/run_tool.h"
#include "testing/temp_dir.h"
#include "testing/test_ca.h"

namespace {

using keyutil::Key;
using keyutil::KeyType;

Key Generate(const char* type, const char* param = nullptr) {
  EVP_PKEY* pkey = nullptr;
  if (std::string_view(type) == "RSA") {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", static_cast<size_t>(2048));
  } else if (param != nullptr) {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, type, param);
  } else {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, type);
  }
  return Key::Adopt(pkey);
}

// Runs a program of the machine; a test that needs it fails on error.
using vdktest::RunTool;

// The bits of the SubjectPublicKeyInfo's BIT STRING, as OpenSSL reads them:
// the independent form of what a subject key identifier hashes.
std::string SubjectPublicKeyBits(const Key& key) {
  X509_PUBKEY* spki = nullptr;
  EXPECT_EQ(X509_PUBKEY_set(&spki, key.get()), 1);
  const unsigned char* bits = nullptr;
  int len = 0;
  X509_PUBKEY_get0_param(nullptr, &bits, &len, nullptr, spki);
  std::string out(reinterpret_cast<const char*>(bits), static_cast<size_t>(len));
  X509_PUBKEY_free(spki);
  return out;
}

std::string SHA1Of(std::string_view s) {
  std::string d(20, '\0');
  SHA1(reinterpret_cast<const unsigned char*>(s.data()), s.size(),
       reinterpret_cast<unsigned char*>(d.data()));
  return d;
}

TEST(SubjectKeyIdTest, HashesTheSubjectPublicKeyBitsOfEachKind) {
  for (Key key :
       {Generate("RSA"), Generate("EC", "P-256"), Generate("EC", "P-521"), Generate("ED25519")}) {
    ASSERT_TRUE(key);
    auto id = keyutil::ComputeSubjectKeyId(key);
    ASSERT_TRUE(id) << id.error().Message();
    EXPECT_EQ(id->size(), 20u);
    EXPECT_EQ(*id, SHA1Of(SubjectPublicKeyBits(key))) << key.TypeName();
    auto pub = key.Public();
    ASSERT_TRUE(pub);
    EXPECT_FALSE(pub->IsPrivate());
    EXPECT_EQ(keyutil::ComputeSubjectKeyId(*pub).value_or(""), *id) << key.TypeName();
  }
}

TEST(SubjectKeyIdTest, SameFromTheCertificateAsFromThePrivateKey) {
  vdktest::TestCA ca;
  vdktest::CertAndKey issued = ca.IssueServer();
  auto cert = keyutil::UnmarshalX509Certificate(issued.cert_pem);
  auto key = keyutil::UnmarshalPrivateKey(issued.key_pem);
  ASSERT_TRUE(cert && key);
  auto from_cert = cert->PublicKey();
  ASSERT_TRUE(from_cert);
  EXPECT_EQ(keyutil::ComputeSubjectKeyId(*from_cert).value_or("a"),
            keyutil::ComputeSubjectKeyId(*key).value_or("b"));
}

TEST(SubjectKeyIdTest, OtherKindsAreUnsupported) {
  EVP_PKEY* dsa_params = nullptr;
  {
    EVP_PKEY_CTX* pctx = EVP_PKEY_CTX_new_from_name(nullptr, "DSA", nullptr);
    ASSERT_TRUE(pctx);
    ASSERT_EQ(EVP_PKEY_paramgen_init(pctx), 1);
    ASSERT_EQ(EVP_PKEY_CTX_set_dsa_paramgen_bits(pctx, 1024), 1);
    ASSERT_EQ(EVP_PKEY_paramgen(pctx, &dsa_params), 1);
    EVP_PKEY_CTX_free(pctx);
  }
  EVP_PKEY_CTX* kctx = EVP_PKEY_CTX_new_from_pkey(nullptr, dsa_params, nullptr);
  EVP_PKEY* dsa = nullptr;
  ASSERT_EQ(EVP_PKEY_keygen_init(kctx), 1);
  ASSERT_EQ(EVP_PKEY_keygen(kctx, &dsa), 1);
  EVP_PKEY_CTX_free(kctx);
  EVP_PKEY_free(dsa_params);
  for (Key key : {Key::Adopt(dsa), Generate("X25519"), Key()}) {
    auto id = keyutil::ComputeSubjectKeyId(key);
    ASSERT_FALSE(id);
    EXPECT_EQ(id.error().Message(), "unsupported key type");
  }
}

TEST(PrivateKeyTest, PKCS8AndPKCS1RoundTrip) {
  for (Key key : {Generate("RSA"), Generate("EC", "P-384"), Generate("ED25519")}) {
    auto pem = keyutil::MarshalPrivateKey(key);
    ASSERT_TRUE(pem);
    EXPECT_TRUE(pem->starts_with("-----BEGIN PRIVATE KEY-----\n"));
    auto back = keyutil::UnmarshalPrivateKey(*pem);
    ASSERT_TRUE(back) << back.error().Message();
    EXPECT_TRUE(back->IsPrivate());
    EXPECT_TRUE(back->Equal(key));
    EXPECT_EQ(back->Type(), key.Type());
  }
  Key rsa = Generate("RSA");
  auto pkcs1 = keyutil::MarshalRSAPrivateKey(rsa);
  ASSERT_TRUE(pkcs1);
  EXPECT_TRUE(pkcs1->starts_with("-----BEGIN RSA PRIVATE KEY-----\n"));
  auto back = keyutil::UnmarshalPrivateKey(*pkcs1);
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->Equal(rsa));
}

TEST(PrivateKeyTest, KeysThatCannotSignAreRefused) {
  Key x25519 = Generate("X25519");
  auto marshalled = keyutil::MarshalPrivateKey(x25519);
  ASSERT_FALSE(marshalled);
  EXPECT_EQ(marshalled.error().Message(), "unhandled private key type");

  unsigned char* der = nullptr;
  int n = i2d_PrivateKey(x25519.get(), &der);
  ASSERT_GT(n, 0);
  std::string pem = keyutil::GenPEM(std::string(reinterpret_cast<char*>(der), n), "PRIVATE KEY");
  OPENSSL_free(der);
  auto parsed = keyutil::UnmarshalPrivateKey(pem);
  ASSERT_FALSE(parsed);
  EXPECT_EQ(parsed.error().Message(), "Key could not satisfy crypto.Signer type!");
}

TEST(PrivateKeyTest, UnmarshalRefusalsCarryTheFixedMessages) {
  Key rsa = Generate("RSA");
  Key ec = Generate("EC", "P-256");
  vdktest::TestCA ca;
  std::string cert = ca.IssueServer().cert_pem;
  std::string pkcs8 = keyutil::MarshalPrivateKey(rsa).value();
  unsigned char* sec1 = nullptr;
  int n = i2d_PrivateKey(ec.get(), &sec1);  // an EC key's own form is SEC 1
  std::string sec1_pem =
      keyutil::GenPEM(std::string(reinterpret_cast<char*>(sec1), n), "EC PRIVATE KEY");
  OPENSSL_free(sec1);
  std::string encrypted = keyutil::MarshalRSAPrivateKeyWithPassphrase(rsa, "pw").value();

  const std::pair<std::string, std::string> cases[] = {
      {"no block at all", "no PEM block found"},
      {cert + pkcs8, "Unrecognized PEM block type"},
      {sec1_pem, "Unrecognized PEM block type"},
      {encrypted, "Could not parse PKCS1 private key"},
      {keyutil::GenPEM("garbage", "PRIVATE KEY"), "Could not parse PKCS8 private key"},
      {keyutil::GenPEM("garbage", "RSA PRIVATE KEY"), "Could not parse PKCS1 private key"},
  };
  for (const auto& [in, message] : cases) {
    auto r = keyutil::UnmarshalPrivateKey(in);
    ASSERT_FALSE(r) << message;
    EXPECT_EQ(r.error().Message(), message);
  }
}

TEST(EncryptedPEMTest, RoundTripsAndIsFreshEachTime) {
  Key rsa = Generate("RSA");
  auto a = keyutil::MarshalRSAPrivateKeyWithPassphrase(rsa, "correct horse");
  auto b = keyutil::MarshalRSAPrivateKeyWithPassphrase(rsa, "correct horse");
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  auto block = keyutil::DecodePEM(*a);
  ASSERT_TRUE(block);
  EXPECT_EQ(block->first.Type, "RSA PRIVATE KEY");
  ASSERT_EQ(block->first.Headers.size(), 2u);
  EXPECT_EQ(block->first.Headers[0],
            std::make_pair(std::string("Proc-Type"), std::string("4,ENCRYPTED")));
  EXPECT_EQ(block->first.Headers[1].first, "DEK-Info");
  EXPECT_TRUE(block->first.Headers[1].second.starts_with("AES-128-CBC,"));
  EXPECT_EQ(block->first.Headers[1].second.size(), 12u + 32u);

  auto back = keyutil::ParseRawPrivateKeyWithPassphrase(*a, "correct horse");
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_TRUE(back->Equal(rsa));
}

TEST(EncryptedPEMTest, WrongPassphraseIsDistinctFromAMissingOne) {
  Key rsa = Generate("RSA");
  std::string pem = keyutil::MarshalRSAPrivateKeyWithPassphrase(rsa, "right").value();
  for (std::string_view wrong : {"", "wrong", "right "}) {
    auto r = keyutil::ParseRawPrivateKeyWithPassphrase(pem, wrong);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error() == keyutil::ErrIncorrectPassword()) << r.error().Message();
  }
  auto missing = keyutil::ParseRawPrivateKeyWithPassphrase(pem, std::nullopt);
  ASSERT_FALSE(missing);
  EXPECT_FALSE(errors::Is(missing.error(), keyutil::ErrIncorrectPassword()));
  EXPECT_TRUE(errors::Is(missing.error(), keyutil::ErrPassphraseMissing()));
  EXPECT_EQ(keyutil::ErrIncorrectPassword().Message(), "x509: decryption password incorrect");

  // A key that is not encrypted, read with a passphrase: its own error.
  auto plain =
      keyutil::ParseRawPrivateKeyWithPassphrase(keyutil::MarshalRSAPrivateKey(rsa).value(), "");
  ASSERT_FALSE(plain);
  EXPECT_FALSE(errors::Is(plain.error(), keyutil::ErrIncorrectPassword()));
}

// ssh-keygen, an independent reader and writer of these files.
class SSHKeygenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!std::filesystem::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "ssh-keygen not installed";
  }
  std::string Path(std::string_view name) const { return (dir_.Path() / name).string(); }
  vdktest::TempDir dir_;
};

TEST_F(SSHKeygenTest, ReadsOurEncryptedPEMAndWeReadItsOwn) {
  Key rsa = Generate("RSA");
  vdktest::WriteFile(Path("ours"), keyutil::MarshalRSAPrivateKeyWithPassphrase(rsa, "pw").value());
  std::string pub_line = RunTool({"/usr/bin/ssh-keygen", "-y", "-P", "pw", "-f", Path("ours")});
  EXPECT_TRUE(pub_line.starts_with("ssh-rsa ")) << pub_line;

  RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret",
           "-f", Path("theirs")});
  std::string theirs = vdktest::ReadFile(Path("theirs"));
  ASSERT_NE(theirs.find("Proc-Type: 4,ENCRYPTED"), std::string::npos);
  auto key = keyutil::ParseRawPrivateKeyWithPassphrase(theirs, "secret");
  ASSERT_TRUE(key) << key.error().Message();
  EXPECT_EQ(key->Type(), KeyType::kRSA);
  auto wrong = keyutil::ParseRawPrivateKeyWithPassphrase(theirs, "");
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error() == keyutil::ErrIncorrectPassword());
}

TEST_F(SSHKeygenTest, ReadsOpenSSHFilesOfEveryKind) {
  struct Case {
    std::vector<std::string> args;
    KeyType type;
  };
  const Case cases[] = {
      {{"-t", "ed25519"}, KeyType::kEd25519},
      {{"-t", "ecdsa", "-b", "256"}, KeyType::kECDSA},
      {{"-t", "ecdsa", "-b", "521"}, KeyType::kECDSA},
      {{"-t", "rsa", "-b", "2048"}, KeyType::kRSA},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = Path("k" + std::to_string(i++));
    std::vector<std::string> argv = {"/usr/bin/ssh-keygen", "-q", "-N", "", "-f", path};
    argv.insert(argv.end(), c.args.begin(), c.args.end());
    RunTool(argv);
    auto key = keyutil::ParseRawPrivateKeyWithPassphrase(vdktest::ReadFile(path), std::nullopt);
    ASSERT_TRUE(key) << c.args[1] << ": " << key.error().Message();
    EXPECT_EQ(key->Type(), c.type);
    EXPECT_TRUE(key->IsPrivate());
    if (c.type == KeyType::kEd25519) {
      // The .pub line's blob ends with the 32 public bytes.
      std::string line = vdktest::ReadFile(path + ".pub");
      std::string blob = base64::DecodeStd(line.substr(12, line.find(' ', 12) - 12)).value();
      unsigned char raw[32];
      size_t len = sizeof raw;
      ASSERT_EQ(EVP_PKEY_get_raw_public_key(key->get(), raw, &len), 1);
      EXPECT_EQ(blob.substr(blob.size() - 32), std::string(reinterpret_cast<char*>(raw), 32));
    } else {
      std::string spki = RunTool({"/usr/bin/ssh-keygen", "-e", "-m", "PKCS8", "-f", path + ".pub"});
      auto block = keyutil::DecodePEM(spki);
      ASSERT_TRUE(block);
      auto pub = keyutil::ParsePKIXPublicKey(block->first.Bytes);
      ASSERT_TRUE(pub);
      EXPECT_TRUE(pub->Equal(*key));
    }
  }
}

TEST_F(SSHKeygenTest, EncryptedOpenSSHFileWithoutPassphraseAsksForOne) {
  RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "pw", "-f", Path("enc")});
  auto r = keyutil::ParseRawPrivateKeyWithPassphrase(vdktest::ReadFile(Path("enc")), std::nullopt);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error() == keyutil::ErrPassphraseMissing());
}

TEST(CertificateTest, FirstOfAChainAndTheFixedRefusals) {
  vdktest::TestCA ca;
  std::string leaf = ca.IssueServer().cert_pem;
  auto first = keyutil::UnmarshalX509Certificate(leaf + ca.CertPEM());
  ASSERT_TRUE(first);
  auto only = keyutil::UnmarshalX509Certificate(leaf);
  ASSERT_TRUE(only);
  EXPECT_EQ(first->Raw(), only->Raw());
  EXPECT_EQ(keyutil::MarshalX509CertificateDER(only->Raw()), leaf);

  std::string key = keyutil::MarshalPrivateKey(Generate("ED25519")).value();
  const std::pair<std::string, std::string> cases[] = {
      {"MIIB no pem", "no PEM block found"},
      {key + leaf, "invalid PEM block type"},
  };
  for (const auto& [in, message] : cases) {
    auto r = keyutil::UnmarshalX509Certificate(in);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), message);
  }
  auto garbage = keyutil::UnmarshalX509Certificate(keyutil::GenPEM("xyz", "CERTIFICATE"));
  ASSERT_FALSE(garbage);
  EXPECT_TRUE(garbage.error().Message().starts_with("x509: ")) << garbage.error().Message();
}

}  // namespace

namespace {

TEST_F(SSHKeygenTest, SSHCertificateLinesAndPlainKeys) {
  RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", Path("ca")});
  RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", Path("user")});
  RunTool({"/usr/bin/ssh-keygen", "-q", "-s", Path("ca"), "-I", "id", "-n", "alice", "-z", "42",
           "-V", "20300101:20300102", Path("user.pub")});
  std::string line = vdktest::ReadFile(Path("user-cert.pub"));
  auto cert = keyutil::UnmarshalSSHCertificate("no-pty " + line);
  ASSERT_TRUE(cert) << cert.error().Message();
  EXPECT_EQ(cert->Serial, 42u);
  EXPECT_EQ(cert->ValidPrincipals, std::vector<std::string>{"alice"});

  auto plain = keyutil::UnmarshalSSHCertificate(vdktest::ReadFile(Path("ca.pub")));
  ASSERT_FALSE(plain);
  EXPECT_EQ(plain.error().Message(), "invalid certificate, got: ssh-ed25519");
  EXPECT_FALSE(keyutil::UnmarshalSSHCertificate("ssh-ed25519 !!!"));
}

}  // namespace

namespace {

TEST_F(SSHKeygenTest, PassphraseProtectedOpenSSHFilesOpenWithTheRightPassphraseOnly) {
  struct Case {
    std::string type;
    std::string cipher;
  };
  const Case cases[] = {
      {"ed25519", "aes256-ctr"},  // ssh-keygen's default
      {"ecdsa", "aes128-cbc"},
      {"rsa", "aes256-gcm@openssh.com"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string path = Path("enc" + std::to_string(i++));
    RunTool({"/usr/bin/ssh-keygen", "-q", "-t", c.type, "-Z", c.cipher, "-a", "4", "-N",
             "s3cret pass", "-f", path});
    std::string file = vdktest::ReadFile(path);
    auto key = keyutil::ParseRawPrivateKeyWithPassphrase(file, "s3cret pass");
    ASSERT_TRUE(key) << c.cipher << ": " << key.error().Message();
    EXPECT_TRUE(key->IsPrivate());
    // The public line ssh-keygen wrote belongs to the key we opened.
    std::string pub_line = vdktest::ReadFile(path + ".pub");
    auto pub = ssh::ParseAuthorizedKey(pub_line);
    ASSERT_TRUE(pub);
    EXPECT_EQ(EVP_PKEY_eq(pub->Key.Pkey(), key->get()), 1) << c.cipher;

    for (std::string_view wrong : {"", "s3cret pas", "S3cret pass"}) {
      auto r = keyutil::ParseRawPrivateKeyWithPassphrase(file, wrong);
      ASSERT_FALSE(r) << c.cipher;
      EXPECT_TRUE(r.error() == keyutil::ErrIncorrectPassword())
          << c.cipher << ": " << r.error().Message();
    }
  }
}

TEST_F(SSHKeygenTest, UnencryptedOpenSSHFileWithAPassphraseIsNotAWrongPassphrase) {
  RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", Path("plain")});
  auto r = keyutil::ParseRawPrivateKeyWithPassphrase(vdktest::ReadFile(Path("plain")), "x");
  ASSERT_FALSE(r);
  EXPECT_FALSE(errors::Is(r.error(), keyutil::ErrIncorrectPassword()));
  EXPECT_EQ(r.error().Message(), "ssh: key is not password protected");
}

TEST_F(SSHKeygenTest, EveryTruncationOfAKeyFileIsRefusedCleanly) {
  RunTool({"/usr/bin/ssh-keygen", "-q", "-t", "ecdsa", "-N", "", "-f", Path("k")});
  auto block = keyutil::DecodePEM(vdktest::ReadFile(Path("k")));
  ASSERT_TRUE(block);
  const std::string& body = block->first.Bytes;
  for (size_t n = 0; n < body.size(); ++n) {
    std::string pem = keyutil::GenPEM(body.substr(0, n), "OPENSSH PRIVATE KEY");
    EXPECT_FALSE(keyutil::ParseRawPrivateKeyWithPassphrase(pem, std::nullopt)) << n;
  }
}

}  // namespace
