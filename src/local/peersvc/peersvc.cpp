/*
 * Makes a private certificate authority in memory, issues client certificates from it, and builds
 * the mutual TLS settings for both ends of a peer connection. Template fills in what the
 * authority's own certificate and a client's have in common, the caller adds what differs, and
 * SignToPEM signs last. The server side presents the authority's certificate and demands a client
 * certificate that chains to it. The client side, PeerConn, works from the PEM texts in an Info
 * alone. Init has to succeed before a CA can issue or serve, since the other methods use the key
 * and certificate it stores.
 */
#include "local/peersvc/peersvc.h"

#include <openssl/bn.h>
#include <openssl/x509v3.h>

#include <ctime>

#include "crypto/crypto.h"
#include "jsonw/escape.h"
#include "ossl/ossl.h"
#include "utils/ugrpc/creds.h"

namespace local::peersvc {
namespace {

constexpr int kKeyBits = 2048;
// Template subtracts this from the start, and counts the lifetime from that earlier start, so a
// certificate also ends 60 seconds sooner: 3650 days less one minute from the time it is made.
constexpr long kBackdateSeconds = 60;  // tolerates a peer's clock slightly behind
constexpr long kLifetimeSeconds = 3650L * 24 * 3600;
const std::vector<std::string>& LoopbackNames() {
  static const std::vector<std::string> names{"127.0.0.1", "localhost"};
  return names;
}

// Takes a reference of its own, so the result and the caller's x are released independently. x
// must not be null.
std::shared_ptr<X509> Shared(X509* x) {
  X509_up_ref(x);
  return std::shared_ptr<X509>(x, X509_free);
}

// Every CERTIFICATE block of pem that parses, in order.
std::vector<std::shared_ptr<X509>> CertPool(std::string_view pem) {
  std::vector<std::shared_ptr<X509>> pool;
  while (auto block = keyutil::DecodePEM(pem)) {
    // Has to move on before the checks below: a skipped block would otherwise be decoded again
    // forever.
    pem = block->second;
    if (block->first.Type != "CERTIFICATE" || !block->first.Headers.empty()) continue;
    // d2i_X509 advances the pointer it is given, hence a separate p.
    const auto* p = reinterpret_cast<const unsigned char*>(block->first.Bytes.data());
    X509* x = d2i_X509(nullptr, &p, static_cast<long>(block->first.Bytes.size()));
    if (x == nullptr) {
      // A failed parse leaves entries in OpenSSL's per-thread error queue, where a later,
      // unrelated failure could pick them up.
      ossl::ClearErrors();
      continue;
    }
    // d2i_X509 returned a reference we own, so the pool takes it over without the extra count that
    // Shared needs.
    pool.emplace_back(x, X509_free);
  }
  return pool;
}

errors::Error ParseCAError(const std::string& pem) {
  return errors::Errorf("Failed to parse client CA certificate: %s", pem);
}

// value is in OpenSSL's configuration syntax, where a leading "critical," sets the critical flag.
// There is no configuration database behind it, so a value can't refer to a named section.
errors::Status AddConfExt(X509* cert, int nid, const char* value) {
  X509V3_CTX v3;
  X509V3_set_ctx(&v3, nullptr, cert, nullptr, nullptr, 0);
  X509_EXTENSION* ext = X509V3_EXT_nconf_nid(nullptr, &v3, nid, value);
  if (ext == nullptr) return errors::Fail(ossl::Error("x509: building extension"));
  bool ok = X509_add_ext(cert, ext, -1) == 1;
  // X509_add_ext stores a copy, so ext is freed whether or not the add worked.
  X509_EXTENSION_free(ext);
  if (!ok) return errors::Fail(ossl::Error("x509: adding extension"));
  return {};
}

errors::Status AddSANs(X509* cert, const std::vector<std::string>& names) {
  std::unique_ptr<GENERAL_NAMES, ossl::Deleter<GENERAL_NAMES_free>> gens(
      sk_GENERAL_NAME_new_null());
  if (!gens) return errors::Fail(ossl::Error("x509: names"));
  for (const std::string& name : names) {
    GENERAL_NAME* gen = GENERAL_NAME_new();
    if (gen == nullptr) return errors::Fail(ossl::Error("x509: names"));
    if (ASN1_OCTET_STRING* ip = a2i_IPADDRESS(name.c_str())) {
      // set0 hands the string to gen, and a successful push below hands gen to gens. Until that
      // push, each error path must free gen itself.
      GENERAL_NAME_set0_value(gen, GEN_IPADD, ip);
    } else {
      ossl::ClearErrors();  // not an IP literal: a DNS name
      ASN1_IA5STRING* dns = ASN1_IA5STRING_new();
      if (dns == nullptr || ASN1_STRING_set(dns, name.data(), static_cast<int>(name.size())) != 1) {
        ASN1_IA5STRING_free(dns);
        GENERAL_NAME_free(gen);
        return errors::Fail(ossl::Error("x509: names"));
      }
      GENERAL_NAME_set0_value(gen, GEN_DNS, dns);
    }
    if (sk_GENERAL_NAME_push(gens.get(), gen) == 0) {
      GENERAL_NAME_free(gen);
      return errors::Fail(ossl::Error("x509: names"));
    }
  }
  // X509V3_ADD_DEFAULT refuses an extension that is already present, so this works once per
  // certificate.
  if (X509_add1_ext_i2d(cert, NID_subject_alt_name, gens.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return errors::Fail(ossl::Error("x509: names"));
  return {};
}

// The extension holds the DER form of the octet string, not the bare bytes: a 20-byte identifier
// is stored as 22 bytes, with a tag and a length in front.
errors::Status AddOctets(X509* cert, int nid, const std::string& bytes) {
  std::unique_ptr<ASN1_OCTET_STRING, ossl::Deleter<ASN1_OCTET_STRING_free>> os(
      ASN1_OCTET_STRING_new());
  if (!os ||
      ASN1_OCTET_STRING_set(os.get(), reinterpret_cast<const unsigned char*>(bytes.data()),
                            static_cast<int>(bytes.size())) != 1 ||
      X509_add1_ext_i2d(cert, nid, os.get(), 0, X509V3_ADD_DEFAULT) != 1)
    return errors::Fail(ossl::Error("x509: key identifier"));
  return {};
}

struct Subject {
  // Borrowed, not copied: the text must outlive the Subject.
  const char* Organization;
  std::string CommonName;
};

// The fields both kinds of certificate share: serial, validity, subject,
// key identifier, usages and names; basic constraints are added by the
// caller.
errors::Result<ossl::X509Ptr> Template(const keyutil::Key& key,
                                       const std::vector<std::string>& names,
                                       const Subject& subject) {
  ossl::X509Ptr cert(X509_new());
  if (!cert) return errors::Fail(ossl::Error("x509: new certificate"));
  const time_t start = std::time(nullptr) - kBackdateSeconds;
  if (X509_set_version(cert.get(), X509_VERSION_3) != 1 ||
      ASN1_TIME_set(X509_getm_notBefore(cert.get()), start) == nullptr ||
      ASN1_TIME_adj(X509_getm_notAfter(cert.get()), start, 0, kLifetimeSeconds) == nullptr)
    return errors::Fail(ossl::Error("x509: validity"));

  // Uniform in [0, 2^128): 16 random bytes.
  auto rnd = ossl::RandomBytes(16);
  if (!rnd) return errors::Fail(rnd.error());
  ossl::BignumPtr serial = ossl::BignumFromBytes(*rnd);
  if (!serial || BN_to_ASN1_INTEGER(serial.get(), X509_get_serialNumber(cert.get())) == nullptr)
    return errors::Fail(ossl::Error("x509: serial number"));

  auto ski = keyutil::ComputeSubjectKeyId(key);
  if (!ski) return errors::Fail(ski.error());

  // This points into cert, so adding entries changes the certificate directly. OpenSSL caps a
  // common name at 64 characters, and a longer one ends in the error below.
  X509_NAME* name = X509_get_subject_name(cert.get());
  if (X509_NAME_add_entry_by_txt(name, "O", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(subject.Organization), -1,
                                 -1, 0) != 1 ||
      X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_UTF8,
                                 reinterpret_cast<const unsigned char*>(subject.CommonName.c_str()),
                                 -1, -1, 0) != 1 ||
      X509_set_pubkey(cert.get(), key.get()) != 1)
    return errors::Fail(ossl::Error("x509: subject"));

  if (auto st = AddOctets(cert.get(), NID_subject_key_identifier, *ski); !st)
    return errors::Fail(st.error());
  if (auto st = AddConfExt(
          cert.get(), NID_key_usage,
          "critical,digitalSignature,keyEncipherment,dataEncipherment,keyAgreement,keyCertSign");
      !st)
    return errors::Fail(st.error());
  // Both purposes are listed because the authority's certificate is itself presented by the
  // server, and issued ones are presented by clients.
  if (auto st = AddConfExt(cert.get(), NID_ext_key_usage, "serverAuth,clientAuth"); !st)
    return errors::Fail(st.error());
  if (auto st = AddSANs(cert.get(), names); !st) return errors::Fail(st.error());
  return cert;
}

// Passing the same certificate as cert and issuer makes it self-signed. signer must be the
// issuer's key, and every field and extension must be set by now, as the signature covers them.
errors::Result<std::string> SignToPEM(X509* cert, X509* issuer, const keyutil::Key& signer) {
  if (X509_set_issuer_name(cert, X509_get_subject_name(issuer)) != 1 ||
      X509_sign(cert, signer.get(), EVP_sha256()) <= 0)
    return errors::Fail(ossl::Error("x509: signing certificate"));
  // The first call only measures the encoding; the second writes it and advances p, which is why
  // der's own pointer isn't used.
  int n = i2d_X509(cert, nullptr);
  if (n <= 0) return errors::Fail(ossl::Error("x509: encoding certificate"));
  std::string der(static_cast<size_t>(n), '\0');
  auto* p = reinterpret_cast<unsigned char*>(der.data());
  i2d_X509(cert, &p);
  return keyutil::MarshalX509CertificateDER(der);
}

}  // namespace

errors::Result<CA> CA::New() { return NewWithSAN(LoopbackNames()); }

errors::Result<CA> CA::NewWithSAN(const std::vector<std::string>& names) {
  CA ca;
  if (auto st = ca.Init(names); !st) return errors::Fail(st.error());
  return ca;
}

errors::Status CA::Init(const std::vector<std::string>& names) {
  // An existing key is kept, so a repeated Init makes a new certificate for the same key.
  if (!private_key_) {
    auto key = crypto::GenerateRSAKeyPair(kKeyBits);
    if (!key) return errors::Fail(key.error());
    private_key_ = *key;
  }
  auto cert = Template(private_key_, names, {kCAOrganization, kCACommonName});
  if (!cert) return errors::Fail(cert.error());
  // pathlen:1 allows at most one intermediate authority between this certificate and an end
  // certificate.
  if (auto st = AddConfExt(cert->get(), NID_basic_constraints, "critical,CA:TRUE,pathlen:1"); !st)
    return st;
  auto pem = SignToPEM(cert->get(), cert->get(), private_key_);
  if (!pem) return errors::Fail(pem.error());
  ca_cert_pem_ = *pem;
  // Read back from the PEM, so that the object used for issuing and the text handed out come from
  // the same bytes.
  auto parsed = keyutil::UnmarshalX509Certificate(ca_cert_pem_);
  if (!parsed) return errors::Fail(parsed.error());
  ca_cert_ = *parsed;
  return {};
}

errors::Result<utils::ugrpc::Config> CA::TLSConfig() const {
  auto pool = CertPool(ca_cert_pem_);
  // Also catches a CA without a certificate, before AsTLSCACertificate would use its null
  // pointers.
  if (pool.empty()) return errors::Fail(ParseCAError(ca_cert_pem_));
  utils::ugrpc::Config cfg;
  cfg.Certificates = {AsTLSCACertificate()};
  cfg.ClientAuthMode = utils::ugrpc::ClientAuth::kRequireAndVerify;
  cfg.ClientCAs = std::move(pool);
  cfg.MinVersion = utils::ugrpc::kVersionTLS12;
  return cfg;
}

utils::ugrpc::Certificate CA::AsTLSCACertificate() const {
  utils::ugrpc::Certificate c;
  c.Chain = {Shared(ca_cert_.get())};
  // The extra reference lets the returned value outlive this CA.
  EVP_PKEY_up_ref(private_key_.get());
  c.PrivateKey = std::shared_ptr<EVP_PKEY>(private_key_.get(), EVP_PKEY_free);
  return c;
}

errors::Result<std::pair<std::string, std::string>> CA::ClientKeyPair(const std::string& cn) const {
  return ClientKeyPairWithExtensions(cn, {});
}

errors::Result<std::pair<std::string, std::string>> CA::ClientKeyPairWithExtensions(
    const std::string& cn, const std::vector<Extension>& exts) const {
  auto key = crypto::GenerateRSAKeyPair(kKeyBits);
  if (!key) return errors::Fail(key.error());
  auto cert = Template(*key, LoopbackNames(), {kClientOrganization, cn});
  if (!cert) return errors::Fail(cert.error());
  if (auto st = AddConfExt(cert->get(), NID_basic_constraints, "critical,CA:FALSE"); !st)
    return errors::Fail(st.error());

  // Borrowed from ca_cert_, hence the copy below. Naming the issuer's key identifier helps a
  // verifier find the right issuer.
  const ASN1_OCTET_STRING* ca_ski = X509_get0_subject_key_id(ca_cert_.get());
  if (ca_ski != nullptr) {
    std::unique_ptr<AUTHORITY_KEYID, ossl::Deleter<AUTHORITY_KEYID_free>> akid(
        AUTHORITY_KEYID_new());
    if (!akid || (akid->keyid = ASN1_OCTET_STRING_dup(ca_ski)) == nullptr ||
        X509_add1_ext_i2d(cert->get(), NID_authority_key_identifier, akid.get(), 0,
                          X509V3_ADD_DEFAULT) != 1)
      return errors::Fail(ossl::Error("x509: authority key identifier"));
  }
  for (const Extension& e : exts) {
    std::unique_ptr<ASN1_OBJECT, ossl::Deleter<ASN1_OBJECT_free>> oid(
        OBJ_txt2obj(e.Oid.c_str(), 1));
    std::unique_ptr<ASN1_OCTET_STRING, ossl::Deleter<ASN1_OCTET_STRING_free>> val(
        ASN1_OCTET_STRING_new());
    if (!oid || !val ||
        ASN1_OCTET_STRING_set(val.get(), reinterpret_cast<const unsigned char*>(e.Value.data()),
                              static_cast<int>(e.Value.size())) != 1)
      return errors::Fail(ossl::Error(errors::Errorf("x509: extension %s", e.Oid).Message()));
    // Unlike in AddOctets, the bytes become the extension's content unwrapped, so a caller that
    // needs DER must encode Value beforehand.
    X509_EXTENSION* ext =
        X509_EXTENSION_create_by_OBJ(nullptr, oid.get(), e.Critical ? 1 : 0, val.get());
    bool ok = ext != nullptr && X509_add_ext(cert->get(), ext, -1) == 1;
    X509_EXTENSION_free(ext);
    if (!ok)
      return errors::Fail(ossl::Error(errors::Errorf("x509: extension %s", e.Oid).Message()));
  }

  auto pem = SignToPEM(cert->get(), ca_cert_.get(), private_key_);
  if (!pem) return errors::Fail(pem.error());
  auto key_pem = keyutil::MarshalRSAPrivateKey(*key);
  if (!key_pem) return errors::Fail(key_pem.error());
  // Key first, then certificate: the reverse of the order X509KeyPair takes in PeerConn.
  return std::pair{*key_pem, *pem};
}

std::string Info::JSON() const {
  std::string out = "{\"address\":";
  jsonw::AppendString(out, Address, true);
  out += ",\"ca\":";
  jsonw::AppendString(out, CA, true);
  out += ",\"certificate\":";
  jsonw::AppendString(out, Certificate, true);
  out += ",\"private_key\":";
  jsonw::AppendString(out, PrivateKey, true);
  out += ",\"server_id\":";
  jsonw::AppendString(out, ServerID, true);
  out += "}";
  return out;
}

// Reports the first empty field in the order listed: with both .address and .ca empty, only
// .address is named. ServerID may be empty, and no field is parsed here.
errors::Status Valid(const Info& info) {
  const std::pair<const std::string*, const char*> fields[] = {
      {&info.Address, "PeerInfo: .address is empty"},
      {&info.CA, "PeerInfo: .ca is empty"},
      {&info.Certificate, "PeerInfo: .certificate is empty"},
      {&info.PrivateKey, "PeerInfo: .private_key is empty"},
  };
  for (const auto& [value, text] : fields) {
    if (value->empty()) return errors::Fail(errors::New(text));
  }
  return {};
}

errors::Result<std::unique_ptr<utils::ugrpc::ClientConn>> PeerConn(
    const Info& info, std::vector<utils::ugrpc::DialOption> opts) {
  // The pool holds just the authorities from info.CA, and it becomes the roots the server's
  // certificate is checked against. Text without one usable certificate fails here, before any
  // connection object exists.
  auto pool = CertPool(info.CA);
  if (pool.empty()) return errors::Fail(ParseCAError(info.CA));
  auto pair = utils::ugrpc::X509KeyPair(info.Certificate, info.PrivateKey);
  if (!pair) return errors::Fail(pair.error());
  utils::ugrpc::Config cfg;
  cfg.Certificates = {*pair};
  cfg.RootCAs = std::move(pool);
  cfg.MinVersion = utils::ugrpc::kVersionTLS12;
  opts.push_back(
      utils::ugrpc::WithTransportCredentials(utils::ugrpc::NewTLSWithALPNDisabled(&cfg)));
  return std::make_unique<utils::ugrpc::ClientConn>(info.Address, std::move(opts));
}

}  // namespace local::peersvc
