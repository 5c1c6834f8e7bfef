#include "sshutils/conf/expand.h"

#include <openssl/evp.h>
#include <unicode/uchar.h>
#include <unistd.h>

#include <climits>

#include "sshutils/conf/lexer.h"
#include "sshutils/conf/users.h"
#include "text/hex.h"
#include "text/utf8.h"

namespace sshutils::conf {

namespace detail {

std::string StripLoginDomain(std::string_view name) {
  const size_t slash = name.find('\\');
  return std::string(slash == std::string_view::npos ? name : name.substr(slash + 1));
}

std::string ShortHostname(std::string_view fqdn) {
  const size_t dot = fqdn.find('.');
  if (dot == std::string_view::npos || dot == 0) return std::string(fqdn);
  return std::string(fqdn.substr(0, dot));
}

}  // namespace detail

std::string ExpandCtx::GetDestPort() {
  if (DestPort.empty()) DestPort = "22";
  return DestPort;
}

std::string ExpandCtx::GetFQDN() {
  if (FQDN.empty()) {
    char name[HOST_NAME_MAX + 1] = {};
    if (gethostname(name, sizeof name - 1) == 0) FQDN = name;
  }
  return FQDN;
}

std::string ExpandCtx::GetHomedir(std::string_view user) {
  if (user.empty() || user == GetLocalUser()) {
    auto home = homedirFind();
    return home ? *home : "";
  }
  auto entry = detail::NamedUserEntry(user);
  return entry ? entry->home : "";
}

std::string ExpandCtx::GetHostname() {
  if (Hostname.empty()) Hostname = detail::ShortHostname(GetFQDN());
  return Hostname;
}

std::string ExpandCtx::GetLocalUser() {
  if (LocalUser.empty()) {
    if (auto entry = detail::CurrentUserEntry()) LocalUser = detail::StripLoginDomain(entry->name);
  }
  return LocalUser;
}

std::string ExpandCtx::GetOrigHostname() {
  if (OrigHostname.empty()) OrigHostname = GetRemoteHostname();
  return OrigHostname;
}

std::string ExpandCtx::GetRemoteHostname() { return RemoteHostname; }

std::string ExpandCtx::GetRemoteUser() {
  if (RemoteUser.empty()) RemoteUser = GetLocalUser();
  return RemoteUser;
}

void ExpandCtx::SetDestPort(int port) { DestPort = std::to_string(port); }
void ExpandCtx::SetOrigHostname(std::string name) { OrigHostname = std::move(name); }
void ExpandCtx::SetRemoteHostname(std::string name) { RemoteHostname = std::move(name); }
void ExpandCtx::SetRemoteUser(std::string user) { RemoteUser = std::move(user); }

std::string PercentExpand(std::string_view in, ExpandInfo& info) {
  std::string out;
  out.reserve(in.size());
  bool percent = false;
  while (!in.empty()) {
    const text::DecodedRune d = text::DecodeRune(in);
    in.remove_prefix(d.width);
    const char32_t r = d.valid ? d.rune : text::kRuneError;
    if (!percent) {
      if (r == '%') {
        percent = true;
      } else {
        text::AppendRune(out, r);
      }
      continue;
    }
    percent = false;
    switch (r) {
      case 'C':
        out += simpleHash(PercentExpand("%l%h%p%r", info));
        break;
      case 'L':
        out += info.GetHostname();
        break;
      case 'h':
        out += info.GetRemoteHostname();
        break;
      case 'l':
        out += info.GetFQDN();
        break;
      case 'n':
        out += info.GetOrigHostname();
        break;
      case 'p':
        out += info.GetDestPort();
        break;
      case 'r':
        out += info.GetRemoteUser();
        break;
      case 'u':
        out += info.GetLocalUser();
        break;
      case '%':
        out += '%';
        break;
      default:
        out += '%';
        text::AppendRune(out, r);
        break;
    }
  }
  return out;
}

std::string TildeExpand(std::string_view in, ExpandInfo& info) {
  std::string_view trimmed = in;
  while (!trimmed.empty()) {
    const text::DecodedRune d = text::DecodeRune(trimmed);
    if (!d.valid || !u_isUWhiteSpace(static_cast<UChar32>(d.rune))) break;
    trimmed.remove_prefix(d.width);
  }
  if (trimmed.empty() || trimmed.front() != '~') return std::string(in);

  std::string home;
  size_t replaced = 1;  // bytes of trimmed that the home directory replaces
  if (trimmed.size() == 1 || trimmed[1] == '/') {
    home = info.GetHomedir(info.GetLocalUser());
  } else {
    const size_t slash = trimmed.find('/');
    replaced = slash == std::string_view::npos ? trimmed.size() : slash;
    home = info.GetHomedir(trimmed.substr(1, replaced - 1));
  }
  if (home.empty()) return std::string(in);
  return home + std::string(trimmed.substr(replaced));
}

std::string simpleHash(std::string_view text) {
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // SHA-1 cannot fail on a memory input; an empty digest would only show a
  // broken OpenSSL.
  if (EVP_Digest(text.data(), text.size(), digest, &len, EVP_sha1(), nullptr) != 1) len = 0;
  return text::HexEncode({reinterpret_cast<const char*>(digest), len});
}

void Expand(Host& h, ExpandInfo& info) {
  auto tilde = [&](std::optional<std::string>& v) {
    if (v) v = TildeExpand(*v, info);
  };
  auto tilde_all = [&](std::optional<StringList>& list) {
    if (list) {
      for (std::string& e : *list) e = TildeExpand(e, info);
    }
  };
  auto percent = [&](std::optional<std::string>& v) {
    if (v) v = PercentExpand(*v, info);
  };
  auto percent_all = [&](std::optional<StringList>& list) {
    if (list) {
      for (std::string& e : *list) e = PercentExpand(e, info);
    }
  };
  // "~" first, so that a "~" produced by a "%" token is left alone.
  tilde(h.ControlPath);
  tilde(h.XAuthLocation);
  tilde(h.IdentityAgent);
  tilde_all(h.GlobalKnownHostsFile);
  tilde_all(h.IdentityFile);
  tilde_all(h.CertificateFile);
  tilde_all(h.UserKnownHostsFile);

  percent(h.ProxyCommand);
  percent(h.LocalCommand);
  percent(h.HostName);
  percent(h.ControlPath);
  percent(h.XAuthLocation);
  percent(h.IdentityAgent);
  percent_all(h.GlobalKnownHostsFile);
  percent_all(h.IdentityFile);
  percent_all(h.CertificateFile);
  percent_all(h.UserKnownHostsFile);
}

void Expand(Config& cfg) {
  ExpandCtx info;
  ExpandWithInfo(cfg, info);
}

void ExpandWithInfo(Config& cfg, ExpandInfo& info) {
  for (auto& block : cfg) {
    if (block) Expand(*block, info);
  }
}

std::string GetShortPathName(std::string_view path) { return std::string(path); }

}  // namespace sshutils::conf
