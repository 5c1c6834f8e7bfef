#include "testing/test_ca.h"

#include <openssl/bn.h>
#include <openssl/err.h>
#include <openssl/pem.h>

#include <string>

#include "testing/failure.h"
#include "testing/files.h"
#include "testing/openssl_ptr.h"
#include "testing/run_tool.h"

namespace vdktest {
namespace {

using detail::BignumPtr;
using detail::BioPtr;
using detail::EvpPkeyPtr;
using detail::GeneralNamesPtr;
using detail::X509Ptr;

constexpr long kBackdateSeconds = 3600;   // tolerates clocks slightly behind ours
constexpr long kLifetimeSeconds = 86400;  // outlives any test run

enum class Role { kCA, kServer, kClient };

// Fails the test with what was being done and OpenSSL's reason.
void Fail(std::string_view what) {
  detail::RecordFailure("TestCA: " + std::string(what) + ": " + detail::OpenSSLErrors());
}

EvpPkeyPtr NewKey(bool rsa = false) {
  if (rsa) return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "RSA", size_t{2048}));
  return EvpPkeyPtr(EVP_PKEY_Q_keygen(nullptr, nullptr, "EC", "P-256"));
}

bool AddExtension(X509* cert, X509V3_CTX* v3, int nid, const char* value) {
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, v3, nid, value);
  if (ext == nullptr) return false;
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  X509_EXTENSION_free(ext);
  return ok;
}

bool AddSubjectAltNames(X509* cert, const std::vector<std::string>& names) {
  GeneralNamesPtr gens(sk_GENERAL_NAME_new_null());
  if (!gens) return false;
  for (const std::string& name : names) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) return false;
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
      GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
    } else {
      ERR_clear_error();  // "not an IP address" is the expected answer for DNS names
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gen);
        return false;
      }
      GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(gens.get(), gen) == 0) {
      GENERAL_NAME_free(gen);
      return false;
    }
  }
  return X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) == 1;
}

std::string BioText(BIO* bio) {
  char* data = nullptr;
  long len = BIO_get_mem_data(bio, &data);
  return len > 0 ? std::string(data, static_cast<size_t>(len)) : std::string();
}

// Makes a key and a certificate for it, signed by issuer (self-signed when
// issuer is null). Returns empty PEM after recording a failure.
CertAndKey Issue(Role role, std::string_view common_name, const std::vector<std::string>& names,
                 X509* issuer_cert, EVP_PKEY* issuer_key, bool rsa = false) {
  EvpPkeyPtr key = NewKey(rsa);
  X509Ptr cert(X509_new());
  BignumPtr serial(BN_new());
  if (!key || !cert || !serial) {
    Fail("allocating key and certificate");
    return {};
  }
  // Random 127-bit serials: unique per certificate, positive in DER.
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      BN_rand(serial.get(), 127, BN_RAND_TOP_ANY, BN_RAND_BOTTOM_ANY) != 1 ||
      BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr ||
      X509_gmtime_adj(X509_getm_notBefore(cert.get()), -kBackdateSeconds) == nullptr ||
      X509_gmtime_adj(X509_getm_notAfter(cert.get()), kLifetimeSeconds) == nullptr) {
    Fail("setting serial and validity");
    return {};
  }
  std::string cn(common_name);
  X509_NAME* subject = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(subject, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(cn.c_str()), -1, -1,
                                 0) != 1 ||
      X509_set_issuer_name(cert.get(),
                           issuer_cert ? X509_get_subject_name(issuer_cert) : subject) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1) {
    Fail("setting names and public key");
    return {};
  }

  X509V3_CTX v3;
  X509V3_set_ctx(&v3, issuer_cert ? issuer_cert : cert.get(), cert.get(), nullptr, nullptr, 0);
  bool ok = AddExtension(cert.get(), &v3, NID_subject_key_identifier, "hash");
  switch (role) {
    case Role::kCA:
      ok = ok && AddExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:TRUE") &&
           AddExtension(cert.get(), &v3, NID_key_usage, "critical,keyCertSign,cRLSign");
      break;
    case Role::kServer:
    case Role::kClient:
      ok = ok && AddExtension(cert.get(), &v3, NID_authority_key_identifier, "keyid:always") &&
           AddExtension(cert.get(), &v3, NID_basic_constraints, "critical,CA:FALSE") &&
           AddExtension(cert.get(), &v3, NID_key_usage, "critical,digitalSignature") &&
           AddExtension(cert.get(), &v3, NID_ext_key_usage,
                        role == Role::kServer ? "serverAuth" : "clientAuth");
      if (role == Role::kServer) ok = ok && AddSubjectAltNames(cert.get(), names);
      break;
  }
  if (!ok) {
    Fail("adding extensions");
    return {};
  }
  if (X509_sign(cert.get(), issuer_key ? issuer_key : key.get(), EVP_sha256()) <= 0) {
    Fail("signing");
    return {};
  }

  BioPtr cert_bio(BIO_new(BIO_s_mem()));
  BioPtr key_bio(BIO_new(BIO_s_mem()));
  if (!cert_bio || !key_bio || PEM_write_bio_X509(cert_bio.get(), cert.get()) != 1 ||
      PEM_write_bio_PrivateKey(key_bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1) {
    Fail("writing PEM");
    return {};
  }
  return {BioText(cert_bio.get()), BioText(key_bio.get())};
}

}  // namespace

TestCA::TestCA(std::string_view common_name) {
  CertAndKey ca = Issue(Role::kCA, common_name, {}, nullptr, nullptr);
  cert_pem_ = std::move(ca.cert_pem);
  key_pem_ = std::move(ca.key_pem);
}

CertAndKey TestCA::IssueServer(const std::vector<std::string>& names) const {
  if (names.empty()) {
    detail::RecordFailure("TestCA::IssueServer: no names given");
    return {};
  }
  X509Ptr ca_cert = detail::ParseCertPEM(cert_pem_);
  EvpPkeyPtr ca_key = detail::ParseKeyPEM(key_pem_);
  if (!ca_cert || !ca_key) {
    Fail("loading the CA");
    return {};
  }
  return Issue(Role::kServer, names.front(), names, ca_cert.get(), ca_key.get());
}

CertAndKey TestCA::IssueClient(std::string_view common_name, bool rsa) const {
  X509Ptr ca_cert = detail::ParseCertPEM(cert_pem_);
  EvpPkeyPtr ca_key = detail::ParseKeyPEM(key_pem_);
  if (!ca_cert || !ca_key) {
    Fail("loading the CA");
    return {};
  }
  return Issue(Role::kClient, common_name, {}, ca_cert.get(), ca_key.get(), rsa);
}

CertAndKey OpensslSelfSigned(const std::filesystem::path& dir, const std::string& cn,
                             const std::vector<std::string>& addext, bool rsa) {
  const auto key = dir / (cn + ".key"), crt = dir / (cn + ".crt");
  std::vector<std::string> argv = {"openssl",   "req",        "-x509",  "-nodes",  "-subj",
                                   "/CN=" + cn, "-days",      "1",      "-keyout", key.string(),
                                   "-out",      crt.string(), "-newkey"};
  if (rsa) {
    argv.push_back("rsa:2048");
  } else {
    argv.insert(argv.end(), {"ec", "-pkeyopt", "ec_paramgen_curve:P-256"});
  }
  for (const auto& e : addext) argv.insert(argv.end(), {"-addext", e});
  RunTool(argv);
  return {ReadFile(crt), ReadFile(key)};
}

}  // namespace vdktest
