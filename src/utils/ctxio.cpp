#include "utils/ctxio.h"

namespace utils {

stream::IOResult ContextReader::Read(std::span<char> buf) {
  if (errors::Error e = ctx_.Err()) return {0, e};
  stream::IOResult r = r_->Read(buf);
  if (r.err) return r;
  return {r.n, ctx_.Err()};
}

errors::Status ContextReader::Close() {
  if (auto* c = dynamic_cast<stream::Closer*>(r_.get())) return c->Close();
  return {};
}

stream::IOResult ContextWriter::Write(std::span<const char> buf) {
  if (errors::Error e = ctx_.Err()) return {0, e};
  stream::IOResult w = w_->Write(buf);
  if (w.err) return w;
  return {w.n, ctx_.Err()};
}

errors::Status ContextWriter::Close() {
  if (auto* c = dynamic_cast<stream::Closer*>(w_.get())) return c->Close();
  return {};
}

std::shared_ptr<ContextReader> Reader(const ctx::Context& c, std::shared_ptr<stream::Reader> r) {
  if (auto deadline = c.Deadline()) {
    if (auto* d = dynamic_cast<stream::ReadDeadliner*>(r.get()))
      (void)d->SetReadDeadline(*deadline);
  }
  return std::make_shared<ContextReader>(c, std::move(r));
}

std::shared_ptr<ContextWriter> Writer(const ctx::Context& c, std::shared_ptr<stream::Writer> w) {
  if (auto deadline = c.Deadline()) {
    if (auto* d = dynamic_cast<stream::WriteDeadliner*>(w.get())) {
      (void)d->SetWriteDeadline(*deadline);
    }
  }
  return std::make_shared<ContextWriter>(c, std::move(w));
}

std::shared_ptr<stream::ReadCloser> ReadCloser(const ctx::Context& c,
                                               std::shared_ptr<stream::ReadCloser> r) {
  return Reader(c, std::move(r));
}

std::shared_ptr<stream::WriteCloser> WriteCloser(const ctx::Context& c,
                                                 std::shared_ptr<stream::WriteCloser> w) {
  return Writer(c, std::move(w));
}

}  // namespace utils
