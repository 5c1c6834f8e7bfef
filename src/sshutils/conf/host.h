// The ssh_config record: a Host is one block of an ssh_config text (the words
// of its opening Host or Match line and 96 optional settings, each absent
// until set), a Config the ordered blocks of one text. The parser fills
// them, the evaluation merges them, the writer prints set fields in
// declaration order. A Host is a plain value: one thread at a time.
#pragma once

#include <any>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sshutils/conf/keywords.h"
#include "sshutils/conf/values.h"

namespace sshutils::conf {

using StringList = std::vector<std::string>;
using ForwardList = std::vector<std::shared_ptr<Forward>>;  // shared when blocks merge

struct Host {
  std::optional<std::string> AddressFamily;
  std::optional<YesNoAskAlwaysEtc> AddKeysToAgent;
  std::optional<bool> AskPassGUI;
  std::optional<bool> BatchMode;
  std::optional<std::string> BindAddress;
  std::optional<StringList> CanonicalDomains;
  std::optional<bool> CanonicalizeFallbackLocal;
  std::optional<YesNoAskAlwaysEtc> CanonicalizeHostname;
  std::optional<int> CanonicalizeMaxDots;
  std::optional<StringList> CanonicalizePermittedCNAMEs;
  std::optional<StringList> CertificateFile;
  std::optional<bool> ChallengeResponseAuthentication;
  std::optional<bool> CheckHostIP;
  std::optional<std::string> Cipher;
  std::optional<StringList> Ciphers;
  std::optional<bool> ClearAllForwardings;
  std::optional<bool> Compression;
  std::optional<int> CompressionLevel;
  std::optional<int> ConnectionAttempts;
  std::optional<int> ConnectTimeout;
  std::optional<YesNoAskAlwaysEtc> ControlMaster;
  std::optional<std::string> ControlPath;
  std::optional<conf::ControlPersist> ControlPersist;
  std::optional<HostPort> DynamicForward;
  std::optional<bool> EnableSSHKeysign;
  std::optional<std::string> EscapeChar;
  std::optional<bool> ExitOnForwardFailure;
  std::optional<std::string> FingerprintHash;
  std::optional<bool> ForwardAgent;
  std::optional<bool> ForwardX11;
  std::optional<Duration> ForwardX11Timeout;
  std::optional<bool> ForwardX11Trusted;
  std::optional<bool> GatewayPorts;
  std::optional<StringList> GlobalKnownHostsFile;
  std::optional<bool> GSSAPIAuthentication;
  std::optional<bool> GSSAPIKeyExchange;
  std::optional<std::string> GSSAPIClientIdentity;
  std::optional<std::string> GSSAPIServerIdentity;
  std::optional<bool> GSSAPIDelegateCredentials;
  std::optional<bool> GSSAPIRenewalForcesRekey;
  std::optional<bool> GSSAPITrustDNS;
  std::optional<bool> HashKnownHosts;
  std::optional<StringList> Host;  // the words of a Host line
  std::optional<bool> HostbasedAuthentication;
  std::optional<StringList> HostbasedKeyTypes;
  std::optional<StringList> HostKeyAlgorithms;
  std::optional<std::string> HostKeyAlias;
  std::optional<std::string> HostName;
  std::optional<bool> IdentitiesOnly;
  std::optional<std::string> IdentityAgent;
  std::optional<StringList> IdentityFile;
  std::optional<StringList> IgnoreUnknown;
  std::optional<StringList> IPQoS;  // at most two words
  std::optional<bool> KbdInteractiveAuthentication;
  std::optional<StringList> KbdInteractiveDevices;
  std::optional<bool> KeychainIntegration;
  std::optional<StringList> KexAlgorithms;
  std::optional<std::string> LocalCommand;
  std::optional<ForwardList> LocalForward;
  std::optional<std::string> LogLevel;
  std::optional<StringList> MACs;
  std::optional<StringList> Match;  // the words of a Match line
  std::optional<bool> NoHostAuthenticationForLocalhost;
  std::optional<int> NumberOfPasswordPrompts;
  std::optional<bool> PasswordAuthentication;
  std::optional<bool> PermitLocalCommand;
  std::optional<std::string> PKCS11Provider;
  std::optional<int> Port;
  std::optional<StringList> PreferredAuthentications;
  std::optional<std::vector<int>> Protocol;
  std::optional<StringList> ProxyJump;
  std::optional<std::string> ProxyCommand;
  std::optional<bool> ProxyUseFdpass;
  std::optional<bool> PubkeyAuthentication;
  std::optional<StringList> PubkeyAcceptedAlgorithms;
  std::optional<conf::RekeyLimit> RekeyLimit;
  std::optional<ForwardList> RemoteForward;
  std::optional<std::string> RevokedHostKeys;
  std::optional<YesNoAskAlwaysEtc> RequestTTY;
  std::optional<bool> RhostsRSAAuthentication;
  std::optional<bool> RSAAuthentication;
  std::optional<StringList> SendEnv;
  std::optional<int> ServerAliveCountMax;
  std::optional<int> ServerAliveInterval;
  std::optional<std::string> StreamLocalBindMask;
  std::optional<bool> StreamLocalBindUnlink;
  std::optional<YesNoAskAlwaysEtc> StrictHostKeyChecking;
  std::optional<bool> TCPKeepAlive;
  std::optional<YesNoAskAlwaysEtc> Tunnel;
  std::optional<std::string> TunnelDevice;
  std::optional<YesNoAskAlwaysEtc> UpdateHostKeys;
  std::optional<bool> UseRoaming;
  std::optional<bool> UsePrivilegedPort;
  std::optional<std::string> User;
  std::optional<StringList> UserKnownHostsFile;
  std::optional<YesNoAskAlwaysEtc> VerifyHostKeyDNS;
  std::optional<bool> VisualHostKey;
  std::optional<std::string> XAuthLocation;

  // Unknown keyword, exactly as written, to its trimmed value; present only
  // when the parser was asked to keep unknown options.
  std::optional<std::map<std::string, std::string>> ZZZUnknownOptions;
  // The program's own per-block options by namespace, in memory only: never
  // read from text, never written. Values are shared, never copied: a merge
  // or a copy of the block refers to the same objects (SetCustomOpts).
  std::map<std::string, std::shared_ptr<std::any>, std::less<>> zzzCustomOptions;
};

// The blocks of one text in order; a parsed Config starts with the global
// block.
using Config = std::vector<std::shared_ptr<Host>>;

}  // namespace sshutils::conf
