/*
 * Reads a log as a header followed by length-prefixed blocks, verifies each block and passes its
 * frames to a queue. openLogReader opens the input and consumes the header, after which
 * processHeaderlessSession pulls blocks through a BlockReader until an end-of-transmission frame.
 * LogInput wraps the descriptor without buffering, while BlockReader keeps its own buffer, so
 * header reading must be finished before the first block is read. A session succeeds only if its
 * last block ends the transmission and nothing follows it.
 */
#include "gateway/gwd/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "errors/syserr.h"
#include "signedblock/signedblock.h"
#include "stream/stream.h"

namespace gateway::gwd {
namespace {

// Reads from the input this much at a time; a block from a pipe grows by at
// most this much per read, so a length the input never supplies costs no
// more than what actually arrived.
constexpr size_t kReadChunk = 64 << 10;
// Each byte carries 7 bits: nine hold 63, so a 64-bit value needs a tenth.
constexpr int kMaxVarintBytes = 10;

errors::Error BlockError(const errors::Error& cause) {
  return errors::Errorf("error reading block: %w", cause);
}

}  // namespace

LogInput::LogInput(int fd, bool owned) : fd_(fd), owned_(owned) {}

LogInput::~LogInput() { (void)Close(); }

// Returns 0 at the end of input and may return less than asked for, so callers loop. A read
// interrupted by a signal is simply tried again.
errors::Result<size_t> LogInput::Read(std::span<char> buf) {
  for (;;) {
    ssize_t n = ::read(fd_, buf.data(), buf.size());
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return errors::Fail(errors::SyscallErrno("read", errno));
  }
}

// Counts from the descriptor's own position, so bytes already sitting in a BlockReader buffer are
// not included. Pipes and other inputs that are not regular files give no value, and a position
// past the end gives 0.
std::optional<uint64_t> LogInput::Remaining() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t at = ::lseek(fd_, 0, SEEK_CUR);
  if (at < 0) return std::nullopt;
  return st.st_size > at ? static_cast<uint64_t>(st.st_size - at) : 0;
}

// Does nothing for a descriptor it does not own, such as standard input. closed_ is set before the
// call so that the destructor cannot close the same number twice, even after a failure.
errors::Status LogInput::Close() {
  if (closed_ || !owned_) return {};
  closed_ = true;
  if (::close(fd_) != 0 && errno != EINTR)
    return errors::Fail(errors::SyscallErrno("close", errno));
  return {};
}

errors::Result<OpenedLog> openLogReader(const std::string& path, bool use_stdin) {
  OpenedLog out;
  if (use_stdin) {
    out.input = std::make_unique<LogInput>(STDIN_FILENO, false);
  } else {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) {
      // Saved at once, since building the message could change errno.
      const int code = errno;
      if (code == ENOENT) return errors::Fail(errors::Errorf("log file %s does not exist", path));
      return errors::Fail(
          errors::Errorf("could not open log file: %w", errors::PathErrno("stat", path, code)));
    }
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return errors::Fail(errors::PathErrno("open", path, errno));
    // Owned from here on, so a failing header check closes the file on return.
    out.input = std::make_unique<LogInput>(fd, true);
  }
  auto version = checkHeader(*out.input);
  if (!version) return errors::Fail(version.error());
  out.version = *version;
  return out;
}

// Reads exactly the header's bytes and no more, which leaves the descriptor at the first block.
// Input with no bytes gives EOF; a partial header gives an unexpected EOF.
errors::Result<int> checkHeader(LogInput& input) {
  char header[signedblock::kHeaderLength];
  size_t got = 0;
  while (got < sizeof header) {
    auto n = input.Read(std::span<char>(header + got, sizeof header - got));
    if (!n) return errors::Fail(n.error());
    if (*n == 0) {
      return errors::Fail(got == 0 ? stream::ErrEOF() : stream::ErrUnexpectedEOF());
    }
    got += *n;
  }
  return signedblock::HeaderValid(std::string_view(header, sizeof header));
}

BlockReader::BlockReader(LogInput& input) : input_(input), buf_(kReadChunk, '\0') {}

// Reads only when the buffer is used up, so bytes not yet consumed are never overwritten. After a
// successful call, pos_ == end_ means the input has ended, and eof_ keeps later calls from reading
// again.
errors::Status BlockReader::Fill() {
  if (pos_ < end_ || eof_) return {};
  pos_ = end_ = 0;
  auto n = input_.Read(std::span<char>(buf_.data(), buf_.size()));
  if (!n) return errors::Fail(n.error());
  if (*n == 0) eof_ = true;
  end_ = *n;
  return {};
}

// Decodes a varint, lowest 7 bits first, where a set high bit means more bytes follow: 0xAC 0x02
// gives 44 + (2 << 7) = 300. Input ending before the first byte is a plain EOF, and ending later
// an unexpected one.
errors::Result<uint64_t> BlockReader::ReadLength() {
  uint64_t v = 0;
  for (int i = 0; i < kMaxVarintBytes; ++i) {
    if (auto st = Fill(); !st) return errors::Fail(st.error());
    if (pos_ == end_) return errors::Fail(i == 0 ? stream::ErrEOF() : stream::ErrUnexpectedEOF());
    const auto b = static_cast<unsigned char>(buf_[pos_++]);
    // The tenth byte may only hold the 64th bit.
    if (i == kMaxVarintBytes - 1 && b > 1) break;
    v |= uint64_t{b & 0x7fu} << (7 * i);
    if (b < 0x80) return v;
  }
  return errors::Fail(errors::New("binary: varint overflows a 64-bit integer"));
}

