#include "stream/stream.h"

#include <array>

namespace stream {

const errors::Error& ErrEOF() {
  static const errors::Error e = errors::New("EOF");
  return e;
}
const errors::Error& ErrUnexpectedEOF() {
  static const errors::Error e = errors::New("unexpected EOF");
  return e;
}
const errors::Error& ErrClosedPipe() {
  static const errors::Error e = errors::New("io: read/write on closed pipe");
  return e;
}
const errors::Error& ErrClosed() {
  static const errors::Error e = errors::New("use of closed network connection");
  return e;
}
const errors::Error& ErrShortWrite() {
  static const errors::Error e = errors::New("short write");
  return e;
}

CopyResult Copy(Writer& dst, Reader& src) {
  constexpr size_t kBufferSize = 32 * 1024;
  std::array<char, kBufferSize> buf;
  CopyResult out;
  for (;;) {
    IOResult r = src.Read(buf);
    if (r.n > 0) {
      IOResult w = dst.Write(std::span<const char>(buf.data(), r.n));
      out.written += static_cast<int64_t>(w.n);
      if (w.err) {
        out.err = w.err;
        return out;
      }
      if (w.n != r.n) {
        out.err = ErrShortWrite();
        return out;
      }
    }
    if (r.err) {
      if (!errors::Is(r.err, ErrEOF())) out.err = r.err;
      return out;
    }
  }
}

}  // namespace stream
