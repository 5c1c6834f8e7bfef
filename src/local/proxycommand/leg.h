// A leg of a relayed channel as the bridge's relays use it: the channel's
// data and standard error, EOF (CloseWrite) and close, the requests sent on
// it and the requests that arrive on it. NewSSHLeg makes one of a channel of
// the SSH library; tests use in-memory legs.
//
// One thread may read, one write, one take requests and one send requests
// at once; Close from any thread wakes them all.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/connection.h"
#include "ssh/stream.h"
#include "stream/stream.h"

namespace local::proxycommand {

// The leg is closed and no request is left to take.
const errors::Error& ErrRequestsClosed();  // "proxycommand: channel requests closed"

class Leg : public stream::ReadWriteCloser, public stream::WriteHalfCloser {
 public:
  // Read gives ErrEOF at the peer's EOF or close; Close sends the channel
  // close (once) and makes blocked calls fail with stream::ErrClosed.
  // Extended data (standard error) in the same way.
  virtual stream::IOResult ReadExtended(std::span<char> buf) = 0;
  virtual stream::IOResult WriteExtended(std::span<const char> buf) = 0;
  // Data and standard error together, in the order they came: whole
  // packets up to max_bytes (at least one), empty at the peer's EOF or
  // close. Fails as Read does. A relay hands them to WriteChunks of the
  // other leg, which sends each where it lies (and may change its bytes).
  virtual errors::Result<std::vector<ssh::Chunk>> ReadChunks(size_t max_bytes) = 0;
  virtual errors::Status WriteChunks(std::span<ssh::Chunk> chunks) = 0;
  // Sends a request; with want_reply waits for the answer and returns it.
  virtual errors::Result<bool> SendRequest(std::string_view type, bool want_reply,
                                           ssh::ByteView payload) = 0;
  // Sends a request without waiting for the answer, which the result gives.
  // This form waits in SendRequest and gives the answer known.
  virtual errors::Result<ssh::PendingReply> StartRequest(std::string_view type, bool want_reply,
                                                         ssh::ByteView payload);
  // The next request from the peer. Fails with ErrRequestsClosed once the
  // leg is closed and none is left, or with c's error.
  virtual errors::Result<ssh::Request> NextRequest(const ctx::Context& c) = 0;
  // A request that is waiting already; nullopt when none is (or the leg is
  // closed).
  virtual std::optional<ssh::Request> TryNextRequest() = 0;
  // Answers the oldest request that wants a reply and has none yet.
  virtual errors::Status Reply(bool ok) = 0;
  // The answers owed to the peer's requests, given in order (a relay gives
  // every answer of the leg through them, each give calling Reply): their
  // waits end when the leg is closed. The queue must be closed before what
  // its gives use goes.
  virtual ssh::ReplyQueue& Answers() = 0;

  // What came on this leg goes on to the other leg of its relay in the
  // order it came, however the relay's tasks run. The reads give data only
  // once every request that came before it has gone on (Passed), and the
  // end only once every request before the end has; each read counts what
  // the read of its kind before it gave as gone on, since a relay reads
  // again only once it has written what it read. A request goes on once
  // AwaitTurn has returned: once the data before it has gone on, and, for
  // one that came after the EOF, the EOF too (PassedEOF, which the relay
  // calls once its copy of this leg's data has ended and the EOF is out).
  // Passed(r) counts r and every request before it: one the relay drops
  // still has to be passed, by the next one or on its own, in its turn.
  // Requests and data without a place (Index 0) wait for nothing; the
  // waits end when the leg is closed.
  //
  // The one exception to that order is the EOF's: once a read has given
  // the end, the requests that came after the EOF may go on ahead of it,
  // and a relay about to pass the EOF first calls AwaitAheadOfEOF, which
  // waits until every request that has come on this leg so far has gone
  // on, however long their hand-off takes: a peer that closes the channel
  // once it has the EOF still has them (an exit status right behind the
  // EOF, for one). Only the wait for a request that has not come yet is
  // the relay's to bound. From that call on, requests wait for no data
  // either: the relay's copy of this leg has ended.
  virtual errors::Status AwaitTurn(const ssh::Request&) { return {}; }
  virtual void Passed(const ssh::Request&) {}
  virtual void AwaitAheadOfEOF() {}
  virtual void PassedEOF() {}
};

// Has r passed in its turn by from's queue, behind the requests pushed
// before it: for a request the relay answers itself or drops.
void PassInTurn(Leg& from, const ssh::Request& r);
// r's place alone, without its type or payload, for what waits its turn.
ssh::Request PlaceOf(const ssh::Request& r);
// The place after every request.
ssh::Request PlaceAfterAll();

// The longest a relay about to close a leg waits for the answers still owed
// to that leg's peer (Answers().WaitIdle): a peer that answers and closes at
// once must not lose its answers to our close, and one that never answers
// holds nothing up for long.
inline constexpr std::chrono::seconds kOwedAnswersWait{2};

// Closes dst once src has ended (its peer closed it, or did not answer our
// close in time): the answers owed to dst's peer go out first, bounded by
// kOwedAnswersWait (a peer that answers and closes at once must not lose
// its answers to our close), and so do the requests taken from src. The
// close answers dst's peer's CLOSE, or asks for it: each relay form closes
// a leg only once the other side has ended, so that what that side still
// sends reaches the peer first.
void CloseInTurn(Leg& src, Leg& dst);

// Tells the peer that opened a session, on its standard error, why the
// session cannot be relayed, before the relay closes it: its ssh then ends
// with a line that says so rather than with nothing.
void SayUnrelayed(Leg& asked, const errors::Error& why);

// A leg over a channel of the SSH library.
std::shared_ptr<Leg> NewSSHLeg(std::shared_ptr<ssh::Channel> channel);

// The leg's standard error as a reader or a writer.
std::shared_ptr<stream::Reader> ExtendedReader(std::shared_ptr<Leg> leg);
std::shared_ptr<stream::Writer> ExtendedWriter(std::shared_ptr<Leg> leg);

// An SSH-library stream over s (for the agent protocol server). The
// context of each call is not watched: Close ends blocked calls.
std::shared_ptr<ssh::Stream> SSHStreamOf(std::shared_ptr<stream::ReadWriteCloser> s);

}  // namespace local::proxycommand
