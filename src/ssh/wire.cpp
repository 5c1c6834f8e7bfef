#include "ssh/wire.h"

namespace ssh {

const errors::Error& ErrMalformed() {
  static const errors::Error e = errors::New("ssh: malformed data");
  return e;
}

errors::Error Malformed(std::string_view what) {
  return errors::Errorf("%w: %s", ErrMalformed(), what);
}

Writer& Writer::Byte(uint8_t v) {
  buf_.push_back(v);
  return *this;
}

Writer& Writer::Uint32(uint32_t v) {
  uint8_t b[4] = {uint8_t(v >> 24), uint8_t(v >> 16), uint8_t(v >> 8), uint8_t(v)};
  buf_.insert(buf_.end(), b, b + 4);
  return *this;
}

Writer& Writer::Uint64(uint64_t v) {
  Uint32(uint32_t(v >> 32));
  return Uint32(uint32_t(v));
}

Writer& Writer::String(ByteView v) {
  Uint32(uint32_t(v.size()));
  return Raw(v);
}

Writer& Writer::Raw(ByteView v) {
  buf_.insert(buf_.end(), v.begin(), v.end());
  return *this;
}

Writer& Writer::MpintBytes(ByteView m) {
  while (!m.empty() && m[0] == 0) m = m.subspan(1);
  bool pad = !m.empty() && (m[0] & 0x80) != 0;
  Uint32(uint32_t(m.size() + (pad ? 1 : 0)));
  if (pad) buf_.push_back(0);
  return Raw(m);
}

Writer& Writer::Mpint(const BIGNUM* v) {
  Bytes mag(size_t(BN_num_bytes(v)));
  BN_bn2bin(v, mag.data());
  if (!BN_is_negative(v)) return MpintBytes(mag);
  // Two's complement of the magnitude, with a leading 0xff when needed.
  bool carry = true;
  for (size_t i = mag.size(); i-- > 0;) {
    mag[i] = uint8_t(~mag[i]);
    if (carry) carry = ++mag[i] == 0;
  }
  if (mag.empty() || (mag[0] & 0x80) == 0) mag.insert(mag.begin(), 0xff);
  return String(mag);
}

Writer& Writer::NameList(const std::vector<std::string>& names) {
  std::string joined;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) joined += ',';
    joined += names[i];
  }
  return String(joined);
}

errors::Result<ByteView> Reader::Raw(size_t n) {
  if (n > Remaining()) return errors::Fail(Malformed("truncated"));
  ByteView v = data_.subspan(pos_, n);
  pos_ += n;
  return v;
}

errors::Result<uint8_t> Reader::Byte() {
  auto v = Raw(1);
  if (!v) return errors::Fail(v.error());
  return (*v)[0];
}

errors::Result<bool> Reader::Bool() {
  auto v = Byte();
  if (!v) return errors::Fail(v.error());
  // RFC 4251 says any non-zero value is true; accept that.
  return *v != 0;
}

errors::Result<uint32_t> Reader::Uint32() {
  auto v = Raw(4);
  if (!v) return errors::Fail(v.error());
  const auto& b = *v;
  return (uint32_t(b[0]) << 24) | (uint32_t(b[1]) << 16) | (uint32_t(b[2]) << 8) | b[3];
}

errors::Result<uint64_t> Reader::Uint64() {
  auto hi = Uint32();
  if (!hi) return errors::Fail(hi.error());
  auto lo = Uint32();
  if (!lo) return errors::Fail(lo.error());
  return (uint64_t(*hi) << 32) | *lo;
}

errors::Result<ByteView> Reader::String() {
  auto n = Uint32();
  if (!n) return errors::Fail(n.error());
  if (*n > kMaxStringLength) return errors::Fail(Malformed("string too long"));
  if (*n > Remaining()) return errors::Fail(Malformed("truncated string"));
  return Raw(*n);
}

errors::Result<std::string> Reader::Text() {
  auto s = String();
  if (!s) return errors::Fail(s.error());
  return std::string(AsString(*s));
}

errors::Result<ByteView> Reader::MpintMagnitude(size_t max_bytes) {
  auto s = String();
  if (!s) return errors::Fail(s.error());
  ByteView v = *s;
  if (v.empty()) return v;
  if (v[0] & 0x80) return errors::Fail(Malformed("negative mpint"));
  if (v[0] == 0) {
    if (v.size() == 1 || (v[1] & 0x80) == 0) {
      return errors::Fail(Malformed("mpint with unnecessary leading zero"));
    }
    v = v.subspan(1);
  }
  if (v.size() > max_bytes) return errors::Fail(Malformed("mpint too large"));
  return v;
}

errors::Result<BnPtr> Reader::Mpint(size_t max_bytes) {
  auto m = MpintMagnitude(max_bytes);
  if (!m) return errors::Fail(m.error());
  BnPtr bn(BN_bin2bn(m->data(), int(m->size()), nullptr));
  if (!bn) return errors::Fail(errors::New("ssh: out of memory"));
  return bn;
}

errors::Result<std::vector<std::string>> Reader::NameList() {
  auto s = String();
  if (!s) return errors::Fail(s.error());
  std::vector<std::string> out;
  std::string_view t = AsString(*s);
  if (t.empty()) return out;
  size_t start = 0;
  while (true) {
    size_t comma = t.find(',', start);
    std::string_view name =
        t.substr(start, comma == std::string_view::npos ? t.npos : comma - start);
    if (name.empty()) return errors::Fail(Malformed("empty name in name-list"));
    if (out.size() == kMaxNameListEntries) return errors::Fail(Malformed("name-list too long"));
    out.emplace_back(name);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  return out;
}

errors::Status Reader::Finish(std::string_view what) const {
  if (!Empty())
    return errors::Fail(Malformed(std::string("trailing bytes after ") + std::string(what)));
  return {};
}

}  // namespace ssh
