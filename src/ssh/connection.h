// The connection protocol (RFC 4254) over an authenticated Transport, the
// same for both sides and faithful to the wire: channels of any type with
// their extra data, channel and global requests of any type by name with
// their payload and want-reply flag, open failures with their reason and
// message, flow control with windows, EOF and close. What a request or a
// channel type means is the caller's business (connection_msgs.h builds and
// parses the payloads of the common ones).
//
// Threads: one thread calls Run, which reads and dispatches every packet
// until the transport ends; it waits for the callers only while they leave
// 256 of the peer's requests unread (see below), and never for a key
// exchange of ours: its own packets, and the callers' answers to requests,
// are held by the transport while one is under way. Every other member may
// be called from any thread while it runs: each channel is meant to be read
// by one task and written by one task, besides the tasks that open
// channels, accept them and handle requests; each channel wakes only its
// own waiters. Data waits in a channel until it is read, in the packets it
// came in (small ones joined to the one before): what a peer sends beyond
// our window is dropped, and the window we give back counts what the held
// data costs in memory, not only its bytes. Extended data is standard
// error; other types are dropped as they come. What a peer should not have
// sent but that parses (data after its EOF, data beyond the window, an
// answer to no request of ours) costs only that message, with a debug
// line; a message that does not parse, or that no reading of the protocol
// can place, ends the connection. A relay
// moves those packets to another channel whole (ReadChunk, WriteChunks),
// rewriting only their header. Channel requests are refused unless the
// channel's owner said, when it opened or accepted the channel, that it
// reads them (ChannelRequests::kRead); then they wait for it, and while 256
// of a channel's or of the connection's wait unread, or those of all
// channels hold kMaxPendingRequestBytes together, Run reads nothing more
// from the peer until an owner takes one, so that answers go out in the
// order the requests came, none is dropped, and what they hold is bounded
// however many channels the peer floods. An owner that reads requests
// therefore reads them on a task of their own, and never waits between
// taking one and taking the next on anything a peer must send (data, a
// window, a reply: here or on another connection): that wait would last for
// ever once the peers sent that many, each side's answers stuck behind its
// unread requests. A relay sends each request on as it comes
// (StartRequest, StartGlobalRequest) and gives the answer back once it
// comes, in order, through a ReplyQueue.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "ctx/ctx.h"
#include "errors/errors.h"
#include "ssh/transport.h"
#include "ssh/wire.h"

