#include "local/sshclient/transport_common.h"

#include <unistd.h>

#include "errors/syserr.h"
#include "logfields/logfields.h"
#include "stream/stream.h"
#include "sysfd/sysfd.h"

namespace local::sshclient::detail {

void WaitedError::CloseOver() {
  std::lock_guard lock(mu_);
  if (!err_.IsNil()) err_ = stream::ErrClosedPipe();
}

errors::Result<size_t> ProcessTransport::Read(const ctx::Context& c, std::span<uint8_t> buf) {
  auto io = IO();
  if (!io) {
    if (auto e = waited_.Get(); !e.IsNil()) return errors::Fail(e);
    return errors::Fail(stream::ErrClosedPipe());
  }
  // What the process wrote before it ended is still read: its failure is
  // told where its output ends.
  auto n = io->Read(c, buf);
  if (n && *n > 0) return n;
  if (n || !c.Done()) output_ended_.Fire();
  if (auto e = waited_.Get(); !e.IsNil()) return errors::Fail(e);
  return n;
}

errors::Status ProcessTransport::Write(const ctx::Context& c, ssh::ByteView data) {
  if (auto e = waited_.Get(); !e.IsNil()) return errors::Fail(e);
  auto io = IO();
  if (!io) return errors::Fail(stream::ErrClosedPipe());
  return io->Write(c, data);
}

errors::Status ProcessTransport::SetDeadline(ctx::TimePoint t) {
  if (auto s = SetReadDeadline(t); !s) return s;
  return SetWriteDeadline(t);
}

errors::Status ProcessTransport::SetReadDeadline(ctx::TimePoint) {
  return errors::Fail(errors::New(deadline_error_));
}

errors::Status ProcessTransport::SetWriteDeadline(ctx::TimePoint) {
  return errors::Fail(errors::New(deadline_error_));
}

std::shared_ptr<ssh::Stream> ProcessTransport::IO() {
  std::lock_guard lock(mu_);
  return io_;
}

void ProcessTransport::SetIO(std::shared_ptr<ssh::Stream> io) {
  std::lock_guard lock(mu_);
  io_ = std::move(io);
}

void CopyToStderr(const std::function<errors::Result<size_t>(std::span<uint8_t>)>& read,
                  const slog::Logger& log) {
  uint8_t buf[4096];
  while (true) {
    auto n = read(buf);
    if (!n) {
      log.Debug("Error copying stderr", logfields::Error(n.error()));
      return;
    }
    if (*n == 0) return;
    auto w = sysfd::WriteAll(STDERR_FILENO, std::string_view(reinterpret_cast<char*>(buf), *n));
    if (w.err != 0) {
      log.Debug("Error copying stderr", logfields::Error(errors::SyscallErrno("write", w.err)));
      return;
    }
  }
}

}  // namespace local::sshclient::detail
