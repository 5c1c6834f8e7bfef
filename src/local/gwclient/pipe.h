// An in-memory, full-duplex stream pair without buffering: a write returns
// once reads at the other end have taken all of it. Closing either end ends
// both: reads see the end of the stream, writes fail. Both ends report the
// same made-up address, as the SSH client over a transport expects of an
// in-memory stream.
// Each end has one reader at a time (the SSH transport's reading thread, the
// connector's pump): a write wakes one waiting reader, not all of them.
// Writers of one end take turns.
#pragma once

#include <memory>
#include <span>
#include <utility>

#include "local/sshclient/addressed_stream.h"
#include "ssh/stream.h"

namespace local::gwclient {

class PipeEnd : public ssh::Stream, public sshclient::AddressedStream {
 public:
  // One write of the pieces' bytes, one piece after another: it returns
  // once reads at the other end have taken all of them, and a read there
  // may take from several pieces at once.
  virtual errors::Status WriteV(const ctx::Context& c, std::span<const ssh::ByteView> pieces) = 0;
};

std::pair<std::shared_ptr<PipeEnd>, std::shared_ptr<PipeEnd>> NewPipe();

}  // namespace local::gwclient
