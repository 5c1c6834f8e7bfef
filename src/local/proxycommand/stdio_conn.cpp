#include "local/proxycommand/stdio_conn.h"

namespace local::proxycommand {

const errors::Error& ErrDeadlineNotSupported() {
  static const errors::Error e = errors::New("proxycommand: bridge io: deadline not supported");
  return e;
}

FakeConn::FakeConn(std::shared_ptr<stream::ReadCloser> in, std::shared_ptr<stream::WriteCloser> out)
    : stdout_(std::move(out)), stdin_(std::move(in)) {}

stream::IOResult FakeConn::Read(std::span<char> buf) { return stdin_->Read(buf); }

stream::IOResult FakeConn::Write(std::span<const char> buf) { return stdout_->Write(buf); }

errors::Status FakeConn::Close() {
  std::lock_guard lock(close_mu_);
  if (closed_) return {};
  if (cancel_) cancel_();
  std::vector<errors::Error> errs;
  if (auto s = stdin_->Close(); !s) errs.push_back(s.error());
  if (auto s = stdout_->Close(); !s) errs.push_back(s.error());
  closed_ = true;
  if (errs.empty()) return {};
  return errors::Fail(errs.size() == 1 ? errs[0] : errors::Join(errs));
}

void FakeConn::Run(const ctx::Context& c) {
  ctx::Context done;
  {
    std::lock_guard lock(close_mu_);
    if (closed_) return;
    auto [d, cancel] = ctx::WithCancel(c);
    done = d;
    cancel_ = cancel;
  }
  done.Wait();
  (void)Close();
}

errors::Status FakeConn::SetReadDeadline(ctx::TimePoint) {
  return errors::Fail(ErrDeadlineNotSupported());
}

errors::Status FakeConn::SetWriteDeadline(ctx::TimePoint) {
  return errors::Fail(ErrDeadlineNotSupported());
}

errors::Status FakeConn::SetDeadline(ctx::TimePoint t) { return SetReadDeadline(t); }

}  // namespace local::proxycommand