// Gathers n bytes across as many refills as needed. EOF is returned only if not one byte arrived;
// on failure out may hold a partial block.
errors::Status BlockReader::ReadFull(std::string& out, size_t n) {
  out.clear();
  while (out.size() < n) {
    if (auto st = Fill(); !st) return st;
    if (pos_ == end_) {
      return errors::Fail(out.empty() ? stream::ErrEOF() : stream::ErrUnexpectedEOF());
    }
    const size_t take = std::min(n - out.size(), end_ - pos_);
    out.append(buf_, pos_, take);
    pos_ += take;
  }
  return {};
}

errors::Result<cl::Block> BlockReader::nextBlock() {
  auto length = ReadLength();
  if (!length) return errors::Fail(errors::Errorf("error reading block size: %w", length.error()));
  const uint64_t n = *length;
  // Checked before anything is reserved, because the length comes straight from the input.
  if (n > kMaxBlockLength) {
    return errors::Fail(BlockError(
        errors::Errorf("block length %d is above the limit of %d bytes", n, kMaxBlockLength)));
  }
  if (auto rest = input_.Remaining()) {
    // The file position is ahead of the reader by whatever is still buffered. With 100 bytes left
    // in the file and 20 in the buffer, a length of 120 passes and 121 fails before any of the
    // block is read.
    const uint64_t available = *rest + (end_ - pos_);
    if (n > available) {
      return errors::Fail(
          BlockError(available == 0 ? stream::ErrEOF() : stream::ErrUnexpectedEOF()));
    }
  }
  std::string bytes;
  // From a regular file the whole length is known to be there; from a pipe
  // the buffer grows only as bytes arrive.
  if (input_.Remaining()) bytes.reserve(n);
  if (auto st = ReadFull(bytes, n); !st) return errors::Fail(BlockError(st.error()));
  cl::Block block;
  if (!block.ParseFromString(bytes)) {
    return errors::Fail(errors::Errorf(
        "error decoding block: %w", errors::New("proto: cannot parse invalid wire-format data")));
  }
  return block;
}

// Shows the next byte without consuming it; an empty optional means the input has ended, as
// opposed to a read error.
errors::Result<std::optional<char>> BlockReader::PeekEnd() {
  if (auto st = Fill(); !st) return errors::Fail(st.error());
  if (pos_ == end_) return std::optional<char>();
  return std::optional<char>(buf_[pos_]);
}

errors::Status sendFrames(const ctx::Context& c, FrameQueue* queue,
                          std::shared_ptr<const cl::Frames> frames) {
  // With no queue the frames are dropped, so a session can be verified without delivering
  // anything.
  if (queue == nullptr) return {};
  for (const cl::Frame& f : frames->frames()) {
    // Each frame shares ownership of the block it came from.
    if (auto st = queue->Send(c, FramePtr(frames, &f)); !st) return st;
  }
  return {};
}

// Expects input to stand just after the header. Input that stops without an end-of-transmission
// block fails in nextBlock, so a truncated log is never reported as complete.
errors::Status processHeaderlessSession(const ctx::Context& c, LogInput& input, FrameQueue* queue,
                                        bool insecure, int version, SigningKeyFetcher fetch) {
  std::unique_ptr<Verifier> verifier;
  if (insecure) {
    verifier = std::make_unique<InsecureEd25519Verifier>();
  } else {
    verifier = NewEd25519Verifier(std::move(fetch), version > 1);
  }
  BlockReader reader(input);
  for (;;) {
    auto block = reader.nextBlock();
    if (!block) return errors::Fail(block.error());
    // Frames are taken only from what Verify returns, so nothing from a block is sent before its
    // check has passed.
    auto decoded = verifier->Verify(c, block->data());
    if (!decoded) return errors::Fail(decoded.error());
    if (decoded->frames_size() == 0) {
      return errors::Fail(errors::New("malformatted data frames: found empty data frames"));
    }
    auto frames = std::make_shared<const cl::Frames>(std::move(*decoded));
    // The kind of the last frame decides how the whole block is handled. The empty case has to be
    // refused above, or this index would be -1.
    const cl::Frame& last = frames->frames(frames->frames_size() - 1);
    switch (last.payload_case()) {
      case cl::Frame::kLogRequest:
      case cl::Frame::kConnectionMetadata:
        if (auto st = sendFrames(c, queue, frames); !st) return st;
        break;
      case cl::Frame::kEndOfTransmission: {
        // Looked at before sending, so when extra data follows, the final block is not delivered,
        // although earlier blocks already were.
        auto more = reader.PeekEnd();
        if (!more) {
          return errors::Fail(
              errors::Errorf("unexpected failure verifying end of transmission: %w", more.error()));
        }
        if (more->has_value()) {
          return errors::Fail(errors::New(
              "unexpected data found following end of transmission block, someone may have "
              "appended data at the end of this log"));
        }
        return sendFrames(c, queue, frames);
      }
      default:
        return errors::Fail(errors::New("unknown data frame type: %!s(<nil>)"));
    }
  }
}

}  // namespace gateway::gwd
