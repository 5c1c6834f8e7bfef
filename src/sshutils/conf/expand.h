// Percent and tilde expansion of ssh_config values. ExpandCtx holds the
// values behind the "%" tokens (host names, port, users), filled lazily from
// the system on first use; PercentExpand and TildeExpand rewrite one text;
// Expand rewrites the path and command settings of a block. Nothing here
// fails: a lookup the system cannot answer gives the empty text. An
// ExpandCtx has no lock: one context serves one evaluation or one block
// expansion at a time.
#pragma once

#include <string>
#include <string_view>

#include "sshutils/conf/host.h"

namespace sshutils::conf {

// The values behind "%" and "~", read and written by the Match evaluation
// and the block expansion. Getters that compute a value store it, so later
// calls give the same value; a failed system lookup gives "" and stores
// nothing, so the next call tries again.
class ExpandInfo {
 public:
  virtual ~ExpandInfo() = default;
  // The destination port as decimal text; "22" when none was set.
  virtual std::string GetDestPort() = 0;
  // The local host name as the system gives it.
  virtual std::string GetFQDN() = 0;
  // The home directory of user (the current user's for "" or the local
  // user name); "" when it cannot be found. Not stored.
  virtual std::string GetHomedir(std::string_view user) = 0;
  // The local host name up to its first ".".
  virtual std::string GetHostname() = 0;
  // The name of the user running the program.
  virtual std::string GetLocalUser() = 0;
  // The destination as the user gave it; the remote host name when unset.
  virtual std::string GetOrigHostname() = 0;
  // The host name being connected to, as set.
  virtual std::string GetRemoteHostname() = 0;
  // The user on the destination; the local user when unset.
  virtual std::string GetRemoteUser() = 0;
  virtual void SetDestPort(int port) = 0;
  virtual void SetOrigHostname(std::string name) = 0;
  virtual void SetRemoteHostname(std::string name) = 0;
  virtual void SetRemoteUser(std::string user) = 0;
};

// The ExpandInfo of the program: an empty field means not known yet.
struct ExpandCtx : ExpandInfo {
  std::string LocalUser;
  std::string RemoteUser;
  std::string RemoteHostname;
  std::string OrigHostname;
  std::string DestPort;
  std::string Hostname;
  std::string FQDN;

  std::string GetDestPort() override;
  std::string GetFQDN() override;
  std::string GetHomedir(std::string_view user) override;
  std::string GetHostname() override;
  std::string GetLocalUser() override;
  std::string GetOrigHostname() override;
  std::string GetRemoteHostname() override;
  std::string GetRemoteUser() override;
  void SetDestPort(int port) override;
  void SetOrigHostname(std::string name) override;
  void SetRemoteHostname(std::string name) override;
  void SetRemoteUser(std::string user) override;
};

// text with its "%" tokens replaced: %C (simpleHash of "%l%h%p%r"), %L, %h,
// %l, %n, %p, %r, %u and %% ("%"). An unknown token stays as written; a "%"
// at the very end is dropped. Bytes that are not UTF-8 come out as U+FFFD.
std::string PercentExpand(std::string_view text, ExpandInfo& info);

// text with a leading "~" (the local user's home) or "~name" (that user's)
// replaced by the home directory, leading white space dropped. The input
// comes back unchanged when it does not begin with "~" (after white space)
// or when the home directory is unknown.
std::string TildeExpand(std::string_view text, ExpandInfo& info);

// The SHA-1 of text as 40 lower-case hexadecimal characters.
std::string simpleHash(std::string_view text);

// Tilde- then percent-expands, in place, ControlPath, XAuthLocation,
// IdentityAgent and the entries of GlobalKnownHostsFile, IdentityFile,
// CertificateFile and UserKnownHostsFile; percent-expands ProxyCommand,
// LocalCommand and HostName. No other setting is touched.
void Expand(Host& block, ExpandInfo& info);

// Expands every block with one new, empty ExpandCtx shared by all blocks:
// host-dependent tokens become "", the port "22", the users the local user.
void Expand(Config& cfg);
// The same with the given info.
void ExpandWithInfo(Config& cfg, ExpandInfo& info);

// The path unchanged: this platform has no short path names. Never fails.
std::string GetShortPathName(std::string_view path);

namespace detail {
// A login name with any "DOMAIN\" prefix (up to the first "\") removed.
std::string StripLoginDomain(std::string_view name);
// The local host name up to its first ".", or all of it when it holds no
// "." or begins with one.
std::string ShortHostname(std::string_view fqdn);
}  // namespace detail

}  // namespace sshutils::conf
