// What the helper's two services share in turning RPC library calls into
// their typed streams and answers. Used on the call's own thread.
#pragma once

#include <grpcpp/grpcpp.h>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "stream/stream.h"
#include "svc/helper/helper.h"
#include "utils/ugrpc/server.h"

namespace local::helper::detail {

// A send or receive that the RPC library refused: the call is over.
inline errors::Error StreamEnded(const ctx::Context& c) {
  return c.Done() ? c.Err() : stream::ErrEOF();
}

// A message the library may encode: the library itself would write text
// that is not UTF-8 and only log it, leaving the app a message it cannot
// decode, so such a message is refused before it is handed over.
inline errors::Status Sendable(const google::protobuf::Message& m) {
  return svc::helper::CheckUTF8(m);
}

// A typed server stream (Base: its interface) over the library's writer.
template <class Base, class Out>
class WriterStream final : public Base {
 public:
  WriterStream(const ctx::Context& c, grpc::ServerWriter<Out>* w) : ctx_(c), w_(w) {}
  const ctx::Context& Context() const override { return ctx_; }
  errors::Status Send(const Out& m) override {
    if (auto st = Sendable(m); !st) return st;
    if (!w_->Write(m)) return errors::Fail(StreamEnded(ctx_));
    return {};
  }

 private:
  const ctx::Context& ctx_;
  grpc::ServerWriter<Out>* w_;
};

inline grpc::Status StatusOf(const errors::Status& st) {
  return st ? grpc::Status::OK : utils::ugrpc::ToStatus(st.error());
}

}  // namespace local::helper::detail
