#include "ssh/certificate.h"

#include <algorithm>

#include "text/sprintf.h"

namespace ssh {

const errors::Error& ErrCertRejected() {
  static const errors::Error e = errors::New("ssh: certificate rejected");
  return e;
}

namespace {
errors::Error Rejected(const std::string& why) {
  return errors::Errorf("%w: %s", ErrCertRejected(), why);
}

// Options and extensions: (string name, string data) pairs in lexical order
// with no repeats; data holds the value as a string, or nothing for a flag.
errors::Result<std::vector<std::pair<std::string, std::string>>> ParseOptions(ByteView data) {
  std::vector<std::pair<std::string, std::string>> out;
  Reader r(data);
  while (!r.Empty()) {
    auto name = r.Text();
    if (!name) return errors::Fail(name.error());
    auto value = r.String();
    if (!value) return errors::Fail(value.error());
    if (!out.empty() && out.back().first >= *name) {
      return errors::Fail(Malformed("certificate options out of order or repeated"));
    }
    std::string text;
    if (!value->empty()) {
      Reader vr(*value);
      auto v = vr.Text();
      if (!v) return errors::Fail(v.error());
      if (auto f = vr.Finish("certificate option"); !f) return errors::Fail(f.error());
      text = std::move(*v);
    }
    out.emplace_back(std::move(*name), std::move(text));
  }
  return out;
}
}  // namespace

errors::Status Certificate::VerifySignature() const {
  return SignatureKey.Verify(signed_, Signature);
}

namespace detail {

errors::Result<std::shared_ptr<const Certificate>> ParseCertificateBody(std::string_view type,
                                                                        ByteView blob, Reader& r) {
  auto c = std::make_shared<Certificate>();
  std::string key_type = CertifiedKeyType(type);
  auto nonce = r.String();
  if (!nonce) return errors::Fail(nonce.error());
  c->Nonce.assign(nonce->begin(), nonce->end());
  size_t key_start = blob.size() - r.Remaining();
  std::string application;
  auto pkey = ReadKeyFields(key_type, r, &application);
  if (!pkey) return errors::Fail(pkey.error());
  // The certified key as a plain key: its type name and fields.
  Writer kw;
  kw.String(key_type).Raw(blob.subspan(key_start, blob.size() - r.Remaining() - key_start));
  c->Key = PublicKey(key_type, std::move(kw).Data(), std::move(*pkey), nullptr,
                     std::move(application));

  auto serial = r.Uint64();
  auto ctype = serial ? r.Uint32() : errors::Result<uint32_t>(errors::Fail(serial.error()));
  if (!ctype) return errors::Fail(ctype.error());
  c->Serial = *serial;
  c->CertType = *ctype;
  if (c->CertType != kUserCert && c->CertType != kHostCert) {
    return errors::Fail(Malformed("certificate type"));
  }
  auto key_id = r.Text();
  if (!key_id) return errors::Fail(key_id.error());
  c->KeyId = std::move(*key_id);
  auto principals = r.String();
  if (!principals) return errors::Fail(principals.error());
  for (Reader pr(*principals); !pr.Empty();) {
    auto p = pr.Text();
    if (!p) return errors::Fail(p.error());
    c->ValidPrincipals.push_back(std::move(*p));
  }
  auto after = r.Uint64();
  if (!after) return errors::Fail(after.error());
  auto before = r.Uint64();
  if (!before) return errors::Fail(before.error());
  c->ValidAfter = *after;
  c->ValidBefore = *before;
  auto crit = r.String();
  if (!crit) return errors::Fail(crit.error());
  auto crit_opts = ParseOptions(*crit);
  if (!crit_opts) return errors::Fail(crit_opts.error());
  c->CriticalOptions = std::move(*crit_opts);
  auto ext = r.String();
  if (!ext) return errors::Fail(ext.error());
  auto exts = ParseOptions(*ext);
  if (!exts) return errors::Fail(exts.error());
  c->Extensions = std::move(*exts);
  if (auto reserved = r.String(); !reserved) return errors::Fail(reserved.error());
  auto sig_key = r.String();
  if (!sig_key) return errors::Fail(sig_key.error());
  auto ca = ParsePublicKey(*sig_key);
  if (!ca) return errors::Fail(ca.error());
  if (ca->Cert()) return errors::Fail(Malformed("certificate signed by a certificate"));
  c->SignatureKey = std::move(*ca);
  size_t signed_len = blob.size() - r.Remaining();
  auto sig = r.String();
  if (!sig) return errors::Fail(sig.error());
  auto parsed_sig = ParseSignature(*sig);
  if (!parsed_sig) return errors::Fail(parsed_sig.error());
  c->Signature = std::move(*parsed_sig);
  if (auto f = r.Finish("certificate"); !f) return errors::Fail(f.error());
  c->signed_.assign(blob.begin(), blob.begin() + ptrdiff_t(signed_len));
  return std::shared_ptr<const Certificate>(std::move(c));
}

}  // namespace detail

errors::Status CheckCertificate(const PublicKey& key, const CertCheck& check) {
  const Certificate* c = key.Cert();
  if (!c) return errors::Fail(Rejected("not a certificate"));
  if (c->CertType != check.CertType) {
    return errors::Fail(Rejected(c->CertType == kHostCert
                                     ? "host certificate used as a user certificate"
                                     : "user certificate used as a host certificate"));
  }
  if (!check.IsAuthority || !check.IsAuthority(c->SignatureKey)) {
    return errors::Fail(
        Rejected("signed by an unknown authority " + c->SignatureKey.FingerprintSHA256()));
  }
  if (!check.AllowSHA1 && IsSHA1SignatureAlgorithm(c->Signature.Format)) {
    return errors::Fail(Rejected("authority signature uses SHA-1 (" + c->Signature.Format + ")"));
  }
  if (auto v = c->VerifySignature(); !v) {
    return errors::Fail(
        errors::Errorf("%w: authority signature: %w", ErrCertRejected(), v.error()));
  }
  auto now_tp = check.Now.value_or(std::chrono::system_clock::now());
  int64_t now_s =
      std::chrono::duration_cast<std::chrono::seconds>(now_tp.time_since_epoch()).count();
  uint64_t now = now_s < 0 ? 0 : uint64_t(now_s);
  if (now < c->ValidAfter) return errors::Fail(Rejected("certificate is not yet valid"));
  if (c->ValidBefore != kCertTimeInfinity && now >= c->ValidBefore) {
    return errors::Fail(Rejected("certificate has expired"));
  }
  if (!c->ValidPrincipals.empty() && std::find(c->ValidPrincipals.begin(), c->ValidPrincipals.end(),
                                               check.Principal) == c->ValidPrincipals.end()) {
    return errors::Fail(
        Rejected(text::Sprintf("principal %q not in the certificate", check.Principal)));
  }
  for (const auto& [name, value] : c->CriticalOptions) {
    if (!check.SupportedCriticalOptions.contains(name)) {
      return errors::Fail(Rejected(text::Sprintf("unsupported critical option %q", name)));
    }
  }
  return {};
}

}  // namespace ssh
