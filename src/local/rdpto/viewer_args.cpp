// What the viewers are given: the FreeRDP command line and the Royal TSX
// link.
#include <openssl/evp.h>

#include <string>
#include <vector>

#include "local/rdpto/viewer.h"
#include "loghooks/rotated_file.h"
#include "text/sprintf.h"
#include "urlparse/query.h"
#include "urlparse/urlparse.h"

namespace local::rdpto {

const errors::Error& ErrNoAuthenticationDetailsProvided() {
  static const errors::Error e = errors::New(
      "YBX did not provide authentication material for the RDP connection (no certificate or "
      "fingerprint)");
  return e;
}

bool logonUsernameDomainQualified(std::string_view username) {
  return username.find('\\') != std::string_view::npos ||
         username.find('@') != std::string_view::npos;
}

std::string colonSeparatedBytes(std::string_view bytes) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 3);
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    if (!out.empty()) out += ':';
    out += kHex[b >> 4];
    out += kHex[b & 0xf];
  }
  return out;
}

std::vector<std::string> commonFreeRDPArgs(const ViewerSetup& s) {
  std::vector<std::string> args;
  if (loghooks::IsVdkDebugEnabled()) args.emplace_back("/log-level:TRACE");
  args.emplace_back("+clipboard");
  args.emplace_back("/network:auto");
  std::string user = s.username;
  if (!s.session.Domain.empty() && !logonUsernameDomainQualified(s.username)) {
    user = s.session.Domain + "\\" + s.username;
  }
  args.push_back("/u:" + user);
  args.emplace_back("/from-stdin:force");
  args.push_back(text::Sprintf("/v:%s:%d", s.proxyAddress, s.proxyPort));
  if (s.conf && s.conf->RDP.Fullscreen.Value()) args.emplace_back("/f");
  std::string size(kDefaultScreenSize);
  if (s.conf && !s.conf->RDP.Screensize.Value().empty()) size = s.conf->RDP.Screensize.Value();
  args.push_back("/size:" + size);
  args.push_back(text::Sprintf("/t:%s (Vardeko)", s.title));
  if (!s.share.empty() && s.share != "/") {
    args.push_back(text::Sprintf("/drive:%s,%s", kShareName, s.share));
  }
  return args;
}

errors::Result<std::vector<std::string>> freerdpSecurityArgs(const ViewerSetup& s) {
  std::vector<std::string> args;
  if (s.freerdpForceCertIgnore) {
    args.emplace_back("/cert-ignore");
  } else if (s.serverPublicCert) {
    const std::string der = s.serverPublicCert.Raw();
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int n = 0;
    if (EVP_Digest(der.data(), der.size(), md, &n, EVP_sha256(), nullptr) != 1) {
      return errors::Fail(errors::New("sha256 of the server certificate failed"));
    }
    const std::string sum(reinterpret_cast<const char*>(md), n);
    args.push_back("/cert:deny,fingerprint:sha256:" + colonSeparatedBytes(sum));
  } else if (s.serverFingerprint) {
    args.push_back("/cert:deny,fingerprint:sha1:" +
                   colonSeparatedBytes(s.serverFingerprint->Fingerprint));
  } else {
    return errors::Fail(ErrNoAuthenticationDetailsProvided());
  }
  if (s.gatewayConnection) args.emplace_back("/sec:tls");
  return args;
}

std::string royalTSXLink(std::string_view username, std::string_view password,
                         std::string_view address, int port) {
  std::string link = "rtsx://rdp%3a%2f%2f";
  link += urlparse::UserinfoEscape(username);
  link += ':';
  link += urlparse::UserinfoEscape(password);
  link += '@';
  link += urlparse::JoinHostPort(address, std::to_string(port));
  return link;
}

}  // namespace local::rdpto