namespace ssh {

enum ConnectionMsg : uint8_t {
  kMsgGlobalRequest = 80,
  kMsgRequestSuccess = 81,
  kMsgRequestFailure = 82,
  kMsgChannelOpen = 90,
  kMsgChannelOpenConfirmation = 91,
  kMsgChannelOpenFailure = 92,
  kMsgChannelWindowAdjust = 93,
  kMsgChannelData = 94,
  kMsgChannelExtendedData = 95,
  kMsgChannelEOF = 96,
  kMsgChannelClose = 97,
  kMsgChannelRequest = 98,
  kMsgChannelSuccess = 99,
  kMsgChannelFailure = 100,
};

// Reason codes of a refused channel open.
enum OpenFailureReason : uint32_t {
  kOpenAdministrativelyProhibited = 1,
  kOpenConnectFailed = 2,
  kOpenUnknownChannelType = 3,
  kOpenResourceShortage = 4,
};
// A reason as ssh prints it: "connect failed", "unknown reason 9".
std::string OpenFailureText(uint32_t reason);

// The data type code of standard error in extended data.
inline constexpr uint32_t kExtendedDataStderr = 1;

// Our receive window per channel, and the largest data packet we take.
inline constexpr uint32_t kDefaultWindowSize = 2 * 1024 * 1024;
inline constexpr uint32_t kDefaultMaxPacket = 32 * 1024;
// Channels open at once; incoming opens waiting for the caller (past these,
// the peer's opens are refused); the peer's requests waiting for the
// caller, per channel and for the connection (at this many, Run waits for
// the caller before it reads on), and what they may hold in memory
// together, on all channels and for the connection (each its type, its
// payload and kPendingRequestCost; at this much, Run waits likewise).
inline constexpr size_t kMaxChannels = 4096;
inline constexpr size_t kMaxPendingOpens = 64;
inline constexpr size_t kMaxPendingRequests = 256;
inline constexpr size_t kMaxPendingRequestBytes = 1 << 20;
inline constexpr size_t kPendingRequestCost = 128;

// The peer refused to open a channel. Found with errors::As; its error wraps
// ErrOpenFailed.
struct OpenError {
  uint32_t Reason = 0;
  std::string Message;
  std::string Error() const;
};
const errors::Error& ErrOpenFailed();  // "ssh: channel open failed"
// The channel is closed (by us, or by the peer) for what was asked.
const errors::Error& ErrChannelClosed();  // "ssh: channel closed"
// The connection ended (Run returned); wraps the error that ended it when
// there was one.
const errors::Error& ErrConnectionClosed();  // "ssh: connection closed"

// A request from the peer, for a channel or the whole connection.
struct Request {
  std::string Type;
  bool WantReply = false;
  Bytes Payload;
  // Where it came among what the peer sent, for an owner that relays it and
  // keeps that order: its number among the channel's requests (or the
  // connection's global ones), from 1; the global requests that came before
  // it (a channel request); the bytes of data and of standard error the
  // channel had received before it; whether the channel's EOF came first.
  uint64_t Index = 0;
  uint64_t GlobalsBefore = 0;
  uint64_t DataBefore = 0, ExtendedBefore = 0;
  bool AfterEOF = false;
};

// The answer to a global request of ours.
struct GlobalReply {
  bool OK = false;
  Bytes Payload;
};

namespace detail {
struct ConnCore;
struct ChannelState;
struct Pending;
}  // namespace detail

// The answer to a request of ours, had later: from StartGlobalRequest or
// Channel::StartRequest, or made of an answer known at once. Copies share
// the one answer. Replies are matched to requests by their order, so one
// nobody waits for any more still takes its own place when it comes.
class PendingReply {
 public:
  // An answer known already (a request sent without want-reply counts as
  // not granted).
  explicit PendingReply(GlobalReply answer = {});
  // Whether the answer is known without waiting.
  bool Known() const;
  // Waits for the answer. Fails with ErrChannelClosed when the channel of a
  // channel request closes first, with the context's error, or with
  // ErrConnectionClosed.
  errors::Result<GlobalReply> Wait(const ctx::Context& c) const;

 private:
  friend class Connection;
  friend class Channel;
  PendingReply(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::ChannelState> st,
               std::shared_ptr<detail::Pending> p);
  std::shared_ptr<detail::ConnCore> core_;
  std::shared_ptr<detail::ChannelState> st_;  // null for a global request
  std::shared_ptr<detail::Pending> p_;
};

// What the ReplyQueues relaying one peer's requests hold together, in
// memory: every connection has one, which each queue of requests from its
// peer charges, on every channel and for the global requests alike, so
// that what a peer can make a relay hold has one bound however many
// channels it floods. Only that peer is held back when it is spent: the
// requests of the other peer, relayed the other way, are charged to the
// other connection's budget and never wait on this one.
class ReplyBudget {
 public:
  // The most the queues of one connection hold before they wait (some
  // 16,000 entries).
  static constexpr size_t kMaxHeldBytes = 4 << 20;
  explicit ReplyBudget(size_t max_bytes = kMaxHeldBytes) : max_(max_bytes) {}
  ReplyBudget(const ReplyBudget&) = delete;
  ReplyBudget& operator=(const ReplyBudget&) = delete;

  // Takes bytes, waiting while they do not fit beside what is held (one
  // cost past the whole bound waits until nothing is held), or until c
  // ends: then it takes them at once, for what is left goes at once.
  void Take(const ctx::Context& c, size_t bytes);
  // Gives back bytes taken.
  void Return(size_t bytes);
  size_t Held() const;

