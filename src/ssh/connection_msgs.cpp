/*
 * Converts the connection protocol's payload structs to wire bytes and back. Each Marshal chains
 * its fields through a Writer, and the matching Parse function pulls them out through Fields in
 * the same order. The two lists must change together, since the wire carries no field names.
 * Fields keeps the error state, so a parser reads straight through and learns the outcome once,
 * from Done.
 */
#include "ssh/connection_msgs.h"

namespace ssh {

namespace {

// Reads fields in order; the first failure sticks and names the message.
class Fields {
 public:
  // Keeps the pointer, not a copy, so the name must outlive the parser; callers here pass
  // literals.
  Fields(ByteView data, const char* what) : r_(data), what_(what) {}
  void Text(std::string& out) {
    if (ok_) Take(r_.Text(), out);
  }
  void U32(uint32_t& out) {
    if (ok_) Take(r_.Uint32(), out);
  }
  void Bool(bool& out) {
    if (ok_) Take(r_.Bool(), out);
  }
  void Str(Bytes& out) {
    if (!ok_) return;
    auto v = r_.String();
    if (!v)
      ok_ = false;
    else
      out.assign(v->begin(), v->end());
  }
  template <class T>
  errors::Result<T> Done(T value) {
    // Finish is asked only when every field was read. Either failure gives the same error, and the
    // partly filled value is dropped.
    if (!ok_ || !r_.Finish(what_)) return errors::Fail(Malformed(what_));
    return value;
  }

 private:
  template <class R, class T>
  void Take(R r, T& out) {
    // On failure the target keeps its earlier value, and the cleared flag stops later fields from
    // being read out of a misaligned position.
    if (!r)
      ok_ = false;
    else
      out = std::move(*r);
  }
  Reader r_;
  const char* what_;
  bool ok_ = true;
};

}  // namespace

Bytes TCPIPData::Marshal() const {
  return Writer().String(Host).Uint32(Port).String(OriginHost).Uint32(OriginPort).Data();
}
errors::Result<TCPIPData> ParseTCPIPData(ByteView data) {
  TCPIPData d;
  Fields f(data, "tcpip channel data");
  f.Text(d.Host);
  f.U32(d.Port);
  f.Text(d.OriginHost);
  f.U32(d.OriginPort);
  return f.Done(std::move(d));
}

Bytes PtyRequest::Marshal() const {
  return Writer()
      .String(Term)
      .Uint32(Columns)
      .Uint32(Rows)
      .Uint32(WidthPx)
      .Uint32(HeightPx)
      .String(Modes)
      .Data();
}
errors::Result<PtyRequest> ParsePtyRequest(ByteView data) {
  PtyRequest p;
  Fields f(data, "pty request");
  f.Text(p.Term);
  f.U32(p.Columns);
  f.U32(p.Rows);
  f.U32(p.WidthPx);
  f.U32(p.HeightPx);
  // Taken as raw bytes; the opcodes inside are not examined here.
  f.Str(p.Modes);
  return f.Done(std::move(p));
}

Bytes WindowChange::Marshal() const {
  return Writer().Uint32(Columns).Uint32(Rows).Uint32(WidthPx).Uint32(HeightPx).Data();
}
errors::Result<WindowChange> ParseWindowChange(ByteView data) {
  WindowChange w;
  Fields f(data, "window change");
  f.U32(w.Columns);
  f.U32(w.Rows);
  f.U32(w.WidthPx);
  f.U32(w.HeightPx);
  return f.Done(w);
}

Bytes ExitSignal::Marshal() const {
  return Writer().String(Signal).Bool(CoreDumped).String(Message).String(Language).Data();
}
errors::Result<ExitSignal> ParseExitSignal(ByteView data) {
  ExitSignal e;
  Fields f(data, "exit signal");
  f.Text(e.Signal);
  f.Bool(e.CoreDumped);
  f.Text(e.Message);
  f.Text(e.Language);
  return f.Done(std::move(e));
}

// "ls" becomes six bytes, 00 00 00 02 6c 73; an empty string still yields its four-byte zero
// length.
Bytes StringPayload(std::string_view s) { return Writer().String(s).Data(); }
errors::Result<std::string> ParseStringPayload(ByteView data) {
  std::string s;
  Fields f(data, "string payload");
  f.Text(s);
  return f.Done(std::move(s));
}
Bytes Uint32Payload(uint32_t v) { return Writer().Uint32(v).Data(); }
errors::Result<uint32_t> ParseUint32Payload(ByteView data) {
  // Initialized because Done takes a copy even when the read failed and left this untouched.
  uint32_t v = 0;
  Fields f(data, "uint32 payload");
  f.U32(v);
  return f.Done(v);
}

Bytes ForwardedStreamLocalData::Marshal() const {
  return Writer().String(SocketPath).String(Reserved0).Data();
}
errors::Result<ForwardedStreamLocalData> ParseForwardedStreamLocalData(ByteView data) {
  ForwardedStreamLocalData d;
  Fields f(data, "forwarded-streamlocal channel data");
  f.Text(d.SocketPath);
  // Accepted whatever it holds, and kept so that Marshal can write it back.
  f.Text(d.Reserved0);
  return f.Done(std::move(d));
}

Bytes EnvRequest::Marshal() const { return Writer().String(Name).String(Value).Data(); }
errors::Result<EnvRequest> ParseEnvRequest(ByteView data) {
  EnvRequest e;
  Fields f(data, "env request");
  f.Text(e.Name);
  f.Text(e.Value);
  return f.Done(std::move(e));
}

Bytes ForwardRequest::Marshal() const { return Writer().String(Address).Uint32(Port).Data(); }
errors::Result<ForwardRequest> ParseForwardRequest(ByteView data) {
  ForwardRequest r;
  Fields f(data, "forward request");
  f.Text(r.Address);
  f.U32(r.Port);
  return f.Done(std::move(r));
}

}  // namespace ssh
