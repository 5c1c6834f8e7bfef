// SSH wire encoding: the data types every SSH message is built from (byte,
// boolean, uint32, uint64, string, mpint, name-list), a Writer that appends
// them to a byte buffer, and a Reader that takes them apart strictly: every
// length is checked against what is left before anything is copied, and every
// failure is an error value naming what was malformed. Used by every part of
// the ssh package (keys, certificates, transport) and by its callers to build
// and parse protocol messages. Readers and Writers are plain values used from
// one thread.
#pragma once

#include <openssl/bn.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "errors/errors.h"

namespace ssh {

using Bytes = std::vector<uint8_t>;
using ByteView = std::span<const uint8_t>;

struct BnFree {
  void operator()(BIGNUM* b) const { BN_clear_free(b); }
};
using BnPtr = std::unique_ptr<BIGNUM, BnFree>;

// Largest string a Reader accepts inside a message: a string cannot be
// longer than the packet holding it, and packets are capped far below this.
inline constexpr size_t kMaxStringLength = 256 * 1024;
// Largest name-list entry count a Reader accepts.
inline constexpr size_t kMaxNameListEntries = 1024;

// Malformed wire data (truncated, oversized, a bad boolean, a bad mpint).
// Every parse error of this package wraps it; compare with errors::Is.
const errors::Error& ErrMalformed();  // "ssh: malformed data"

// Views a string's bytes (for hashing and signing text as bytes).
inline ByteView AsBytes(std::string_view s) {
  return {reinterpret_cast<const uint8_t*>(s.data()), s.size()};
}
inline std::string_view AsString(ByteView b) {
  return {reinterpret_cast<const char*>(b.data()), b.size()};
}

// Appends wire types to a buffer.
class Writer {
 public:
  Writer() = default;
  explicit Writer(uint8_t message_type) { Byte(message_type); }

  Writer& Byte(uint8_t v);
  Writer& Bool(bool v) { return Byte(v ? 1 : 0); }
  Writer& Uint32(uint32_t v);
  Writer& Uint64(uint64_t v);
  // A length-prefixed string of arbitrary bytes.
  Writer& String(ByteView v);
  Writer& String(std::string_view v) { return String(AsBytes(v)); }
  // Bytes with no length prefix.
  Writer& Raw(ByteView v);
  Writer& Raw(std::string_view v) { return Raw(AsBytes(v)); }
  // A two's-complement multiple precision integer; BIGNUMs here are
  // non-negative (negative ones are encoded too, as the format allows).
  Writer& Mpint(const BIGNUM* v);
  // An unsigned big-endian magnitude as an mpint (leading zeros dropped, a
  // zero byte added when the top bit is set).
  Writer& MpintBytes(ByteView magnitude);
  // Comma-separated names.
  Writer& NameList(const std::vector<std::string>& names);

  const Bytes& Data() const& { return buf_; }
  Bytes Data() && { return std::move(buf_); }
  size_t Size() const { return buf_.size(); }

 private:
  Bytes buf_;
};

// Takes wire types from a byte view. Each getter fails with an error that
// wraps ErrMalformed when the data is short or invalid; after a failure the
// reader's position is unspecified.
class Reader {
 public:
  explicit Reader(ByteView data) : data_(data) {}
  explicit Reader(std::string_view data) : data_(AsBytes(data)) {}

  errors::Result<uint8_t> Byte();
  errors::Result<bool> Bool();
  errors::Result<uint32_t> Uint32();
  errors::Result<uint64_t> Uint64();
  // A string's bytes, as a view into the reader's data.
  errors::Result<ByteView> String();
  // A string as text (no check of its encoding).
  errors::Result<std::string> Text();
  // n raw bytes.
  errors::Result<ByteView> Raw(size_t n);
  // An mpint; fails when it is negative or not minimally encoded (RFC 4251
  // forbids unnecessary leading bytes), or longer than max_bytes.
  errors::Result<BnPtr> Mpint(size_t max_bytes = 2048);
  // An mpint that must be non-negative, as its unsigned big-endian
  // magnitude without leading zeros.
  errors::Result<ByteView> MpintMagnitude(size_t max_bytes = 2048);
  // A name-list; fails on empty names or more than kMaxNameListEntries.
  errors::Result<std::vector<std::string>> NameList();

  ByteView Rest() const { return data_.subspan(pos_); }
  size_t Remaining() const { return data_.size() - pos_; }
  bool Empty() const { return pos_ == data_.size(); }
  // Fails when bytes are left over (messages must be consumed exactly).
  errors::Status Finish(std::string_view what) const;

 private:
  ByteView data_;
  size_t pos_ = 0;
};

// An error wrapping ErrMalformed: "ssh: malformed data: <what>".
errors::Error Malformed(std::string_view what);

// The SSH message numbers the transport uses.
enum MsgType : uint8_t {
  kMsgDisconnect = 1,
  kMsgIgnore = 2,
  kMsgUnimplemented = 3,
  kMsgDebug = 4,
  kMsgServiceRequest = 5,
  kMsgServiceAccept = 6,
  kMsgExtInfo = 7,
  kMsgKexInit = 20,
  kMsgNewKeys = 21,
  // Method-specific key exchange messages are 30..49.
  kMsgKexFirst = 30,
  kMsgKexLast = 49,
  kMsgUserauthFirst = 50,
};

}  // namespace ssh