 private:
  const size_t max_;
  mutable std::mutex mu_;
  std::condition_variable cv_;
  size_t held_ = 0;
};

// The requests an owner relays from a peer and the answers it owes that
// peer (of one channel, or the connection's global ones): what a relay goes
// through, so that it never waits on a peer between taking one request and
// the next. Push never waits below a bound: each send runs on the queue's
// sender, in the order pushed, and each give on its answerer, in the same
// order, once the answer its send returned is known. A send that waits on a
// peer that does not read thus holds up neither the taking of requests nor
// the answers already come back; a give that waits for an answer holds up
// no send. give sends the answer (ReplyGlobal, Channel::Reply); an answer
// the owner knows at once goes in behind those still owed, as a
// PendingReply made of it: an owner that pushes answers here gives none
// beside them. The threads run only while there is work.
//
// What the queue holds, requests not sent yet and answers still owed
// alike, is bounded by its cost in memory (kEntryCost each, and the bytes
// of a request), which it charges to the budget of the connection whose
// peer sent the requests (its ReplyBudget): while that budget is spent,
// Push waits. The owner, which pushes from the task that takes the peer's
// requests, then takes no more, and the connection soon reads nothing more
// from that peer: the peer that floods, or does not read its answers, is
// held back as the network would hold it, whichever of the two peers
// stalls, however many of its channels (and its global requests) it floods
// at once.
class ReplyQueue {
 public:
  // The role its threads start under (conc::ThreadRole).
  static constexpr char kThreadRole[] = "reply queue";
  using Send = std::function<errors::Result<PendingReply>()>;
  using Give = std::function<void(const errors::Result<GlobalReply>&)>;
  // What an entry costs besides a request's bytes: the entry, its two
  // callables and what they hold, the answer it waits for, the allocator's
  // headers.
  static constexpr size_t kEntryCost = 256;
  // The queue of requests from the peer of the connection whose budget
  // this is (Connection::Budget, Channel::Budget). The waits end with c:
  // what is left is given at once, with c's error.
  ReplyQueue(ctx::Context c, std::shared_ptr<ReplyBudget> budget);
  // Closes.
  ~ReplyQueue();
  ReplyQueue(const ReplyQueue&) = delete;
  ReplyQueue& operator=(const ReplyQueue&) = delete;

  // Runs send in its turn, then give (when set) with its answer (its
  // error, when send failed). bytes is what the request holds, for the
  // bound. Waits while the budget has no room for it (until c ends); never
  // called from a send or a give.
  void Push(Send send, Give give, size_t bytes = 0);
  // give in its turn, with pending's answer.
  void Push(PendingReply pending, Give give);
  // Waits until every send pushed so far has run (bounded by c): what goes
  // out after it (an EOF, a close) then follows the requests.
  void WaitSent();
  // Waits until every send and give pushed so far has run, or until
  // deadline; true when they have. An owner about to close what the gives
  // answer on lets the answers already come go out first.
  bool WaitIdle(std::chrono::steady_clock::time_point deadline);
  // Waits until every send and give pushed has run (as long as the pending
  // replies take, bounded by c), and ends the threads; a later Push starts
  // others.
  void Close();

 private:
  struct Unsent {
    Send send;
    Give give;
    size_t bytes = 0;
  };
  struct Owed {
    errors::Result<PendingReply> pending;
    Give give;
  };
  void SendAll();
  void GiveAll();
  // Starts the thread of *running into t unless it runs, and hands one
  // that ended to old (to be joined outside the lock). False when no
  // thread could be started: running is set all the same, and the caller
  // runs work itself (unlocked).
  bool Start(bool& running, std::thread& t, std::thread& old, void (ReplyQueue::*work)());

  const ctx::Context c_;
  const std::shared_ptr<ReplyBudget> budget_;  // charged with what unsent_ and owed_ cost
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Unsent> unsent_;
  std::deque<Owed> owed_;
  bool sending_ = false;  // a send runs
  bool giving_ = false;   // a give runs
  bool sender_running_ = false;
  bool answerer_running_ = false;
  std::thread sender_, answerer_;
};

// The data of one received packet, as ReadChunk takes it from a channel:
// Packet holds the whole message and the data starts at Offset, so that
// WriteChunks can send it on with a new header in front and no copy.
struct Chunk {
  // Extended data of type Code, or standard data.
  bool Extended = false;
  uint32_t Code = 0;
  Bytes Packet;
  size_t Offset = 0;
  // The channel's requests that came before this data (see Request::Index).
  uint64_t RequestsBefore = 0;

