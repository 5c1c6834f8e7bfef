// An in-memory, full-duplex stream pair: a write returns once reads at the
// other end have taken all of it, or, where the second end's writes have a
// buffer, once all of it is in the buffer (a write waits only while the
// buffer is full). Closing either end ends both: reads see the end of the
// stream (after what is buffered), writes fail. Both ends report the
// same made-up address, as the SSH client over a transport expects of an
// in-memory stream.
// Each end has one reader at a time (the SSH transport's reading thread, the
// connector's pump): a write wakes one waiting reader, not all of them.
// Writers of one end take turns.
#pragma once

#include <cstddef>
#include <memory>
#include <span>
#include <utility>

#include "local/sshclient/addressed_stream.h"
#include "ssh/stream.h"

namespace local::gwclient {

class PipeEnd : public ssh::Stream, public sshclient::AddressedStream {
 public:
  // One write of the pieces' bytes, one piece after another: it returns
  // once reads at the other end have taken all of them (or, buffered, once
  // the buffer holds them), and a read there may take from several pieces
  // at once.
  virtual errors::Status WriteV(const ctx::Context& c, std::span<const ssh::ByteView> pieces) = 0;
};

// The two ends; with second_buffer above 0, the second end's writes go
// into a buffer of that many bytes.
std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> NewPipe(size_t second_buffer = 0);

}  // namespace local::gwclient
