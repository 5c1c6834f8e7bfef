// Host keys against known_hosts files: the checker that decides whether a
// server's host key (or host certificate) is known for the name the client
// dialled and for the address it reached, the hashed host names of those
// files, and the writer that records an accepted key. The in-process SSH
// client builds one HostkeyChecker per handshake from the hop's evaluated
// block, turns the two results into a HostkeyPromptStatus, and on the
// user's consent records the key with AddToKnownHosts. The bridge's own host
// key (bridge_key.h) is recorded the same way.
//
// A checker is read-only after it is made and may be used from any thread;
// the free functions are safe from any thread.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "netaddr/netaddr.h"
#include "ssh/keys.h"
#include "sshutils/conf/host.h"

namespace sshutils {

// The longest known_hosts line read; a longer line is skipped by the
// checker and makes the writer refuse to rewrite the file.
inline constexpr size_t kMaxKnownHostsLine = 64 * 1024;
// The largest known_hosts file read (a user's file with 100,000 hosts stays
// far below it).
inline constexpr size_t kMaxKnownHostsFile = 64 << 20;
// Salt of a hashed name we make: the 20 bytes OpenSSH reads, so the system
// ssh and ssh-keygen -F/-R see our lines. Salts of 1 to kMaxSaltText base64
// characters are read.
inline constexpr size_t kHashSaltBytes = 20;
inline constexpr size_t kMaxSaltText = 1024;
// Marks the address candidate of a host reached through a ProxyCommand, so
// that no real entry matches it.
inline constexpr char kNoHostIPForProxyCommand[] = "<no hostip for proxy command>";

// One entry of a known_hosts file as read.
class KnownHost {
 public:
  KnownHost(std::string marker, std::vector<std::string> hosts, ssh::PublicKey pubkey,
            std::string comment, std::string file, int line);
  // An entry whose key is made when first asked for (see KeyValid).
  KnownHost(std::string marker, std::vector<std::string> hosts, std::string key_type,
            ssh::Bytes key_blob, std::string comment, std::string file, int line);

  // "@cert-authority", "@revoked" or "".
  const std::string& Marker() const { return marker_; }
  // The patterns as written (a copy).
  std::vector<std::string> Hosts() const { return hosts_; }
  // The same without the copy, for the lookups.
  const std::vector<std::string>& HostPatterns() const { return hosts_; }
  // The key; empty when it cannot be read (KeyValid is false then).
  const ssh::PublicKey& Pubkey() const;
  // Whether the line's key can be read. An entry whose key cannot be read
  // takes no part in lookups, as if its line had been skipped.
  bool KeyValid() const;
  const std::string& Comment() const { return comment_; }
  const std::string& File() const { return file_; }
  // Counted from 1 over all lines of the file, comments and blanks included.
  int Line() const { return line_; }

  // What each pattern is, in pattern order; worked out once at load, since
  // every lookup walks every entry. Each is read without its leading "!"
  // (a negation, hashed or not).
  struct Pattern {
    // A hashed name ("|1|" and a readable salt): compared by hash only.
    bool hashed = false;
    // Whether the hash part is the canonical base64 of a SHA-1 digest, the
    // only text a hash of ours can equal; then digest holds it.
    bool matchable = false;
    std::string salt, digest;
    // Otherwise a glob, lower-cased, without its "!".
    std::string glob;
  };
  const std::vector<Pattern>& Patterns() const { return patterns_; }