  ByteView Data() const { return ByteView(Packet).subspan(Offset); }
  size_t Size() const { return Packet.size() - Offset; }
};

// Whether the owner of a channel reads the peer's requests on it. A channel
// opened or accepted with kRefuse (the default) never queues them: the
// connection answers each that wants a reply with failure at once, as it
// answers those it does not know (a peer's keep-alive on the channel is
// answered so), and drops the others. An owner that says kRead calls
// NextRequest until the channel closes: while 256 wait unread, the
// connection reads nothing more from the peer.
enum class ChannelRequests { kRefuse, kRead };

// Who answers the peer's CLOSE of a channel. With kAtOnce (the default) the
// connection answers it as it comes. A relay says kByOwner: the peer's CLOSE
// ends what the peer sends (reads give the end, NextRequest fails once none
// is left, writes of data fail), and the channel stays open for our sending
// until the owner's Close answers it, once the other side of the relay has
// ended: until then the owner may still send requests and its EOF, since a
// party may send until it has sent its own CLOSE (an exit status that
// follows the EOF, for one), and the peer takes them. On a channel we
// opened, nothing but answers and the CLOSE goes out once the peer has
// closed it (Channel::StartRequest), so there the CLOSE is answered as soon
// as no answer is owed to the peer, whichever the option, as OpenSSH's
// client answers a server's.
enum class PeerClose { kAtOnce, kByOwner };

// After our CLOSE the peer's requests still reach an owner that reads them,
// until the peer's answering CLOSE or for this long at most: a peer may send
// until it has sent its CLOSE, and one that never answers holds the owner
// no longer. Past it NextRequest fails as at the peer's CLOSE.
inline constexpr std::chrono::seconds kCloseAnswerWait{5};

class Channel {
 public:
  ~Channel();
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  const std::string& Type() const;
  // The type-specific data of the open (for a channel we opened: what we
  // sent), and what the peer added to its confirmation.
  const Bytes& ExtraData() const;
  const Bytes& ConfirmationData() const;
  uint32_t LocalID() const;

  // Reads data (standard error, for ReadExtended). Returns 0 at the peer's
  // EOF or close. Fails with the context's error or
  // ErrConnectionClosed. On a channel whose requests the owner reads, one
  // read never gives data from both sides of a request; requests_before,
  // when given, gets the number of requests that came before what it gave.
  errors::Result<size_t> Read(const ctx::Context& c, std::span<uint8_t> buf,
                              uint64_t* requests_before = nullptr);
  errors::Result<size_t> ReadExtended(const ctx::Context& c, std::span<uint8_t> buf,
                                      uint64_t* requests_before = nullptr);
  // Sends all of data, waiting for the peer's window. Fails with
  // ErrChannelClosed after CloseWrite or Close or the peer's close, the
  // context's error, or the connection's.
  errors::Status Write(const ctx::Context& c, ByteView data);
  errors::Status WriteExtended(const ctx::Context& c, uint32_t code, ByteView data);

  // The oldest data not read yet, standard or extended, in the order it
  // came, up to max_bytes in whole packets (at least one packet), never
  // from both sides of a request; empty at the peer's EOF or close once
  // both kinds are drained. Fails as Read.
  errors::Result<std::vector<Chunk>> ReadChunks(const ctx::Context& c, size_t max_bytes);
  // Sends the chunks' data in order (extended data with its code), waiting
  // for the peer's window; chunks that fit go out as they are, in one write
  // where several are ready. The chunks' bytes are reused. Fails as Write.
  errors::Status WriteChunks(const ctx::Context& c, std::span<Chunk> chunks);
  // Sends EOF. Not an error when already sent; fails with ErrChannelClosed
  // after our close. On a channel we opened, sends nothing once the peer
  // has closed it, and is no error (see StartRequest).
  errors::Status CloseWrite(const ctx::Context& c);
  // Sends CLOSE (once): the answer to the peer's, on a channel whose owner
  // answers it (PeerClose::kByOwner). Reads still drain data that came
  // before the close; the peer's requests still come, for a while (see
  // kCloseAnswerWait). Not an error when the channel is closed already.
  // The CLOSE goes out even when c ends first, or while it waits for the
  // transport: the channel is closed on our side from this call on, and
  // could never end without it.
  errors::Status Close(const ctx::Context& c);
  // Waits until both sides have sent CLOSE.
  errors::Status WaitClosed(const ctx::Context& c);
  // A child of parent that also ends once the peer's CLOSE of this channel
  // has come or the connection has ended (at once when either has): for
  // work done for the peer elsewhere that nobody waits for once the peer
  // has gone, such as a relay's open of its other side (see OpenChannel).
  // Its EOF does not end it. The cancel function ends the child, and the
  // channel keeps nothing of it: call it once the work is done.
  std::pair<ctx::Context, ctx::CancelFunc> UntilPeerCloses(const ctx::Context& parent);
  // The requests that came before the peer's EOF (or its close, when no
  // EOF came): once a read has given the end, what a relay passes on
  // before it passes the EOF.
  uint64_t RequestsBeforeEnd() const;
  // The peer's requests queued for the owner so far (the Index of the
  // latest).
  uint64_t RequestsReceived() const;

