// An SSH channel as a plain byte stream for the copier: reads end with
// stream::ErrEOF at the peer's EOF, CloseWrite sends EOF, and a channel or
// connection that has closed reads as stream::ErrClosed. Close sends the
// channel's CLOSE once and wakes blocked calls; safe from any thread.
#pragma once

#include <memory>

#include "ssh/connection.h"
#include "stream/stream.h"

namespace local::portforward {

std::shared_ptr<stream::ReadWriteCloser> NewChannelConn(std::shared_ptr<ssh::Channel> ch);

}  // namespace local::portforward
