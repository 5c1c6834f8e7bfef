// The recording reader: opens a recording (a file or standard input),
// checks its header, reads its length-framed blocks one by one, has each one
// proved by a verifier, and hands the frames of every proved block, in file
// order, to a consumer over an unbuffered queue. A recording is complete
// only when a block ending with the end-of-transmission frame is followed by
// the end of the input. Runs on the caller's thread.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>

#include "conc/chan.h"
#include "connection_log.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "gateway/gwd/verifier.h"
#include "sysfd/sysfd.h"

namespace gateway::gwd {

// A frame handed to the consumer; nobody changes it afterwards.
using FramePtr = std::shared_ptr<const cl::Frame>;
using FrameQueue = conc::Chan<FramePtr>;

// No block may claim more than this: the format sets no bound, and the
// length is read before the block, so a larger (or garbage) prefix is
// refused before anything is allocated. Gateways write blocks of a few KiB.
inline constexpr uint64_t kMaxBlockLength = 64ull << 20;

// A recording's bytes: an opened file, or the process's standard input.
class LogInput {
 public:
  // Owns fd unless it is standard input.
  LogInput(int fd, bool owned);
  ~LogInput();
  LogInput(const LogInput&) = delete;
  LogInput& operator=(const LogInput&) = delete;

  // Up to buf.size() bytes; 0 at the end of the input. Retries interrupted
  // reads; fails with the system's error.
  errors::Result<size_t> Read(std::span<char> buf);
  // Bytes left before the end of a regular file; nothing for pipes,
  // terminals and other streams whose end is not known in advance.
  std::optional<uint64_t> Remaining() const;
  // Closes an owned descriptor (standard input is left open). Idempotent.
  errors::Status Close();
  int fd() const { return fd_; }

 private:
  int fd_;
  bool owned_;
  bool closed_ = false;
};

struct OpenedLog {
  int version = 0;
  std::unique_ptr<LogInput> input;
};

// Opens path (or standard input with use_stdin) and checks its header; the
// input then stands just after it. Fails with "log file %s does not exist",
// "could not open log file: %w" (another failure to look the path up), the
// system's open failure, or checkHeader's failure.
errors::Result<OpenedLog> openLogReader(const std::string& path, bool use_stdin);

// Reads exactly five bytes, waiting for more until the input ends, and
// returns HeaderValid's verdict. "EOF" when the input is empty, "unexpected
// EOF" when it ends inside the header.
errors::Result<int> checkHeader(LogInput& input);

// A buffered reader over the input for the block loop.
class BlockReader {
 public:
  explicit BlockReader(LogInput& input);
  // One Block: its varint length, then exactly that many bytes, decoded.
  // Fails with "error reading block size: %w", "error reading block: %w"
  // (also for a length above kMaxBlockLength or beyond the end of a regular
  // file, before allocating it) or "error decoding block: %w".
  errors::Result<cl::Block> nextBlock();
  // One byte if the input has one more: nothing at its end.
  errors::Result<std::optional<char>> PeekEnd();

 private:
  errors::Status Fill();  // refills an empty buffer; ok with nothing read at the end
  errors::Result<uint64_t> ReadLength();
  errors::Status ReadFull(std::string& out, size_t n);

  LogInput& input_;
  std::string buf_;
  size_t pos_ = 0;
  size_t end_ = 0;
  bool eof_ = false;
};

// Sends every frame of frames, in order, each send waiting for the
// consumer; does nothing without a queue. Fails when the queue is closed or
// the context ends.
errors::Status sendFrames(const ctx::Context& c, FrameQueue* queue,
                          std::shared_ptr<const cl::Frames> frames);

// Proves and passes on every block of the input after its header. Without
// insecure, blocks are proved with keys from fetch (and the hash chain for
// version 2 and above); with it they are only decoded. Ends with success
// only at the confirmed end of a complete recording. Closes neither the
// input nor the queue.
errors::Status processHeaderlessSession(const ctx::Context& c, LogInput& input, FrameQueue* queue,
                                        bool insecure, int version, SigningKeyFetcher fetch);

}  // namespace gateway::gwd
