#include "ssh/known_hosts.h"

#include "base64/base64.h"
#include "text/sprintf.h"

namespace ssh {

namespace {

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

// The next blank-separated field of s, which loses it and the blanks before.
std::string_view NextField(std::string_view& s) {
  size_t i = 0;
  while (i < s.size() && IsBlank(s[i])) ++i;
  size_t j = i;
  while (j < s.size() && !IsBlank(s[j])) ++j;
  std::string_view field = s.substr(i, j - i);
  s.remove_prefix(j);
  return field;
}

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (IsBlank(s.front()) || s.front() == '\r')) s.remove_prefix(1);
  while (!s.empty() && (IsBlank(s.back()) || s.back() == '\r')) s.remove_suffix(1);
  return s;
}

errors::Error BadLine(std::string_view why) {
  return errors::New("ssh: invalid known_hosts line: " + std::string(why));
}

}  // namespace

const errors::Error& ErrNoKnownHostsEntry() {
  static const errors::Error e = errors::New("ssh: no key in known_hosts line");
  return e;
}

errors::Result<KnownHostsLine> ParseKnownHostsFields(std::string_view line) {
  std::string_view rest = Trim(line);
  if (rest.empty() || rest.front() == '#') return errors::Fail(ErrNoKnownHostsEntry());
  KnownHostsLine out;
  std::string_view field = NextField(rest);
  if (field.front() == '@') {
    if (field != kMarkerCertAuthority && field != kMarkerRevoked) {
      return errors::Fail(BadLine(text::Sprintf("unknown marker %q", field)));
    }
    out.Marker = field;
    field = NextField(rest);
  }
  const std::string_view hosts = field;
  const std::string_view type = NextField(rest);
  const std::string_view blob64 = NextField(rest);
  if (hosts.empty() || type.empty() || blob64.empty()) {
    return errors::Fail(BadLine("missing fields"));
  }
  auto blob = base64::DecodeStd(blob64);
  if (!blob) return errors::Fail(errors::Errorf("%w: %w", BadLine("key"), blob.error()));
  size_t start = 0;
  while (true) {
    size_t comma = hosts.find(',', start);
    out.Hosts.emplace_back(hosts.substr(start, comma - start));
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  out.KeyType = type;
  out.KeyBlob.assign(blob->begin(), blob->end());
  out.Comment = Trim(rest);
  return out;
}

errors::Result<PublicKey> KnownHostsKey(std::string_view type, ByteView blob) {
  auto key = ParsePublicKey(blob);
  if (!key) return errors::Fail(key.error());
  if (key->Type() != type) {
    return errors::Fail(BadLine(text::Sprintf("type %q names a %q key", type, key->Type())));
  }
  return key;
}

errors::Result<KnownHostsLine> ParseKnownHostsLine(std::string_view line) {
  auto out = ParseKnownHostsFields(line);
  if (!out) return out;
  auto key = KnownHostsKey(out->KeyType, out->KeyBlob);
  if (!key) return errors::Fail(key.error());
  out->Key = std::move(*key);
  return out;
}

}  // namespace ssh
