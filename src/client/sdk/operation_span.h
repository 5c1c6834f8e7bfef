// The span of one REST-client operation that runs through the generated
// client or polls on its own: "client.http.<operation>" (or a name of its
// own), started on the caller's context and ended on every way out.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "trace/trace.h"

namespace client::sdk::detail {

class OperationSpan {
 public:
  OperationSpan(const ctx::Context& parent, std::string_view operation);
  // A span named name itself ("client.SearchProjects").
  struct Named {
    std::string_view name;
  };
  OperationSpan(const ctx::Context& parent, Named name);
  ~OperationSpan();
  OperationSpan(const OperationSpan&) = delete;
  OperationSpan& operator=(const OperationSpan&) = delete;

  // The context the operation's work runs on (a child of the caller's).
  const ctx::Context& Context() const { return ctx_; }
  // Marks the span failed with err's text, when err is an error.
  void Fail(const errors::Error& err);

 private:
  ctx::Context ctx_;
  std::shared_ptr<trace::Span> span_;
};

}  // namespace client::sdk::detail
