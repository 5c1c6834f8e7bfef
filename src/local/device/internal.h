// Texts and span helpers shared by the files of this package.
#pragma once

#include <memory>
#include <string_view>

#include "errors/errors.h"
#include "trace/trace.h"

namespace local::device::detail {

inline constexpr std::string_view kTracerName = "local/device";

inline constexpr std::string_view kMsgModeUnset = "device-info gather mode is Unset";
inline constexpr std::string_view kMsgServerNeedsAgentConfig =
    "device-info gather mode Server needs the agent configuration";

// Configuration members.
inline constexpr std::string_view kKeyLogSuppression = "log_suppression_active";
inline constexpr std::string_view kKeySSHDHostKeys = "sshd_host_keys";
inline constexpr std::string_view kKeyHostCertificatePEM = "host_certificate_pem";

// A span that ends when the scope does.
class SpanScope {
 public:
  SpanScope(const ctx::Context& parent, std::string name);
  ~SpanScope() { span_->End(); }
  SpanScope(const SpanScope&) = delete;
  SpanScope& operator=(const SpanScope&) = delete;

  const ctx::Context& Context() const { return ctx_; }
  // Status Error with the error's text and the attribute "error" = true.
  void Fail(const errors::Error& err);

 private:
  ctx::Context ctx_;
  std::shared_ptr<trace::Span> span_;
};

}  // namespace local::device::detail
