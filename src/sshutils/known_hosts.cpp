#include "sshutils/known_hosts.h"

#include <openssl/core_names.h>
#include <openssl/evp.h>
#include <openssl/params.h>

#include <algorithm>
#include <cerrno>
#include <memory>
#include <set>
#include <span>

#include "base64/base64.h"
#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "ossl/ossl.h"
#include "safefile/readfile.h"
#include "slog/slog.h"
#include "ssh/certificate.h"
#include "ssh/known_hosts.h"
#include "sshutils/errors.h"
#include "sshutils/known_hosts_lines.h"
#include "sshutils/match/match.h"
#include "text/fold.h"
#include "urlparse/urlparse.h"

namespace sshutils {

namespace {

constexpr std::string_view kHashMagic = "|1|";
constexpr size_t kSha1Bytes = 20;

struct MacCtxFree {
  void operator()(EVP_MAC_CTX* c) const { EVP_MAC_CTX_free(c); }
};

// HMAC-SHA1 of data keyed with key, into out (kSha1Bytes). Each thread keeps
// one MAC context set up for SHA-1, so a lookup over thousands of hashed
// names pays no algorithm fetch per name. False when OpenSSL fails.
bool HmacSha1(std::string_view key, std::string_view data, unsigned char* out) {
  static EVP_MAC* const mac = EVP_MAC_fetch(nullptr, "HMAC", nullptr);
  thread_local std::unique_ptr<EVP_MAC_CTX, MacCtxFree> ctx = [] {
    std::unique_ptr<EVP_MAC_CTX, MacCtxFree> c(mac ? EVP_MAC_CTX_new(mac) : nullptr);
    char digest[] = "SHA1";
    const OSSL_PARAM params[] = {OSSL_PARAM_construct_utf8_string("digest", digest, 0),
                                 OSSL_PARAM_construct_end()};
    if (c && EVP_MAC_CTX_set_params(c.get(), params) != 1) c.reset();
    return c;
  }();
  size_t n = 0;
  // An empty key is still a key: OpenSSL wants a non-null pointer for it.
  static const unsigned char kEmpty = 0;
  const auto* k = key.empty() ? &kEmpty : reinterpret_cast<const unsigned char*>(key.data());
  return ctx && EVP_MAC_init(ctx.get(), k, key.size(), nullptr) == 1 &&
         EVP_MAC_update(ctx.get(), reinterpret_cast<const unsigned char*>(data.data()),
                        data.size()) == 1 &&
         EVP_MAC_final(ctx.get(), out, &n, kSha1Bytes) == 1 && n == kSha1Bytes;
}

bool IsCert(const ssh::PublicKey& key) { return key.Cert() != nullptr; }

// Whether the peer's address holds an IP: a stream carried by another hop
// knows one only when the host was dialled by its address.
bool HasIP(const netaddr::Addr& a) {
  return (a.kind == netaddr::Addr::Kind::kIP || a.kind == netaddr::Addr::Kind::kTCP) &&
         !a.ip.empty();
}

}  // namespace

KnownHost::KnownHost(std::string marker, std::vector<std::string> hosts, ssh::PublicKey pubkey,
                     std::string comment, std::string file, int line)
    : KnownHost(std::move(marker), std::move(hosts), "", {}, std::move(comment), std::move(file),
                line) {
  key_->key = std::move(pubkey);
  key_->ok = !key_->key.Empty();
  key_given_ = true;
}

KnownHost::KnownHost(std::string marker, std::vector<std::string> hosts, std::string key_type,
                     ssh::Bytes key_blob, std::string comment, std::string file, int line)
    : marker_(std::move(marker)),
      hosts_(std::move(hosts)),
      comment_(std::move(comment)),
      file_(std::move(file)),
      line_(line),
      key_(std::make_shared<LazyKey>()) {
  key_->type = std::move(key_type);
  key_->blob = std::move(key_blob);
  patterns_.reserve(hosts_.size());
  for (std::string_view h : hosts_) {
    Pattern p;
    if (h.starts_with('!')) h.remove_prefix(1);
    if (auto salt = detail::extractSalt(h)) {
      p.hashed = true;
      const size_t bar = h.find('|', kHashMagic.size());
      // Strict base64 has one text per value, so both parts decoding means
      // the pattern is exactly the text a hash of ours would be.
      auto digest = base64::DecodeStd(h.substr(bar + 1));
      if (digest && digest->size() == kSha1Bytes) {
        p.matchable = true;
        p.salt = std::move(*salt);
        p.digest = std::move(*digest);
      }
    } else {
      p.glob = text::ToLower(h);
    }
    patterns_.push_back(std::move(p));
  }
}

const KnownHost::LazyKey& KnownHost::Key() const {
  if (!key_given_) {
    std::call_once(key_->once, [k = key_.get()] {
      auto parsed = ssh::KnownHostsKey(k->type, k->blob);
      if (!parsed) return;
      k->key = std::move(*parsed);
      k->ok = true;
    });
  }
  return *key_;
}

const ssh::PublicKey& KnownHost::Pubkey() const { return Key().key; }

bool KnownHost::KeyValid() const { return Key().ok; }

errors::Status HostkeyChecker::Init() {
  known_hosts_.clear();
  auto log = slog::Default();
  for (const auto& path : UserKnownHostsFile) {
    auto data = safefile::ReadFile(path, kMaxKnownHostsFile);
    if (!data && errors::IsErrno(data.error(), ENOENT)) {
      log.Debug("Failed to load known hosts at path", slog::String("path", path),
                logfields::Error(data.error()));
      continue;
    }
    if (!data) return errors::Fail(data.error());
    detail::ForEachLine(*data, [&](std::string_view line, int number) {
      if (line.size() > kMaxKnownHostsLine) return;
      // Most lines name other hosts: their keys are made only when a
      // lookup matches them.
      auto parsed = ssh::ParseKnownHostsFields(line);
      if (!parsed) return;
      known_hosts_.emplace_back(std::move(parsed->Marker), std::move(parsed->Hosts),
                                std::move(parsed->KeyType), std::move(parsed->KeyBlob),
                                std::move(parsed->Comment), path, number);
    });
  }
  log.Debug("Loaded known_hosts", slog::Strings("paths", UserKnownHostsFile),
            slog::Int64("count", int64_t(known_hosts_.size())));
  return {};
}

std::string KnownHostsName(std::string_view host, int port) {
  if (port == 0 || port == 22) return std::string(host);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

std::vector<std::string> HostkeyChecker::RecordNames(std::string_view host,
                                                     const netaddr::Addr& remote) const {
  const int port = detail::lookupPort(*this, remote);
  std::vector<std::string> out;
  if (HostKeyAlias && !HostKeyAlias->empty()) {
    out.push_back(*HostKeyAlias);
  } else {
    out.push_back(KnownHostsName(host, port));
  }
  if (HasIP(remote)) {
    std::string addr = KnownHostsName(remote.ip, port);
    if (addr != out.front()) out.push_back(std::move(addr));
  }
  return out;
}

errors::Result<std::unique_ptr<HostkeyChecker>> NewHostkeyChecker(const conf::Host& host) {
  auto checker = std::make_unique<HostkeyChecker>();
  checker->Port = host.Port.value_or(0);
  checker->ProxyCommand = host.ProxyCommand.has_value();
  checker->HostKeyAlias = host.HostKeyAlias;
  checker->CheckHostIP = host.CheckHostIP;
  checker->UserKnownHostsFile = host.UserKnownHostsFile.value_or(std::vector<std::string>{});
  checker->NoHostAuthenticationForLocalhost = host.NoHostAuthenticationForLocalhost.value_or(false);
  if (auto s = checker->Init(); !s) return errors::Fail(s.error());
  return checker;
}

namespace detail {

int lookupPort(const HostkeyChecker& checker, const netaddr::Addr& remote) {
  if (remote.kind == netaddr::Addr::Kind::kTCP && remote.port != 0) return remote.port;
  return checker.Port;
}

Candidates getHostfileHostnameIPAddr(const HostkeyChecker& checker, std::string_view host,
                                     const netaddr::Addr& remote) {
  Candidates out;
  const int port = lookupPort(checker, remote);
  const std::string port_text = std::to_string(port);
  auto add = [](std::vector<std::string>& to, std::string s) {
    if (std::find(to.begin(), to.end(), s) == to.end()) to.push_back(std::move(s));
  };
  // OpenSSH's spelling for the port comes first: an entry under it names
  // exactly this server, while the bare name may also hold the key of the
  // same host's port 22. The bare and "host:port" forms after it keep files
  // written by earlier versions of this program working.
  if (HasIP(remote)) {
    add(out.Addrs, KnownHostsName(remote.ip, port));
    add(out.Addrs, remote.ip);
    if (remote.kind == netaddr::Addr::Kind::kTCP) {
      add(out.Addrs, remote.String());
    } else if (port != 0) {
      add(out.Addrs, urlparse::JoinHostPort(remote.ip, port_text));
    }
  }
  if (remote.kind != netaddr::Addr::Kind::kNone && checker.ProxyCommand) {
    out.Addrs.push_back(kNoHostIPForProxyCommand);
  }
  const bool alias = checker.HostKeyAlias && !checker.HostKeyAlias->empty();
  out.Name = alias ? *checker.HostKeyAlias : std::string(host);
  // An alias names the key itself, whatever the port.
  if (!alias) add(out.Names, KnownHostsName(out.Name, port));
  add(out.Names, out.Name);
  add(out.Names, urlparse::JoinHostPort(out.Name, port_text));
  return out;
}

errors::Result<std::string> extractSalt(std::string_view pattern) {
  if (pattern.size() < 4 || !pattern.starts_with(kHashMagic)) {
    return errors::Fail(ErrInvalidHash());
  }
  size_t bar = pattern.find('|', kHashMagic.size());
  if (bar == std::string_view::npos) return errors::Fail(ErrInvalidHash());
  size_t len = bar - kHashMagic.size();
  if (len < 1 || len > kMaxSaltText) return errors::Fail(ErrInvalidHash());
  return base64::DecodeStd(pattern.substr(kHashMagic.size(), len));
}

std::pair<std::string, bool> convertToComparable(std::string_view candidate,
                                                 std::string_view pattern) {
  auto salt = extractSalt(pattern);
  if (!salt) return {std::string(candidate), false};
  auto [hashed, err] = HashHostEntry(candidate, *salt);
  if (!err.IsNil()) return {std::string(candidate), false};
  return {std::move(hashed), true};
}

namespace {

// What the line's pattern list says of one spelling of the host (lower is
// its lower-cased form, for the globs; hashes are of the name as given).
match::ListMatch judgeHost(const KnownHost& e, std::string_view candidate, std::string_view lower) {
  const auto& patterns = e.Patterns();
  return match::JudgeList(e.HostPatterns(), [&](size_t i, std::string_view) {
    const KnownHost::Pattern& p = patterns[i];
    if (!p.hashed) return match::MatchPattern(lower, p.glob);
    // The same as comparing HashHostEntry's text with the pattern, without
    // making the text.
    unsigned char mac[kSha1Bytes];
    return p.matchable && HmacSha1(p.salt, candidate, mac) &&
           std::string_view(reinterpret_cast<const char*>(mac), kSha1Bytes) == p.digest;
  });
}

}  // namespace

HostMatches filterHostkeys(const std::vector<KnownHost>& entries,
                           const std::vector<std::string>& candidates) {
  std::vector<std::string> lower;
  lower.reserve(candidates.size());
  for (const auto& c : candidates) lower.push_back(text::ToLower(c));
  HostMatches by_candidate(candidates.size());
  std::vector<size_t> hits;
  for (const auto& e : entries) {
    hits.clear();
    bool excluded = false;
    for (size_t k = 0; k < candidates.size() && !excluded; ++k) {
      switch (judgeHost(e, candidates[k], lower[k])) {
        case match::ListMatch::kNegated:
          excluded = true;
          break;
        case match::ListMatch::kMatch:
          hits.push_back(k);
          break;
        case match::ListMatch::kNone:
          break;
      }
    }
    if (excluded || hits.empty() || !e.KeyValid()) continue;
    for (size_t k : hits) by_candidate[k].push_back(&e);
  }
  return by_candidate;
}

bool cmpKeys(const ssh::PublicKey& a, const ssh::PublicKey& b) { return a.Blob() == b.Blob(); }

namespace {

// The spellings whose lines with marker decide ("" for a plain key's lines,
// @cert-authority for a certificate's). The system ssh looks up OpenSSH's
// spelling for the port, the first candidate ("[host]:port" off port 22):
// once it has a line of that kind, it alone decides, and the bare name's
// lines (the same host's port 22, another server) take no part. Without
// one, ssh tries the bare name too; the other spellings, which files of
// earlier versions of this program use, then decide in their order.
std::span<const std::vector<const KnownHost*>> decidingSpellings(const HostMatches& matches,
                                                                 std::string_view marker) {
  std::span<const std::vector<const KnownHost*>> all(matches);
  if (!all.empty() && std::any_of(all.front().begin(), all.front().end(),
                                  [&](const KnownHost* e) { return e->Marker() == marker; })) {
    return all.first(1);
  }
  return all;
}

// Every unmarked line pins the key it holds: several lines for one name are
// how the servers behind that name are pinned, and what appending a scan
// leaves. The best deciding spelling with lines of the key's type decides:
// the key is known when any of them holds it, else changed, naming the
// first of them. An @cert-authority line pins a signer, not a key of the
// host's own, and revocations were looked at before.
std::pair<const KnownHost*, errors::Error> checkPlainKey(const HostMatches& matches,
                                                         const ssh::PublicKey& key) {
  bool other_type = false;
  for (const auto& spelling : decidingSpellings(matches, "")) {
    const KnownHost* first = nullptr;
    for (const KnownHost* e : spelling) {
      if (!e->Marker().empty()) continue;
      if (e->Pubkey().Type() != key.Type()) {
        other_type = true;
        continue;
      }
      if (!first) first = e;
      if (!cmpKeys(e->Pubkey(), key)) continue;
      slog::Default().Debug("Matching key found", slog::String("file", e->File()),
                            slog::Int64("line", e->Line()));
      return {e, errors::Error()};
    }
    if (first) return {first, ErrHostkeyChanged()};
  }
  if (other_type) return {nullptr, ErrHostkeyChangedType()};
  return {nullptr, ErrHostNotFound()};
}

}  // namespace

std::pair<const KnownHost*, errors::Error> checkKey(const HostMatches& matches,
                                                    const ssh::PublicKey& key) {
  const ssh::Certificate* cert = key.Cert();
  // A revocation under any spelling wins: a line that holds the key must not
  // let a revoked key through.
  for (const auto& spelling : matches) {
    for (const KnownHost* e : spelling) {
      if (e->Marker() != ssh::kMarkerRevoked) continue;
      if (cmpKeys(e->Pubkey(), key) ||
          (cert && (cmpKeys(e->Pubkey(), cert->SignatureKey) || cmpKeys(e->Pubkey(), cert->Key)))) {
        return {e, ErrHostRevoked()};
      }
    }
  }
  if (!cert) return checkPlainKey(matches, key);
  for (const auto& spelling : decidingSpellings(matches, ssh::kMarkerCertAuthority)) {
    for (const KnownHost* e : spelling) {
      if (e->Marker() != ssh::kMarkerCertAuthority) continue;
      if (e->Pubkey().Type() != cert->SignatureKey.Type()) continue;
      if (cmpKeys(e->Pubkey(), cert->SignatureKey)) {
        slog::Default().Debug("Matching key found", slog::String("file", e->File()),
                              slog::Int64("line", e->Line()));
        return {e, errors::Error()};
      }
      slog::Default().Debug("Matching certificate authority signature does not match");
    }
  }
  return checkPlainKey(matches, cert->Key);
}

}  // namespace detail

std::vector<std::string> HostkeyChecker::OrderHostKeyAlgorithms(
    std::string_view host, const netaddr::Addr& remote,
    const std::vector<std::string>& algorithms) const {
  // A certificate algorithm's key type is that of the key it certifies.
  auto plain_type = [](std::string_view alg) {
    return ssh::KeyTypeForAlgorithm(ssh::UnderlyingAlgorithm(alg));
  };
  std::set<std::string> recorded;
  bool authority = false;
  // The spellings that will decide the key ask for their own types: a key
  // of the bare name's type would be judged by the port's lines, which lack
  // it.
  const auto names = detail::getHostfileHostnameIPAddr(*this, host, remote).Names;
  const detail::HostMatches matches = detail::filterHostkeys(known_hosts_, names);
  for (const auto& spelling : detail::decidingSpellings(matches, "")) {
    for (const KnownHost* e : spelling) {
      if (e->Marker().empty()) recorded.insert(plain_type(e->Pubkey().Type()));
    }
  }
  for (const auto& spelling : detail::decidingSpellings(matches, ssh::kMarkerCertAuthority)) {
    for (const KnownHost* e : spelling) {
      if (e->Marker() == ssh::kMarkerCertAuthority) authority = true;
    }
  }
  std::vector<std::string> first, rest;
  for (const std::string& alg : algorithms) {
    // A certificate is asked for first only where an authority could vouch
    // for it: a host pinned by its plain key alone may also hold a
    // certificate no authority on record signed, which would only be judged
    // by its plain key again.
    const bool cert = alg != ssh::UnderlyingAlgorithm(alg);
    const bool wanted = cert ? authority : recorded.contains(plain_type(alg));
    (wanted ? first : rest).push_back(alg);
  }
  first.insert(first.end(), rest.begin(), rest.end());
  return first;
}

HostkeyStatus HostkeyChecker::GetHostkeyStatus(std::string_view host, const netaddr::Addr& remote,
                                               const ssh::PublicKey& key) const {
  bool check_ip = CheckHostIP.value_or(true);
  bool local = false;
  // Behind a proxy or another hop a loopback address is that machine's own,
  // not ours: it earns no exemption.
  if (!ProxyCommand && remote.IsLoopback()) {
    if (NoHostAuthenticationForLocalhost && !HostKeyAlias.has_value()) return {};
    local = true;
  }
  const auto cand = detail::getHostfileHostnameIPAddr(*this, host, remote);
  if (check_ip &&
      (local || ProxyCommand ||
       std::find(cand.Addrs.begin(), cand.Addrs.end(), cand.Name) != cand.Addrs.end())) {
    check_ip = false;
  }
  const detail::HostMatches host_matches = detail::filterHostkeys(known_hosts_, cand.Names);
  detail::HostMatches addr_matches;
  if (!IsCert(key) && check_ip) addr_matches = detail::filterHostkeys(known_hosts_, cand.Addrs);
  auto [host_entry, host_err] = detail::checkKey(host_matches, key);
  // A certificate no authority on record vouches for is judged as its plain
  // key, as the system ssh retries with it: the server proved that key, and
  // a line pinning it is what a plain connection would be checked against.
  const ssh::Certificate* cert = key.Cert();
  if (cert && !errors::Is(host_err, ErrHostRevoked()) &&
      !(host_err.IsNil() && host_entry->Marker() == ssh::kMarkerCertAuthority)) {
    return GetHostkeyStatus(host, remote, cert->Key);
  }
  const KnownHost* addr_entry = nullptr;
  errors::Error addr_err = host_err;
  auto result = [&](errors::Error h, errors::Error a) {
    HostkeyStatus s{std::move(h), std::move(a), std::nullopt, std::nullopt};
    if (host_entry) s.HostEntry = *host_entry;
    if (addr_entry) s.AddrEntry = *addr_entry;
    return s;
  };
  if (check_ip) {
    std::tie(addr_entry, addr_err) = detail::checkKey(addr_matches, key);
    if (errors::Is(host_err, ErrHostkeyChanged()) &&
        (!errors::Is(addr_err, ErrHostkeyChanged()) ||
         (addr_entry && !detail::cmpKeys(addr_entry->Pubkey(), host_entry->Pubkey())))) {
      return result(ErrHostIPMismatch(), addr_err);
    }
  }
  if (cert && host_err.IsNil()) {
    // Whether the authority may sign for this host was decided above, by
    // the entry holding its key; what is left is the certificate's own
    // fields and signature.
    const ssh::PublicKey& trusted = host_entry->Pubkey();
    ssh::CertCheck check;
    check.CertType = ssh::kHostCert;
    check.IsAuthority = [&](const ssh::PublicKey& authority) {
      return detail::cmpKeys(authority, trusted);
    };
    bool passed = false;
    for (const auto* list : {&cand.Names, &cand.Addrs}) {
      for (const auto& principal : *list) {
        check.Principal = principal;
        if (ssh::CheckCertificate(key, check)) {
          passed = true;
          break;
        }
      }
      if (passed) break;
    }
    if (!passed) {
      // Expired, or not for this name: the plain key may still stand on a
      // line of its own, as the system ssh finds when it retries with it.
      HostkeyStatus plain = GetHostkeyStatus(host, remote, cert->Key);
      if (plain.HostErr.IsNil()) return plain;
      return result(ErrInvalidCertificate(), ErrInvalidCertificate());
    }
  }
  return result(host_err, addr_err);
}

HostkeyPromptStatus GetHostkeyPromptStatus(const errors::Error& h, const errors::Error& a) {
  if (h.IsNil()) {
    if (a.IsNil()) return PromptKnown;
    if (errors::Is(a, ErrHostNotFound())) return PromptAddressNew;
    if (errors::Is(a, ErrHostkeyChanged())) return PromptAddressChanged;
  }
  if (errors::Is(h, ErrHostkeyChanged())) return PromptChanged;
  if (errors::Is(h, ErrHostkeyChangedType())) return PromptChangedType;
  if (errors::Is(h, ErrHostRevoked()) || errors::Is(a, ErrHostRevoked())) return PromptRevoked;
  if (errors::Is(h, ErrHostIPMismatch())) {
    if (a.IsNil()) return PromptMismatchAddressSame;
    if (errors::Is(a, ErrHostNotFound())) return PromptMismatchAddressNew;
    if (errors::Is(a, ErrHostkeyChanged()) || errors::Is(a, ErrHostkeyChangedType())) {
      return PromptMismatchAddressDiffers;
    }
  }
  if (errors::Is(h, ErrInvalidCertificate())) return PromptInvalidCertificate;
  if (errors::Is(h, ErrHostNotFound())) return PromptNewHost;
  return PromptChanged;
}

std::pair<std::string, errors::Error> HashHostEntry(std::string_view name,
                                                    std::optional<std::string_view> salt) {
  std::string drawn;
  if (!salt) {
    auto r = ossl::RandomBytes(kHashSaltBytes);
    if (!r) return {std::string(name), r.error()};
    drawn = std::move(*r);
    salt = drawn;
  }
  unsigned char mac[kSha1Bytes];
  if (!HmacSha1(*salt, name, mac)) return {std::string(name), ossl::Error("HMAC-SHA1")};
  std::string out(kHashMagic);
  out += base64::EncodeStd(*salt);
  out += "|";
  out += base64::EncodeStd(std::string_view(reinterpret_cast<const char*>(mac), kSha1Bytes));
  return {std::move(out), errors::Error()};
}

bool IsUserAuthority(const ssh::PublicKey&) {
  slog::Default().Debug("Not a user authority");
  return false;
}

bool IsHostAuthority(const ssh::PublicKey&, std::string_view) {
  slog::Default().Debug("Not a host authority");
  return false;
}

}  // namespace sshutils
