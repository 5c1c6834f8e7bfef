// The record format: varint-prefixed header and body.
#include <string>

#include "logfields/logfields.h"
#include "slog/slog.h"
#include "svcrpc.pb.h"
#include "svcrpc/svcrpc.h"

namespace svcrpc {

namespace {

// A varint never takes more than ten bytes for 64 bits.
constexpr int kMaxVarintBytes = 10;

const errors::Error& ErrVarintOverflow() {
  static const errors::Error e = errors::New("binary: varint overflows a 64-bit integer");
  return e;
}

void AppendUvarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Appends msg's encoding behind its length; the failure is logged.
errors::Status Pack(std::string& out, const google::protobuf::MessageLite& msg) {
  std::string enc;
  if (!msg.SerializeToString(&enc)) {
    auto err = errors::Errorf("proto: cannot marshal %s", msg.GetTypeName());
    slog::Default().Error("Unable to marshal", logfields::Error(err));
    return errors::Fail(err);
  }
  AppendUvarint(out, enc.size());
  out += enc;
  return {};
}

errors::Result<uint64_t> ReadUvarint(ByteReader& r) {
  uint64_t x = 0;
  unsigned shift = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    auto b = r.ReadByte();
    if (!b) {
      if (i > 0 && errors::Is(b.error(), stream::ErrEOF())) {
        return errors::Fail(stream::ErrUnexpectedEOF());
      }
      return errors::Fail(b.error());
    }
    const auto byte = static_cast<uint8_t>(*b);
    if (byte < 0x80) {
      if (i == kMaxVarintBytes - 1 && byte > 1) return errors::Fail(ErrVarintOverflow());
      return x | uint64_t{byte} << shift;
    }
    x |= uint64_t{byte & 0x7fu} << shift;
    shift += 7;
  }
  return errors::Fail(ErrVarintOverflow());
}

}  // namespace

const errors::Error& ErrClosedConnection() {
  static const errors::Error e = errors::New("Connection not open");
  return e;
}

const errors::Error& ErrMsgTooLarge() {
  static const errors::Error e = errors::New("Message is too large");
  return e;
}

namespace detail {

errors::Result<std::string> Record(uint64_t type_id, const google::protobuf::MessageLite& msg) {
  const slog::Logger log = slog::Default();
  std::string record;
  MsgType header;
  header.set_typeid_(type_id);
  if (auto st = Pack(record, header); !st) {
    log.Error("error while packing message type", logfields::Error(st.error()));
    return errors::Fail(st.error());
  }
  if (auto st = Pack(record, msg); !st) {
    log.Error("error while packing message", logfields::Error(st.error()));
    return errors::Fail(st.error());
  }
  return record;
}

}  // namespace detail

stream::IOResult Write(uint64_t type_id, const google::protobuf::MessageLite& msg,
                       stream::Writer& w) {
  auto record = detail::Record(type_id, msg);
  if (!record) return {0, record.error()};
  return w.Write(*record);
}

errors::Status Read(google::protobuf::MessageLite& msg, ByteReader& r) {
  const slog::Logger log = slog::Default();
  auto size = ReadUvarint(r);
  if (!size) {
    // A peer that ends the stream between records is not an error of ours
    // to report; the caller decides.
    if (errors::Is(size.error(), stream::ErrEOF())) return errors::Fail(size.error());
    log.Error("error reading msg size", logfields::Error(size.error()));
    return errors::Fail(size.error());
  }
  if (*size > kMaxMsgBytes) {
    log.Error("error reading msg size, or msg size > 16M", logfields::Error(ErrMsgTooLarge()));
    return errors::Fail(ErrMsgTooLarge());
  }
  // One read of a stream socket may return part of a part: read on until
  // the announced length is complete.
  std::string buf(*size, '\0');
  size_t got = 0;
  while (got < buf.size()) {
    auto res = r.Read(std::span<char>(buf.data() + got, buf.size() - got));
    got += res.n;
    if (!res.err.IsNil()) {
      if (got == buf.size()) break;
      const errors::Error err =
          errors::Is(res.err, stream::ErrEOF()) ? stream::ErrUnexpectedEOF() : res.err;
      log.Error("error reading pb", logfields::Error(err));
      return errors::Fail(err);
    }
    if (res.n == 0) {
      log.Error("error reading pb", logfields::Error(stream::ErrUnexpectedEOF()));
      return errors::Fail(stream::ErrUnexpectedEOF());
    }
  }
  if (!msg.ParseFromString(buf)) {
    auto err =
        errors::Errorf("proto: cannot parse invalid wire-format data for %s", msg.GetTypeName());
    log.Error("error unmarshalling pb", logfields::Error(err));
    return errors::Fail(err);
  }
  return {};
}

}  // namespace svcrpc