 private:
  std::string marker_;
  std::vector<std::string> hosts_;
  std::string comment_;
  std::string file_;
  int line_ = 0;
  // Made at most once, by whichever thread asks first; shared by copies.
  struct LazyKey {
    std::string type;
    ssh::Bytes blob;
    std::once_flag once;
    ssh::PublicKey key;
    bool ok = false;
  };
  const LazyKey& Key() const;
  std::shared_ptr<LazyKey> key_;
  bool key_given_ = false;
  std::vector<Pattern> patterns_;
};

// What the host-key prompt is to do.
enum HostkeyPromptStatus : int {
  PromptKnown = 0,
  PromptChanged = 1,
  PromptChangedType = 2,
  PromptAddressNew = 3,
  PromptAddressChanged = 4,
  PromptRevoked = 5,
  PromptNewHost = 6,
  PromptMismatchAddressSame = 7,
  PromptMismatchAddressNew = 8,
  PromptMismatchAddressDiffers = 9,
  PromptInvalidCertificate = 10,
};

// The two lookups of one key: under the host's names and under the peer's
// address. A nil error means "known".
struct HostkeyStatus {
  errors::Error HostErr;
  errors::Error AddrErr;
  std::optional<KnownHost> HostEntry;
  std::optional<KnownHost> AddrEntry;
};

class HostkeyChecker {
 public:
  // The block's Port; 0 when it has none.
  int Port = 0;
  // Whether the block has a ProxyCommand at all ("none" included).
  bool ProxyCommand = false;
  std::optional<std::string> HostKeyAlias;
  // Absent counts as yes.
  std::optional<bool> CheckHostIP;
  // Expanded already; a leading "~" is not resolved here.
  std::vector<std::string> UserKnownHostsFile;
  bool NoHostAuthenticationForLocalhost = false;

  // (Re)loads the entries of every UserKnownHostsFile, in order. A missing
  // file is skipped (debug record); a file that cannot be opened or read
  // fails with the system's error, and so does one past kMaxKnownHostsFile.
  // Lines that do not parse, and lines past kMaxKnownHostsLine, are skipped.
  errors::Status Init();

  // Decides key for the dialled host name (no port) and the peer's address
  // (kNone when there is none). Never fails: the results are the sentinels
  // ErrHostNotFound, ErrHostkeyChanged, ErrHostkeyChangedType,
  // ErrHostRevoked, ErrHostIPMismatch and ErrInvalidCertificate. A host
  // certificate that no authority on record vouches for, or that fails its
  // own checks, is decided as its plain key; ErrInvalidCertificate is left
  // for one an authority signed whose plain key is not known either.
  HostkeyStatus GetHostkeyStatus(std::string_view host, const netaddr::Addr& remote,
                                 const ssh::PublicKey& key) const;

  // The names an accepted key is recorded under, as OpenSSH writes them so
  // that both programs find it again: the HostKeyAlias as it is, else host
  // spelt for the port (KnownHostsName); then the peer's IP spelt likewise,
  // when it has one that differs.
  std::vector<std::string> RecordNames(std::string_view host, const netaddr::Addr& remote) const;

  // algorithms in the order to offer them to host, as OpenSSH orders its
  // offer, so that a server with several host keys shows the one recorded:
  // first the plain algorithms of every key type an unmarked entry records
  // under the spellings of host's names that decide a plain key (the names
  // GetHostkeyStatus looks up, not the address), and all certificate
  // algorithms only when an @cert-authority entry of the spellings that
  // decide a certificate names the host; then the rest. Both parts keep
  // the given order; @revoked entries count for nothing. Never fails.
  std::vector<std::string> OrderHostKeyAlgorithms(std::string_view host,
                                                  const netaddr::Addr& remote,
                                                  const std::vector<std::string>& algorithms) const;

  // The entries read; their keys are read when a lookup first needs them.
  const std::vector<KnownHost>& KnownHosts() const { return known_hosts_; }

