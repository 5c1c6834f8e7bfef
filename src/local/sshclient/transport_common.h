// What the hop transports share: their logger, tracer, the refusal reasons'
// texts, and the process-side machinery of the netcat and local-command
// transports (the recorded wait failure, the standard-error copy).
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <span>
#include <string>

#include "conc/event.h"
#include "errors/errors.h"
#include "local/sshclient/port_forward.h"
#include "slog/slog.h"
#include "ssh/client.h"
#include "text/hex.h"
#include "trace/trace.h"

namespace local::sshclient::detail {

// The default logger with "host", "port" and "sessionID" (the previous
// hop's session identifier in lower-case hex; empty without a client).
slog::Logger HopLogger(const ssh::Client* client, const std::string& host, uint32_t port);
trace::Tracer Tracer();
// Ends a span when the scope ends, on every return.
struct SpanEnd {
  trace::Span& span;
  ~SpanEnd() { span.End(); }
};

// The failure a process's waiter recorded. Read reports it where the
// process's output ends, Write at once; a close after it turns it into the
// closed-pipe error.
class WaitedError {
 public:
  errors::Error Get() const {
    std::lock_guard lock(mu_);
    return err_;
  }
  void Set(errors::Error e) {
    std::lock_guard lock(mu_);
    err_ = std::move(e);
  }
  // When set, becomes the closed-pipe error; unset stays unset.
  void CloseOver();

 private:
  mutable std::mutex mu_;
  errors::Error err_;
};

// What the netcat and local-command transports share: a stream to a
// process (a remote command's session, a child's pipes), reads that give
// what the process wrote before they report its recorded failure, writes
// that report it first, and deadlines refused with one text.
class ProcessTransport : public PortForwarder {
 public:
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf) override;
  errors::Status Write(const ctx::Context& c, ssh::ByteView data) override;
  errors::Status SetDeadline(ctx::TimePoint t) override;
  errors::Status SetReadDeadline(ctx::TimePoint t) override;
  errors::Status SetWriteDeadline(ctx::TimePoint t) override;

 protected:
  explicit ProcessTransport(const char* deadline_error) : deadline_error_(deadline_error) {}
  // The stream to the process; null before Connect set it.
  std::shared_ptr<ssh::Stream> IO();
  void SetIO(std::shared_ptr<ssh::Stream> io);
  // Fired once a read has met the end of the process's output (or failed),
  // or by the owner when nothing is left to read.
  conc::Event& OutputEnded() { return output_ended_; }

  WaitedError waited_;

 private:
  const char* const deadline_error_;
  std::mutex mu_;
  std::shared_ptr<ssh::Stream> io_;
  conc::Event output_ended_;
};

// Copies what read gives to this process's standard error until it ends
// (0 bytes) or fails; a failure is logged at debug level ("Error copying
// stderr").
void CopyToStderr(const std::function<errors::Result<size_t>(std::span<uint8_t>)>& read,
                  const slog::Logger& log);

}  // namespace local::sshclient::detail
