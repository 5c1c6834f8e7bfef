#include "ssh/algorithms.h"

#include <algorithm>

#include "ssh/keys.h"

namespace ssh {

namespace {
std::string Join(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) {
    if (!out.empty()) out += ',';
    out += s;
  }
  return out;
}
}  // namespace

std::vector<std::string> DefaultKeyExchanges() {
  return {kKexCurve25519, kKexCurve25519LibSSH, kKexECDH256,   kKexECDH384,
          kKexECDH521,    kKexDHGEXSHA256,      kKexDH14SHA256};
}
std::vector<std::string> SupportedKeyExchanges() {
  auto v = DefaultKeyExchanges();
  // Supported when named, outside the default list.
  v.insert(v.end(), {kKexDH16SHA512, kKexDH18SHA512, kKexDH14SHA1, kKexDH1SHA1});
  return v;
}

std::vector<std::string> DefaultCiphers() {
  return {kCipherChaCha20Poly1305, kCipherAES128GCM, kCipherAES256GCM,
          kCipherAES128CTR,        kCipherAES192CTR, kCipherAES256CTR};
}
std::vector<std::string> SupportedCiphers() { return DefaultCiphers(); }

std::vector<std::string> DefaultMACs() {
  return {kMACSHA256ETM, kMACSHA512ETM, kMACSHA256, kMACSHA512};
}
std::vector<std::string> SupportedMACs() {
  auto v = DefaultMACs();
  v.insert(v.end(), {kMACSHA1, kMACSHA196});
  return v;
}

std::vector<std::string> DefaultHostKeyAlgorithms() {
  std::vector<std::string> plain = {kKeyEd25519,  kKeyECDSA256,  kKeyECDSA384,
                                    kKeyECDSA521, kSigRSASHA512, kSigRSASHA256};
  std::vector<std::string> out;
  for (const auto& p : plain) out.push_back(p + "-cert-v01@openssh.com");
  out.insert(out.end(), plain.begin(), plain.end());
  return out;
}
std::vector<std::string> SupportedHostKeyAlgorithms() {
  auto v = DefaultHostKeyAlgorithms();
  v.insert(v.end(),
           {"ssh-rsa-cert-v01@openssh.com", "ssh-dss-cert-v01@openssh.com", kKeyRSA, kKeyDSA});
  return v;
}

const errors::Error& ErrNoCommonAlgorithm() {
  static const errors::Error e = errors::New("ssh: no common algorithm");
  return e;
}

errors::Result<std::string> Negotiate(std::string_view category,
                                      const std::vector<std::string>& client,
                                      const std::vector<std::string>& server) {
  for (const auto& c : client) {
    if (std::find(server.begin(), server.end(), c) != server.end()) return c;
  }
  return errors::Fail(errors::Errorf("%w for %s; client offered: [%s], server offered: [%s]",
                                     ErrNoCommonAlgorithm(), std::string(category), Join(client),
                                     Join(server)));
}

bool IsAEADCipher(std::string_view c) {
  return c == kCipherAES128GCM || c == kCipherAES256GCM || c == kCipherChaCha20Poly1305;
}

}  // namespace ssh