 private:
  std::vector<KnownHost> known_hosts_;
};

// host as known_hosts names it for port: bare for 22 (and 0, no port
// known), "[host]:port" for any other.
std::string KnownHostsName(std::string_view host, int port);

// A checker for an evaluated block, loaded. Fails with Init's error.
errors::Result<std::unique_ptr<HostkeyChecker>> NewHostkeyChecker(const conf::Host& host);

// The prompt's status for the two results of GetHostkeyStatus.
HostkeyPromptStatus GetHostkeyPromptStatus(const errors::Error& host_err,
                                           const errors::Error& addr_err);

// "|1|" + base64(salt) + "|" + base64(HMAC-SHA1(salt, name)); the name is
// hashed exactly as given. Without a salt, kHashSaltBytes random bytes are
// drawn; when the random source fails, returns the name unchanged with the
// error.
std::pair<std::string, errors::Error> HashHostEntry(std::string_view name,
                                                    std::optional<std::string_view> salt);

// Authority callbacks of certificate checks that trust no authority by
// themselves (debug records "Not a user authority", "Not a host authority").
bool IsUserAuthority(const ssh::PublicKey& key);
bool IsHostAuthority(const ssh::PublicKey& key, std::string_view address);

// One known_hosts line to write.
struct HostKeyEntry {
  std::string Marker;
  std::vector<std::string> Hosts;
  ssh::PublicKey Key;
  std::string Comment;

  // "[Marker ]hosts,joined type base64[ Comment]\n".
  std::string Marshal() const;
};

// Records entry in the known_hosts file at path: under the lock file
// path + ".lock" (left on disk), drops the lines naming one of the entry's
// hosts (as exact text) with a key of the same type, appends the entry, and
// replaces the file atomically (at a symbolic link's target; the link
// stays), keeping its mode (0644 for a new file). The directory is made
// (0700) when missing. "/dev/null" is skipped with a warning. Fails with the
// system's, the lock's or the write's error, and when a line is longer than
// kMaxKnownHostsLine; the file is unchanged then. The wait for the lock
// ends with c (failing with c.Err()), so a run that is told to stop does not
// outlive its caller behind another process's write.
errors::Status AddToKnownHosts(const ctx::Context& c, const std::string& path,
                               const HostKeyEntry& entry);

namespace detail {
struct Candidates {
  std::string Name;  // the alias, else the host
  // Best first: OpenSSH's spelling for the port, then the bare and the
  // "host:port" forms; no repeats.
  std::vector<std::string> Names;
  std::vector<std::string> Addrs;
};
// The port a host is looked up under: the connection's own, else the
// block's (0 when neither is known).
int lookupPort(const HostkeyChecker& checker, const netaddr::Addr& remote);
Candidates getHostfileHostnameIPAddr(const HostkeyChecker& checker, std::string_view host,
                                     const netaddr::Addr& remote);
// The entries whose host patterns name the host, one list per candidate
// (best first): the entries whose pattern list matches that spelling, in
// load order. A line with a negated pattern matching any of the candidates
// applies to none of them, so that another spelling cannot bring back a
// line that excludes the host. Entries whose key cannot be read are left
// out.
using HostMatches = std::vector<std::vector<const KnownHost*>>;
HostMatches filterHostkeys(const std::vector<KnownHost>& entries,
                           const std::vector<std::string>& candidates);
// The entry that decides key among the matches, and the result. A
// revocation under any spelling wins. The first candidate (OpenSSH's
// spelling for the port) decides alone once it has a line of the kind
// looked up (unmarked for a plain key, @cert-authority for a certificate),
// as the system ssh then reads no other; else all do. A plain key is
// decided by the best of those spellings with unmarked lines of its type:
// known when one of them holds it, else changed, naming the first of them.
// A certificate is vouched for by an @cert-authority line of those
// spellings holding its signer, else judged by its plain key.
std::pair<const KnownHost*, errors::Error> checkKey(const HostMatches& matches,
                                                    const ssh::PublicKey& key);
bool cmpKeys(const ssh::PublicKey& a, const ssh::PublicKey& b);
// The decoded salt of a hashed pattern; ErrInvalidHash or base64's error.
errors::Result<std::string> extractSalt(std::string_view pattern);
// The candidate hashed with the pattern's salt and true, or the candidate
// unchanged and false.
std::pair<std::string, bool> convertToComparable(std::string_view candidate,
                                                 std::string_view pattern);
}  // namespace detail

}  // namespace sshutils
