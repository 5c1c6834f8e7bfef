#include "client/sdk/operation_span.h"

#include "client/sdk/request.h"

namespace client::sdk::detail {

OperationSpan::OperationSpan(const ctx::Context& parent, std::string_view operation)
    : OperationSpan(parent, Named{"client.http." + std::string(operation)}) {}

OperationSpan::OperationSpan(const ctx::Context& parent, Named name) {
  // The provider in force now: the program installs its own at start-up.
  const trace::Tracer tracer = trace::GetTracerProvider()->GetTracer(std::string(kTracerName));
  auto [c, span] = tracer.Start(parent, std::string(name.name));
  ctx_ = std::move(c);
  span_ = std::move(span);
}

OperationSpan::~OperationSpan() { span_->End(); }

void OperationSpan::Fail(const errors::Error& err) {
  if (err.IsNil()) return;
  span_->SetStatus(trace::StatusCode::kError, err.Message());
}

}  // namespace client::sdk::detail