  // Sends a request; with want_reply, waits for the peer's answer and
  // returns whether it succeeded (false without want_reply). Fails with
  // ErrChannelClosed when the channel closes first.
  errors::Result<bool> SendRequest(const ctx::Context& c, std::string_view type, bool want_reply,
                                   ByteView payload = {});
  // Sends a request without waiting for the answer, which the result gives
  // (known at once without want_reply). Fails with ErrChannelClosed after
  // our close, or as the send failed. After the peer's close an answer it
  // wants fails with ErrChannelClosed, and the request is sent on a channel
  // the peer opened, until our close (its exit status, after the opener's
  // CLOSE), but never on one we opened, where it is no error: a client
  // sends the server that has ended its channel nothing but its CLOSE.
  errors::Result<PendingReply> StartRequest(const ctx::Context& c, std::string_view type,
                                            bool want_reply, ByteView payload = {});
  // The next request from the peer, on a channel opened or accepted with
  // ChannelRequests::kRead (on any other it fails at once). Requests that
  // want a reply must be answered with Reply, in the order they came; Reply
  // never waits for a key exchange of ours. Fails with ErrChannelClosed once
  // the peer has closed the channel (or kCloseAnswerWait has passed since
  // our close) and no request is left. Reply after our close sends nothing.
  errors::Result<Request> NextRequest(const ctx::Context& c);
  errors::Status Reply(const ctx::Context& c, bool ok);

  // What the data not read yet takes in memory: its bytes, the room
  // allocated around them and a cost per piece it is kept in. At most the
  // window we advertise plus a few tens of KiB, whatever the packets: the
  // window we give back counts this, not only the bytes.
  size_t BufferedBytes() const;

  // The budget of the connection's ReplyQueues (Connection::Budget): a
  // relay's queue of this channel's requests charges it.
  std::shared_ptr<ReplyBudget> Budget() const;

 private:
  friend class Connection;
  friend class NewChannel;
  Channel(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::ChannelState> st);
  errors::Result<size_t> ReadFrom(const ctx::Context& c, bool extended, std::span<uint8_t> buf,
                                  uint64_t* requests_before);
  errors::Status Send(const ctx::Context& c, bool extended, uint32_t code, ByteView data);

  std::shared_ptr<detail::ConnCore> core_;
  std::shared_ptr<detail::ChannelState> st_;
};

// A channel the peer asks to open: accept or reject it (once). Dropped
// unanswered, it is rejected with kOpenAdministrativelyProhibited.
class NewChannel {
 public:
  ~NewChannel();
  NewChannel(NewChannel&&) = default;
  NewChannel& operator=(NewChannel&&) = default;

  const std::string& Type() const;
  const Bytes& ExtraData() const;
  // The peer's global requests that came before this open: a relay sends
  // them on first.
  uint64_t GlobalsBefore() const;
  // Confirms the open, sending extra with the confirmation.
  errors::Result<std::shared_ptr<Channel>> Accept(
      const ctx::Context& c, ByteView extra = {},
      ChannelRequests requests = ChannelRequests::kRefuse, PeerClose close = PeerClose::kAtOnce);
  errors::Status Reject(const ctx::Context& c, uint32_t reason, std::string_view message);

