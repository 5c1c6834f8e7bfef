// Byte streams: the interfaces that connections, pipes and channels offer
// (read, write, close; optionally half-close and deadlines), the sentinels
// their ends are told by, and Copy between two of them. Optional abilities
// are separate interfaces that a stream may also implement; users discover
// them with dynamic_cast.
//
// Read and Write return the count moved together with an error, as a
// stream can move some bytes and then fail. A stream may be read by one
// thread and written by another at the same time; Close from a third thread
// makes a blocked Read or Write return.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace stream {

// Sentinels, compared with errors::Is.
const errors::Error& ErrEOF();            // "EOF": the stream ended normally
const errors::Error& ErrUnexpectedEOF();  // "unexpected EOF": ended inside a unit
const errors::Error& ErrClosedPipe();     // "io: read/write on closed pipe"
const errors::Error& ErrClosed();         // "use of closed network connection"
const errors::Error& ErrShortWrite();     // "short write"

struct IOResult {
  size_t n = 0;
  errors::Error err;  // nil when all went well
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to buf.size() bytes. At the end of the stream: 0 and ErrEOF().
  // A read of 0 bytes with no error only happens for an empty buf.
  virtual IOResult Read(std::span<char> buf) = 0;
};

class Writer {
 public:
  virtual ~Writer() = default;
  // Writes all of buf, or fails with the count written before the failure.
  virtual IOResult Write(std::span<const char> buf) = 0;
};

class Closer {
 public:
  virtual ~Closer() = default;
  // Releases the stream; blocked reads and writes return. Closing twice
  // fails with ErrClosed().
  virtual errors::Status Close() = 0;
};

class ReadCloser : public virtual Reader, public virtual Closer {};
class WriteCloser : public virtual Writer, public virtual Closer {};
class ReadWriteCloser : public virtual ReadCloser, public virtual WriteCloser {};

// A destination whose write side can be closed alone: the peer reads the
// end of the stream while this side can still read.
class WriteHalfCloser : public virtual WriteCloser {
 public:
  virtual errors::Status CloseWrite() = 0;
};

// A destination that can take bytes without waiting: TryWrite writes what
// the stream takes at once, possibly nothing (n short of buf.size() with no
// error), and never blocks. Lets a thread that must not wait hand off only
// the rest to one that may.
class TryWriter {
 public:
  virtual ~TryWriter() = default;
  virtual IOResult TryWrite(std::span<const char> buf) = 0;
};

// Streams whose blocked reads / writes give up at a point in time.
class ReadDeadliner {
 public:
  virtual ~ReadDeadliner() = default;
  virtual errors::Status SetReadDeadline(ctx::TimePoint t) = 0;
};
class WriteDeadliner {
 public:
  virtual ~WriteDeadliner() = default;
  virtual errors::Status SetWriteDeadline(ctx::TimePoint t) = 0;
};

struct CopyResult {
  int64_t written = 0;
  errors::Error err;  // nil when the source ended with ErrEOF()
};

// Copies from src to dst until src ends or either side fails, through a
// 32 KiB buffer. The end of src is success; a write that moves fewer bytes
// than asked without an error fails with ErrShortWrite().
CopyResult Copy(Writer& dst, Reader& src);

}  // namespace stream
