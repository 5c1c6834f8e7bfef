#include "sshutils/conf/defaults.h"

#include <algorithm>
#include <cstdlib>
#include <type_traits>

#include "sshutils/conf/expand.h"
#include "sshutils/conf/fields.h"

namespace sshutils::conf {
namespace {

using enum YesNoAskAlwaysEtc;

constexpr int64_t kNanosPerSecond = 1'000'000'000;

// Appends the entries of from that to does not hold yet; entries appended
// here count as held. Repeats already in to stay.
template <class T, class Same>
void Gather(std::optional<std::vector<T>>& to, const std::optional<std::vector<T>>& from,
            Same same) {
  if (!from) return;
  if (!to) to.emplace();
  for (const T& e : *from) {
    if (std::none_of(to->begin(), to->end(), [&](const T& held) { return same(held, e); })) {
      to->push_back(e);
    }
  }
}

bool Gathered(std::string_view name) {
  return name == "SendEnv" || name == "IdentityFile" || name == "CertificateFile" ||
         name == "LocalForward" || name == "RemoteForward" || name == "Host" || name == "Match";
}

Host DefaultBlock(const Host& block) {
  auto empty = [](const std::optional<StringList>& l) { return !l || l->empty(); };
  Host d;
  d.AddressFamily = "any";
  d.AddKeysToAgent = No;
  d.AskPassGUI = true;
  d.BatchMode = false;
  d.CanonicalDomains.emplace();
  d.CanonicalizeFallbackLocal = true;
  d.CanonicalizeHostname = No;
  d.CanonicalizeMaxDots = kDefaultCanonicalizeMaxDots;
  d.CanonicalizePermittedCNAMEs.emplace();
  d.ChallengeResponseAuthentication = true;
  d.CheckHostIP = true;
  d.Ciphers = ciphers();
  d.ClearAllForwardings = false;
  d.Compression = false;
  d.CompressionLevel = 5;
  d.ConnectionAttempts = 1;
  d.ConnectTimeout = -1;
  d.ControlMaster = No;
  d.ControlPersist = ControlPersist{Duration{-1, "no"}};
  d.EnableSSHKeysign = false;
  d.EscapeChar = "~";
  d.ExitOnForwardFailure = false;
  d.FingerprintHash = "sha256";
  d.ForwardAgent = false;
  d.ForwardX11 = false;
  d.ForwardX11Timeout = Duration{20 * 60 * kNanosPerSecond, std::nullopt};
  d.ForwardX11Trusted = false;
  d.GatewayPorts = false;
  if (empty(block.GlobalKnownHostsFile)) {
    d.GlobalKnownHostsFile = StringList{"/etc/ssh/ssh_known_hosts", "/etc/ssh/ssh_known_hosts2"};
  }
  d.GSSAPIAuthentication = false;
  d.GSSAPIKeyExchange = false;
  d.GSSAPIDelegateCredentials = false;
  d.GSSAPIRenewalForcesRekey = false;
  d.GSSAPITrustDNS = false;
  d.HashKnownHosts = false;
  d.HostbasedAuthentication = false;
  d.HostbasedKeyTypes = StringList{"*"};
  d.HostKeyAlgorithms = hostKeyAlgorithms();
  d.IdentitiesOnly = false;
  d.IdentityAgent = "SSH_AUTH_SOCK";
  if (empty(block.IdentityFile)) {
    d.IdentityFile =
        StringList{"~/.ssh/id_dsa", "~/.ssh/id_ecdsa", "~/.ssh/id_ed25519", "~/.ssh/id_rsa"};
  }
  d.IPQoS = StringList{"lowdelay"};
  d.KbdInteractiveAuthentication = true;
  d.KexAlgorithms = kexAlgorithms();
  d.LogLevel = "INFO";
  d.MACs = macs();
  d.NoHostAuthenticationForLocalhost = false;
  d.NumberOfPasswordPrompts = 3;
  d.PasswordAuthentication = true;
  d.PermitLocalCommand = false;
  d.Port = 22;
  d.PreferredAuthentications = StringList{"publickey", "keyboard-interactive", "password"};
  d.Protocol = std::vector<int>{2};
  d.ProxyUseFdpass = false;
  d.PubkeyAuthentication = true;
  d.RekeyLimit = RekeyLimit{Size{-1, std::nullopt}, Duration{0, std::nullopt}};
  d.RequestTTY = Auto;
  d.RhostsRSAAuthentication = false;
  d.ServerAliveCountMax = 3;
  d.StreamLocalBindMask = "0177";
  d.StreamLocalBindUnlink = false;
  d.StrictHostKeyChecking = Ask;
  d.TCPKeepAlive = false;
  d.Tunnel = No;
  d.UpdateHostKeys = No;
  d.UsePrivilegedPort = false;
  d.User = ExpandCtx{}.GetLocalUser();
  if (empty(block.UserKnownHostsFile)) {
    d.UserKnownHostsFile = StringList{"~/.ssh/known_hosts", "~/.ssh/known_hosts2"};
  }
  d.VerifyHostKeyDNS = No;
  d.VisualHostKey = false;
  d.XAuthLocation = "xauth";
  return d;
}

}  // namespace

void UpdateConfig(Host& block, const Host& other) {
  for (const auto& [ns, value] : other.zzzCustomOptions) {
    auto& held = block.zzzCustomOptions[ns];
    if (!held || !held->has_value()) held = value;
  }

  if (other.ZZZUnknownOptions) {
    if (!block.ZZZUnknownOptions) block.ZZZUnknownOptions.emplace();
    for (const auto& [keyword, value] : *other.ZZZUnknownOptions) {
      auto& held = (*block.ZZZUnknownOptions)[keyword];
      if (held.empty()) held = value;
    }
  }

  auto same_text = [](const std::string& a, const std::string& b) { return a == b; };
  auto same_record = [](const std::shared_ptr<Forward>& a, const std::shared_ptr<Forward>& b) {
    return a == b;
  };
  Gather(block.SendEnv, other.SendEnv, same_text);
  Gather(block.IdentityFile, other.IdentityFile, same_text);
  Gather(block.CertificateFile, other.CertificateFile, same_text);
  Gather(block.LocalForward, other.LocalForward, same_record);
  Gather(block.RemoteForward, other.RemoteForward, same_record);

  ForEachFieldPair(block, other, [](std::string_view name, auto& mine, const auto& theirs) {
    if (Gathered(name)) return;
    if (!mine && theirs) mine = theirs;
  });
}

Host& PopulateDefaults(Host& block) {
  UpdateConfig(block, DefaultBlock(block));
  return block;
}

void SetCustomOpts(Host& block, std::string ns, std::shared_ptr<std::any> value) {
  block.zzzCustomOptions[std::move(ns)] = std::move(value);
}

std::shared_ptr<std::any> GetCustomOpts(const Host& block, std::string_view ns) {
  auto it = block.zzzCustomOptions.find(ns);
  return it == block.zzzCustomOptions.end() ? nullptr : it->second;
}

bool allowInsecureSHA1SSH() {
  const char* v = std::getenv(kAllowInsecureSHA1Env);
  return v != nullptr && *v != '\0';
}

std::vector<std::string> hostKeyAlgorithms() {
  return {
      "ecdsa-sha2-nistp256-cert-v01@openssh.com",
      "ecdsa-sha2-nistp384-cert-v01@openssh.com",
      "ecdsa-sha2-nistp521-cert-v01@openssh.com",
      "ssh-ed25519-cert-v01@openssh.com",
      "ssh-rsa-cert-v01@openssh.com",
      "ssh-dss-cert-v01@openssh.com",
      "ssh-rsa-cert-v00@openssh.com",
      "ssh-dss-cert-v00@openssh.com",
      "ecdsa-sha2-nistp256",
      "ecdsa-sha2-nistp384",
      "ecdsa-sha2-nistp521",
      "ssh-ed25519",
      "ssh-rsa",
      "ssh-dss",
  };
}

std::vector<std::string> ciphers() {
  return {"aes128-ctr", "aes256-ctr", "aes192-ctr", "aes128-gcm@openssh.com",
          "aes256-gcm@openssh.com"};
}

std::vector<std::string> kexAlgorithms() {
  std::vector<std::string> out{"curve25519-sha256@libssh.org", "ecdh-sha2-nistp256",
                               "ecdh-sha2-nistp384", "ecdh-sha2-nistp521",
                               "diffie-hellman-group-exchange-sha256"};
  if (allowInsecureSHA1SSH()) out.push_back("diffie-hellman-group14-sha1");
  return out;
}

std::vector<std::string> macs() {
  std::vector<std::string> out{"hmac-sha2-256-etm@openssh.com", "hmac-sha2-256"};
  if (allowInsecureSHA1SSH()) out.push_back("hmac-sha1");
  return out;
}

}  // namespace sshutils::conf