 private:
  friend class Connection;
  NewChannel(std::shared_ptr<detail::ConnCore> core, std::shared_ptr<detail::ChannelState> st);
  std::shared_ptr<detail::ConnCore> core_;
  std::shared_ptr<detail::ChannelState> st_;
};

struct ConnectionConfig {
  // Whether the caller takes incoming channel opens (AcceptChannel) and
  // global requests (NextGlobalRequest). When not, opens are refused with
  // kOpenAdministrativelyProhibited and requests answered with failure.
  bool AcceptChannels = false;
  bool AcceptGlobalRequests = false;
  // 0 takes kDefaultWindowSize.
  uint32_t WindowSize = 0;
};

// Where a connection's packets come from and go to: a Transport (Of), or a
// stand-in in tests and fuzzing. Write may be called from any thread.
struct PacketIO {
  std::function<errors::Status(const ctx::Context&, ByteView)> Write;
  // Several packets in order, in one write where it can; when unset, Write
  // is called for each.
  std::function<errors::Status(const ctx::Context&, std::span<const ByteView>)> WriteMany;
  // Sends an answer the connection owes the peer without waiting for a key
  // exchange of ours, which needs Run reading (while one is under way the
  // packet is held and goes out right after it); when unset, Write.
  std::function<errors::Status(const ctx::Context&, ByteView)> WriteAnswer;
  std::function<errors::Result<Bytes>(const ctx::Context&)> Read;
  std::function<void(const ctx::Context&, uint32_t reason, std::string_view why)> Disconnect;
  std::function<void()> Close;
  // The packets of t, which must outlive every user of the result.
  static PacketIO Of(Transport& t);
  // The packets of t, kept alive by the result (and so by every channel of
  // a connection over it).
  static PacketIO Of(std::shared_ptr<Transport> t);
};

class Connection {
 public:
  // Runs the connection protocol over t, which must outlive this object.
  Connection(Transport& t, ConnectionConfig config = {});
  Connection(PacketIO io, ConnectionConfig config = {});
  // Closes the transport and waits for nothing: Run must have returned (its
  // caller joins it) before destruction. Channels and channel offers may
  // outlive the connection: from then on they send nothing and fail with
  // ErrConnectionClosed.
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Reads and dispatches packets until the transport ends; returns the
  // error that ended it (ErrPeerDisconnected's DisconnectError, the
  // transport's error, or ErrProtocol for a peer that broke this protocol,
  // after a disconnect). Every waiting call then fails with
  // ErrConnectionClosed.
  errors::Status Run(const ctx::Context& c);

  // Opens a channel and waits for the peer's answer. A refusal fails with an
  // OpenError wrapping ErrOpenFailed. When c ends first the wait fails with
  // c's error and the open stays the peer's to answer: a confirmation that
  // comes later is answered with our CLOSE (nothing else is sent on it,
  // nothing it sends is kept), a refusal is dropped, and the channel's
  // number is free again once the peer is done with it.
  errors::Result<std::shared_ptr<Channel>> OpenChannel(
      const ctx::Context& c, std::string_view type, ByteView extra = {},
      ChannelRequests requests = ChannelRequests::kRefuse, PeerClose close = PeerClose::kAtOnce);
  // The next channel the peer asks to open (with AcceptChannels).
  errors::Result<NewChannel> AcceptChannel(const ctx::Context& c);

  // Sends a global request; with want_reply, waits for the answer.
  errors::Result<GlobalReply> SendGlobalRequest(const ctx::Context& c, std::string_view type,
                                                bool want_reply, ByteView payload = {});
  // Sends a global request without waiting for the answer, which the
  // result gives (known at once without want_reply).
  errors::Result<PendingReply> StartGlobalRequest(const ctx::Context& c, std::string_view type,
                                                  bool want_reply, ByteView payload = {});
  // The next global request from the peer (with AcceptGlobalRequests);
  // answer those that want it with ReplyGlobal, in order. While 256 wait
  // unread, Run reads nothing more from the peer.
  errors::Result<Request> NextGlobalRequest(const ctx::Context& c);
  // When Run last had a packet from the peer (connection-layer packets;
  // the transport's own are not counted), or when the connection was made.
  std::chrono::steady_clock::time_point LastReceived() const;
  errors::Status ReplyGlobal(const ctx::Context& c, bool ok, ByteView payload = {});

  // What the ReplyQueues of this peer's requests (its channels' and its
  // global ones) hold together: each queue that relays them charges it.
  std::shared_ptr<ReplyBudget> Budget() const;

  // Ends the connection: sends a disconnect and closes the transport (Run
  // returns, also while it waits for the caller to take a request).
  void Close(const ctx::Context& c);

 private:
  std::shared_ptr<detail::ConnCore> core_;
};

}  // namespace ssh
