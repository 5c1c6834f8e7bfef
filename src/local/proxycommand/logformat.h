// The two traffic logs of the SSH bridge, each a RequestConsumer for an
// observer (observer.h): a readable text log, and a binary log
// ("GatewayLog", the version byte 0x02, then each connection-log record
// prefixed by its length as a varint). Each writes from its observer's
// consumer thread only.
#pragma once

#include <memory>
#include <string>

#include "local/proxycommand/observer.h"
#include "stream/stream.h"

namespace local::proxycommand {

inline constexpr std::string_view kBinaryLogMagic = "GatewayLog";
inline constexpr char kBinaryLogVersion = 0x02;
inline constexpr std::string_view kTextLogStart = "**Starting observer\n";
inline constexpr std::string_view kTextLogEnd = "**Observer closed\n";

// The text entry of one record; "" for a record of no variant we write.
std::string FormatLogRequest(const LogRequest& r);

// The varint length prefix of a message of n bytes (1 to 10 bytes).
std::string VarintPrefix(uint64_t n);

// Consumers on out, which they close when the observer ends normally (and
// leave open after a failed write).
std::unique_ptr<RequestConsumer> NewPrintingConsumer(std::shared_ptr<stream::WriteCloser> out);
std::unique_ptr<RequestConsumer> NewSerializingConsumer(std::shared_ptr<stream::WriteCloser> out);

// Observers that write the text or the binary log to out.
std::shared_ptr<RequestObserver> NewPrintingRequestObserver(
    const ctx::Context& c, std::shared_ptr<stream::WriteCloser> out);
std::shared_ptr<RequestObserver> NewSerializingRequestObserver(
    const ctx::Context& c, std::shared_ptr<stream::WriteCloser> out);

}  // namespace local::proxycommand
