// The addresses of a stream's two ends, for streams that have them: a TCP
// connection, a hop transport, a gateway's in-memory stream. The host-key
// check looks the remote one up; the client over a transport compares the
// local one. Discovered with dynamic_cast on an ssh::Stream.
#pragma once

#include "netaddr/netaddr.h"

namespace local::sshclient {

class AddressedStream {
 public:
  virtual ~AddressedStream() = default;
  virtual netaddr::Addr LocalAddr() const = 0;
  virtual netaddr::Addr RemoteAddr() const = 0;
};

}  // namespace local::sshclient
