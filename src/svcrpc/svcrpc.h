// The framed-message client of a local Unix stream socket: Protocol Buffers
// messages exchanged with a service on the same machine (the server agent's
// management socket). Each sent message is one record: a MsgType header that
// carries the message's type number, then the message, each part prefixed
// by its length as an unsigned varint. A receiver reads one part per call:
// the header first, then the body of the kind its type number names. The
// module knows nothing of what the type numbers mean.
//
// A Client may be used from several threads: a record is written, and a
// part read, under the client's lock, but a request and its answer are
// separate calls, so callers that share a client serialise their exchanges.
#pragma once

#include <google/protobuf/message_lite.h>

#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "stream/stream.h"

namespace svcrpc {

// Where the sockets lie when no directory is given.
inline constexpr std::string_view kDefaultDir = "/var/run/vdkd";
// The longest part a receiver accepts (16 MiB); sending has no limit.
inline constexpr uint64_t kMaxMsgBytes = 16777216;

// "Connection not open": RecvMsg without a connection.
const errors::Error& ErrClosedConnection();
// "Message is too large": a part announced longer than kMaxMsgBytes.
const errors::Error& ErrMsgTooLarge();

// The socket path of name in dir (kDefaultDir when empty): "<dir>/<name>.sock".
std::string sockpath(std::string_view dir, std::string_view name);

// A source with a block read and a single-byte read. Both fail with
// stream::ErrEOF() at the end of the stream.
class ByteReader {
 public:
  virtual ~ByteReader() = default;
  // One read of up to buf.size() bytes.
  virtual stream::IOResult Read(std::span<char> buf) = 0;
  virtual errors::Result<char> ReadByte() = 0;
};

class Client {
 public:
  virtual ~Client() = default;
  // Closes the connection when one is open and returns close's failure;
  // with none open it succeeds. The next SendMsg connects again.
  virtual errors::Status Close() = 0;
  // Opens the connection unless one is open. The dial failure ("dial unix
  // <path>: connect: <cause>", or the context's end naming the socket) is
  // logged and returned.
  virtual errors::Status Connect(const ctx::Context& c) = 0;
  // Reads one length-prefixed part into msg. Fails with
  // ErrClosedConnection() without a connection (it does not connect), with
  // stream::ErrEOF() when the peer ended the stream at a record boundary,
  // ErrMsgTooLarge(), stream::ErrUnexpectedEOF() inside a part, the
  // decoding failure, or the context's end. A failure leaves the
  // connection open (the stream may then be out of step with the peer).
  virtual errors::Status RecvMsg(const ctx::Context& c, google::protobuf::MessageLite& msg) = 0;
  // Connects when no connection is open (that failure is returned as it
  // is), then writes one record. A write that wrote nothing closes the
  // connection, so the next send dials again.
  virtual errors::Status SendMsg(const ctx::Context& c, uint64_t type_id,
                                 const google::protobuf::MessageLite& msg) = 0;
};

// A client of the socket sockpath(dir, name); nothing is opened yet.
std::unique_ptr<Client> NewClient(std::string_view dir, std::string_view name);

// Builds the record of msg with type_id in memory and writes it to w with
// one write. An encoding failure writes nothing and is returned.
stream::IOResult Write(uint64_t type_id, const google::protobuf::MessageLite& msg,
                       stream::Writer& w);

// Reads one length-prefixed part from r into msg; fails as RecvMsg does.
// The end of the stream before the first byte comes back as
// stream::ErrEOF() and is not logged.
errors::Status Read(google::protobuf::MessageLite& msg, ByteReader& r);

namespace detail {
// The record Write writes; an encoding failure is logged and returned.
errors::Result<std::string> Record(uint64_t type_id, const google::protobuf::MessageLite& msg);
}  // namespace detail

}  // namespace svcrpc
