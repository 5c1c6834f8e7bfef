#include "sshutils/conf/keywords.h"

#include "sshutils/conf/strings.h"

namespace sshutils::conf {

const std::map<std::string, YesNoAskAlwaysEtc, std::less<>>& YesNoAskAlwaysEtcMap() {
  static const auto* m = new std::map<std::string, YesNoAskAlwaysEtc, std::less<>>{
      {"no", YesNoAskAlwaysEtc::No},
      {"yes", YesNoAskAlwaysEtc::Yes},
      {"ask", YesNoAskAlwaysEtc::Ask},
      {"always", YesNoAskAlwaysEtc::Always},
      {"force", YesNoAskAlwaysEtc::Force},
      {"auto", YesNoAskAlwaysEtc::Auto},
      {"autoask", YesNoAskAlwaysEtc::AutoAsk},
      {"point-to-point", YesNoAskAlwaysEtc::PointToPoint},
      {"ethernet", YesNoAskAlwaysEtc::Ethernet},
      {"confirm", YesNoAskAlwaysEtc::Confirm},
      {"accept-new", YesNoAskAlwaysEtc::AcceptNew},
  };
  return *m;
}

const std::map<YesNoAskAlwaysEtc, std::string>& YesNoAskAlwaysEtcReverseMap() {
  static const auto* m = [] {
    auto* r = new std::map<YesNoAskAlwaysEtc, std::string>;
    for (const auto& [word, value] : YesNoAskAlwaysEtcMap()) (*r)[value] = word;
    return r;
  }();
  return *m;
}

const std::map<std::string, TokenID, std::less<>>& opCodes() {
  static const auto* m = new std::map<std::string, TokenID, std::less<>>{
#define VDK_SSH_KEYWORD(Field, keyword, token, Reader) {keyword, token},
#include "sshutils/conf/keywords.def"
#undef VDK_SSH_KEYWORD
      {"include", tokInclude},
  };
  return *m;
}

std::optional<TokenID> LookupKeyword(std::string_view keyword) {
  const auto& m = opCodes();
  auto it = m.find(ToLower(keyword));
  if (it == m.end()) return std::nullopt;
  return it->second;
}

const std::set<std::string, std::less<>>& commaSep() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "CanonicalDomains",
      "CanonicalizePermittedCNAMEs",
      "Ciphers",
      "HostKeyAlgorithms",
      "KbdInteractiveDevices",
      "KexAlgorithms",
      "MACs",
      "PreferredAuthentications",
      "HostbasedKeyTypes",
      "ProxyJump",
      "PubkeyAcceptedAlgorithms",
  };
  return *s;
}

const std::set<std::string, std::less<>>& spaceSep() {
  static const auto* s = new std::set<std::string, std::less<>>{
      "IgnoreUnknown", "IPQoS", "SendEnv", "UserKnownHostsFile", "GlobalKnownHostsFile",
  };
  return *s;
}

}  // namespace sshutils::conf
