// Streams bound to a context: once the context has ended, reads and writes
// fail with its error, so a transport built on them stops when its
// operation is cancelled. A deadline of the context becomes the wrapped
// stream's read or write deadline when it takes one. They add no locking:
// they are as safe as the stream they wrap.
#pragma once

#include <memory>

#include "ctx/ctx.h"
#include "stream/stream.h"

namespace utils {

class ContextReader : public stream::ReadCloser {
 public:
  ContextReader(ctx::Context c, std::shared_ptr<stream::Reader> r)
      : ctx_(std::move(c)), r_(std::move(r)) {}
  // Nothing and the context's error once it has ended, without reading.
  // Otherwise the wrapped read; a read that succeeds after the context
  // ended hands over its bytes together with the context's error.
  stream::IOResult Read(std::span<char> buf) override;
  // Closes the wrapped stream when it can be closed; else succeeds.
  errors::Status Close() override;

 private:
  ctx::Context ctx_;
  std::shared_ptr<stream::Reader> r_;
};

class ContextWriter : public stream::WriteCloser {
 public:
  ContextWriter(ctx::Context c, std::shared_ptr<stream::Writer> w)
      : ctx_(std::move(c)), w_(std::move(w)) {}
  // As ContextReader::Read, for writes.
  stream::IOResult Write(std::span<const char> buf) override;
  errors::Status Close() override;

 private:
  ctx::Context ctx_;
  std::shared_ptr<stream::Writer> w_;
};

// r bound to c; r's read deadline is set to c's deadline when r takes one
// (a failure to set it is ignored).
std::shared_ptr<ContextReader> Reader(const ctx::Context& c, std::shared_ptr<stream::Reader> r);
// w bound to c, with the write deadline as Reader sets the read deadline.
std::shared_ptr<ContextWriter> Writer(const ctx::Context& c, std::shared_ptr<stream::Writer> w);
// The same bindings, handed back as closable streams.
std::shared_ptr<stream::ReadCloser> ReadCloser(const ctx::Context& c,
                                               std::shared_ptr<stream::ReadCloser> r);
std::shared_ptr<stream::WriteCloser> WriteCloser(const ctx::Context& c,
                                                 std::shared_ptr<stream::WriteCloser> w);

}  // namespace utils
