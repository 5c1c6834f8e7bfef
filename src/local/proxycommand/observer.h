// Traffic observers of the SSH bridge: every request, reply, channel offer,
// answer and chunk of channel data that the bridge relays is reported to a
// RequestObserver, which turns it into one connection-log record and hands
// it to a consumer (a traffic log, logformat.h). Reports are synchronous:
// each waits until the consumer has taken its record, so the log is
// complete and in order; once the observer is closed every report fails
// with ErrClosedObserver. The null observer records nothing and never
// fails.
//
// Observers take reports from any number of threads at once.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string_view>
#include <thread>

#include "conc/chan.h"
#include "connection_log.pb.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/connection.h"
#include "stream/stream.h"

namespace local::proxycommand {

using LogRequest = ::connection_log::LogRequest;
using LogDirection = ::connection_log::Direction;
inline constexpr LogDirection kIncoming = ::connection_log::INCOMING;
inline constexpr LogDirection kOutgoing = ::connection_log::OUTGOING;

// "RequestObserver: attempted to observe with closed RequestObserver"
const errors::Error& ErrClosedObserver();

// Records the answer to a reported request: its success flag and data.
using ReplyObserver = std::function<errors::Status(bool ok, ssh::ByteView data)>;

// Records the answer to a reported channel offer.
class NewChannelReplyObserver {
 public:
  virtual ~NewChannelReplyObserver() = default;
  virtual errors::Status Accept(int64_t channel) = 0;
  virtual errors::Status Reject(uint32_t reason, std::string_view message) = 0;
};

// What reporting a request gives: the observer of its reply and the
// report's error. A failed report gives a reply observer that accepts
// anything.
struct ObservedRequest {
  ReplyObserver Reply;
  errors::Error Err;
};
struct ObservedChannel {
  std::shared_ptr<NewChannelReplyObserver> Reply;
  errors::Error Err;
};

class RequestObserver {
 public:
  virtual ~RequestObserver() = default;
  virtual ObservedRequest ChannelRequest(int64_t channel, const ssh::Request& request) = 0;
  // Closes the observer; later reports fail. Closing again does nothing.
  virtual void Close() = 0;
  // A context that ends when the observer is done: closed, its consumer
  // ended, or its parent context ended.
  virtual const ctx::Context& Done() const = 0;
  // The consumer's failure; nil while it runs or after a clean end.
  virtual errors::Error Err() const = 0;
  virtual ObservedRequest GlobalRequest(const ssh::Request& request) = 0;
  // Records a copy of data (the caller may reuse its buffer).
  virtual errors::Status Io(LogDirection direction, int64_t channel, ssh::ByteView data) = 0;
  virtual ObservedChannel NewChannel(std::string_view type, ssh::ByteView extra) = 0;
};

// Takes the records of an observer and writes them somewhere.
class RequestConsumer {
 public:
  virtual ~RequestConsumer() = default;
  // Takes records from logs until c ends (or a write fails).
  virtual errors::Status Consume(const ctx::Context& c, conc::Chan<LogRequest>& logs) = 0;
  // Called once before Consume.
  virtual errors::Status WriteHeader() = 0;
};

// An observer whose records go to consumer, which runs on a thread of the
// observer's own (joined when the observer is destroyed). The consumer's
// end, clean or failed, closes the observer. When no thread can be started
// for it the observer is closed from the start, with that refusal as its
// Err().
std::shared_ptr<RequestObserver> NewRequestObserver(const ctx::Context& parent,
                                                    std::unique_ptr<RequestConsumer> consumer);

// The process's one null observer.
std::shared_ptr<RequestObserver> NullRequestObserver();

// The record of an SSH request.
::connection_log::SSHRequest ToSSHLogRequest(const ssh::Request& request);

// A stream that records what passes through it: data read under INCOMING
// and data written under OUTGOING when reads_incoming is set, the reverse
// when not. A read that cannot be recorded returns 0 and the observer's
// error (its bytes are dropped); a write is recorded before it is written,
// and one that cannot be recorded writes nothing.
std::shared_ptr<stream::ReadWriteCloser> ChannelIoObserver(
    std::shared_ptr<RequestObserver> observer, std::shared_ptr<stream::ReadWriteCloser> s,
    int64_t channel, bool reads_incoming);

// A writer that records each write under direction before writing it.
std::shared_ptr<stream::Writer> ChannelIoWriteObserver(std::shared_ptr<RequestObserver> observer,
                                                       std::shared_ptr<stream::Writer> w,
                                                       int64_t channel, LogDirection direction);

}  // namespace local::proxycommand
