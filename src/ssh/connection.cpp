#include "ssh/connection.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>

#include "conc/thread.h"
#include "slog/slog.h"
#include "text/text.h"

namespace ssh {

std::string OpenFailureText(uint32_t reason) {
  switch (reason) {
    case kOpenAdministrativelyProhibited:
      return "administratively prohibited";
    case kOpenConnectFailed:
      return "connect failed";
    case kOpenUnknownChannelType:
      return "unknown channel type";
    case kOpenResourceShortage:
      return "resource shortage";
  }
  return text::Sprintf("unknown reason %d", int(reason));
}

VDK_DEFINE_SENTINEL(ErrOpenFailed, "ssh: channel open failed")
VDK_DEFINE_SENTINEL(ErrChannelClosed, "ssh: channel closed")
VDK_DEFINE_SENTINEL(ErrConnectionClosed, "ssh: connection closed")

std::string OpenError::Error() const {
  return text::Sprintf("ssh: channel open failed, reason %d: %s", Reason, Message);
}

namespace detail {

// The answer to a request of ours.
struct Pending {
  bool done = false;
  bool ok = false;
  Bytes payload;
};

// Received data not read yet, of one kind (standard data, or standard
// error: extended data of other types is never kept): the packets as they
// came, each read from its offset, numbered across a channel's two kinds so
// that both can be taken in arrival order. What it holds, bytes and
// overhead (held), is what the channel charges against the window we
// advertise (see ConnCore::GrantWindow), and Push keeps the overhead small
// whatever the packets: a small packet is appended to the piece before it,
// so a peer that sends its window one byte at a time fills a few pieces,
// not millions. Large packets are kept whole, never copied again; every
// piece is freed once read.
struct Buffer {
  struct Piece {
    Chunk chunk;
    // The numbers of the first and the last packet appended to it.
    uint64_t seq = 0, last_seq = 0;
    // Where its data started: appended data and what was read of it both
    // count against kPieceMax.
    size_t start = 0;
  };
  // (A piece holds the data between two of the channel's requests at most:
  // its chunk's RequestsBefore is that of each of its packets.)
  // What a piece costs besides its allocation: its place in the deque and
  // the allocator's header.
  static constexpr size_t kPieceCost = sizeof(Piece) + 16;
  // Packets with at most this much data are appended to the last piece,
  // while it holds at most kPieceMax.
  static constexpr size_t kMergeMax = 4096;
  static constexpr size_t kPieceMax = 32 * 1024;
  // A small packet is appended only when nothing of the other kind came
  // since the piece's last packet, so that ReadChunks keeps the arrival
  // order. A peer that switches kind packet after packet would still cost
  // a piece per byte: once the pieces cost this much beyond their data,
  // small packets join the last piece of their kind all the same, and only
  // order between the two kinds gives way.
  static constexpr size_t kLooseOverhead = 16 * 1024;

  std::deque<Piece> pieces;
  size_t size = 0;  // bytes of data
  size_t held = 0;  // what the pieces take: their allocations and kPieceCost each

  size_t Size() const { return size; }
  uint64_t FrontSeq() const { return pieces.empty() ? UINT64_MAX : pieces.front().seq; }
  // Adds c, the packet numbered seq among the channel's data packets of
  // both kinds, that came after c.RequestsBefore of its requests. Never
  // appended to a piece from before a request: a relay keeps that order.
  void Push(Chunk c, uint64_t seq) {
    const size_t n = c.Size();
    const size_t overhead = held - size;
    size += n;
    if (!pieces.empty() && n <= kMergeMax &&
        pieces.back().chunk.RequestsBefore == c.RequestsBefore) {
      Piece& last = pieces.back();
      Chunk& l = last.chunk;
      const bool in_order = last.last_seq + 1 == seq;
      const size_t need = l.Packet.size() + n;
      if (need <= last.start + kPieceMax && (in_order || overhead > kLooseOverhead)) {
        if (need > l.Packet.capacity()) {
          // Doubling keeps the copies few; the cap leaves a full piece
          // without spare room.
          held -= l.Packet.capacity();
          l.Packet.reserve(
              std::min(last.start + kPieceMax, std::max(need, 2 * l.Packet.capacity())));
          held += l.Packet.capacity();
        }
        l.Packet.insert(l.Packet.end(), c.Packet.begin() + ptrdiff_t(c.Offset), c.Packet.end());
        last.last_seq = seq;
        return;
      }
    }
    held += c.Packet.capacity() + kPieceCost;
    const size_t start = c.Offset;
    pieces.push_back(Piece{std::move(c), seq, seq, start});
  }
  // Takes data of one side of every request (that of the oldest piece),
  // giving the requests before it in requests_before.
  size_t Take(std::span<uint8_t> out, uint64_t* requests_before) {
    size_t n = 0;
    const uint64_t before = pieces.empty() ? 0 : pieces.front().chunk.RequestsBefore;
    if (requests_before && !pieces.empty()) *requests_before = before;
    while (n < out.size() && !pieces.empty() && pieces.front().chunk.RequestsBefore == before) {
      Chunk& c = pieces.front().chunk;
      size_t k = std::min(out.size() - n, c.Size());
      std::memcpy(out.data() + n, c.Packet.data() + c.Offset, k);
      c.Offset += k;
      n += k;
      if (c.Size() == 0) Pop();
    }
    size -= n;
    return n;
  }
  Chunk TakeChunk() {
    Chunk c = std::move(pieces.front().chunk);
    held -= c.Packet.capacity() + kPieceCost;
    pieces.pop_front();
    size -= c.Size();
    return c;
  }

 private:
  void Pop() {
    held -= pieces.front().chunk.Packet.capacity() + kPieceCost;
    pieces.pop_front();
  }
};

struct ChannelState {
  enum Phase { kIncoming, kOpening, kOpen, kFailed };
  Phase phase = kIncoming;
  std::string type;
  Bytes extra, confirm_extra;
  uint32_t local_id = 0, remote_id = 0;
  OpenError failure;
  bool answered = false;   // an incoming open was accepted or rejected
  bool abandoned = false;  // our open's waiter gave up: close on confirmation

  uint32_t remote_window = 0, remote_max_packet = 0;
  // What the peer may still send us.
  uint32_t local_window = 0;
  Buffer data, ext;
  uint64_t next_seq = 0;
  // What the channel has received, for the places of its requests: the
  // requests queued for the owner, the bytes of data and of standard error
  // kept, and the requests before the peer's EOF (or close).
  uint64_t requests_in = 0, data_in = 0, ext_in = 0;
  uint64_t requests_before_end = 0;
  bool end_seen = false;
  // An incoming open: the peer's global requests that came before it.
  uint64_t globals_before = 0;
  bool remote_eof = false, remote_closed = false, local_eof = false, local_closed = false;
  // The owner answers the peer's CLOSE (PeerClose::kByOwner), set before
  // the channel is known to the dispatcher. Once we have sent ours, the
  // peer's requests still reach the owner until close_deadline.
  bool owner_answers_close = false;
  // We opened the channel (the peer granted it, as a server grants a
  // session): once the peer has closed it, we send nothing more on it but
  // answers and our CLOSE (EndedByPeer).
  bool opened_here = false;
  std::chrono::steady_clock::time_point close_deadline{};
  // The peer that granted the channel has ended it. A client's session
  // ends so, and OpenSSH's client then sends only its own CLOSE, at once,
  // no EOF and no request. Servers do not all take more well: dropbear
  // 2022.83, which closes a session that has no command yet whenever
  // another session's command ends, drops the whole connection on a check
  // of its own many times more often when a request, an EOF and a late
  // CLOSE follow its CLOSE. The side that granted the channel may still
  // tell how it ended after the opener's CLOSE, as sshd sends an exit
  // status then.
  bool EndedByPeer() const { return opened_here && remote_closed; }
  void MarkLocalClosed() {
    local_closed = true;
    close_deadline = std::chrono::steady_clock::now() + kCloseAnswerWait;
  }
  // We closed and the peer has not answered within kCloseAnswerWait: what
  // it sends is no longer read.
  bool PeerGivenUp() const {
    return local_closed && !remote_closed && std::chrono::steady_clock::now() >= close_deadline;
  }
  // Our packets of this channel on their way to the transport, and a CLOSE
  // that waits for them (see ConnCore::SendOnChannel).
  int sending = 0;
  bool close_owed = false;

  std::deque<Request> requests;
  // What requests hold in the connection's count (pending_request_bytes):
  // 0 once we have closed, when they count no more.
  size_t requests_cost = 0;
  size_t replies_owed = 0;
  // Failures owed for requests the peer sent after its CLOSE (dropped, and
  // answered after the replies the owner still owes, so that every answer
  // takes its own request's place).
  size_t late_failures_owed = 0;
  // The owner reads no requests (set before the channel is known to the
  // dispatcher, and changed only for an open given up, under mu, which
  // has no owner): the dispatcher refuses them.
  bool refuse_requests = true;
  std::deque<std::shared_ptr<Pending>> pending;
  // What ends once the peer has closed the channel or the connection has
  // ended: the cancel functions of Channel::UntilPeerCloses, by number.
  std::map<uint64_t, ctx::CancelFunc> on_peer_close;
  uint64_t next_on_peer_close = 0;

  // Waiters of this channel only (under the connection's mu): readers of
  // its data, writers waiting for the peer's window, and everyone else
  // (requests and their answers, the open and the close), so that the
  // traffic of one kind wakes nobody who waits for another.
  std::condition_variable data_cv, window_cv, ctl_cv;
  void NotifyAll() {
    data_cv.notify_all();
    window_cv.notify_all();
    ctl_cv.notify_all();
  }
};

struct ConnCore {
  ConnCore(PacketIO io, ConnectionConfig c)
      : t(std::move(io)), cfg(c), window(c.WindowSize ? c.WindowSize : kDefaultWindowSize) {}

  const PacketIO t;
  const ConnectionConfig cfg;
  const uint32_t window;

  std::mutex mu;
  // Waiters on the connection as a whole: incoming opens, global requests
  // and their answers.
  std::condition_variable cv;
  std::map<uint32_t, std::shared_ptr<ChannelState>> channels;
  uint32_t next_id = 0;
  // One past the highest channel number ever given (2^32 once they have
  // all been): a number below it that is not in channels is one both sides
  // have closed.
  uint64_t issued_end = 0;
  std::deque<std::shared_ptr<ChannelState>> incoming;
  std::deque<Request> global_requests;
  // What the peer's requests waiting for the callers hold, of every channel
  // we have not closed and of the connection (kMaxPendingRequestBytes).
  size_t pending_request_bytes = 0;
  uint64_t globals_in = 0;  // the peer's global requests queued, ever
  size_t global_replies_owed = 0;
  std::deque<std::shared_ptr<Pending>> global_pending;
  bool closed = false;
  // Close was called: Run stops waiting for the callers to take requests.
  bool stopping = false;
  // Run waits on it while a queue of the peer's requests is full.
  std::condition_variable reader_cv;
  // The Connection is gone: its transport may be too, so nothing is sent.
  bool detached = false;
  errors::Error err;
  // Held while a request that wants a reply is queued and sent, so that
  // replies match the order requests went out.
  std::mutex order_mu;
  // When Run last had a packet from the peer (steady clock ticks).
  std::atomic<std::chrono::steady_clock::rep> last_received{
      std::chrono::steady_clock::now().time_since_epoch().count()};
  // What the relays' queues of the peer's requests hold (Connection::Budget).
  const std::shared_ptr<ReplyBudget> budget = std::make_shared<ReplyBudget>();

  errors::Error Closed() const {
    return err.IsNil() ? ErrConnectionClosed()
                       : errors::Errorf("%w: %w", ErrConnectionClosed(), err);
  }

  // Waits on cv (the connection's or a channel's, under mu) until pred
  // holds, the connection closes or c ends. Fails with the context's error
  // or Closed(); lock is held on return.
  template <class Pred>
  errors::Status Wait(const ctx::Context& c, std::unique_lock<std::mutex>& lock,
                      std::condition_variable& on, Pred pred) {
    return WaitUntil(c, lock, on, pred,
                     [] { return std::chrono::steady_clock::time_point::max(); });
  }
  // Wait, also waking at deadline() (looked at again on every wake): for a
  // pred that turns true as time passes.
  template <class Pred, class Deadline>
  errors::Status WaitUntil(const ctx::Context& c, std::unique_lock<std::mutex>& lock,
                           std::condition_variable& on, Pred pred, Deadline deadline) {
    for (;;) {
      if (pred()) return {};
      if (closed) return errors::Fail(Closed());
      if (c.Done()) return errors::Fail(c.Err());
      lock.unlock();
      {
        ctx::Registration reg = c.OnDone([this, &on] {
          std::lock_guard l(mu);
          on.notify_all();
        });
        lock.lock();
        auto woken = [&] { return pred() || closed || c.Done(); };
        const auto until = deadline();
        if (until == std::chrono::steady_clock::time_point::max()) {
          on.wait(lock, woken);
        } else {
          on.wait_until(lock, until, woken);
        }
        // Dropping the registration waits for its callback if the context
        // is ending on another thread right now, and that callback takes mu:
        // release mu first, then look again at what woke us.
        lock.unlock();
      }
      lock.lock();
    }
  }

  errors::Status Send(const ctx::Context& c, ByteView p) {
    {
      std::lock_guard lock(mu);
      if (detached) return errors::Fail(Closed());
    }
    return t.Write(c, p);
  }
  errors::Status Send(const ctx::Context& c, const Writer& w) { return Send(c, w.Data()); }
  // Sends an answer to one of the peer's requests: never waits for a key
  // exchange, which needs Run reading while Run may wait for this caller.
  errors::Status SendAnswer(const ctx::Context& c, ByteView p) {
    if (!t.WriteAnswer) return Send(c, p);
    {
      std::lock_guard lock(mu);
      if (detached) return errors::Fail(Closed());
    }
    return t.WriteAnswer(c, p);
  }
  errors::Status SendAnswers(const ctx::Context& c, std::span<const ByteView> ps) {
    for (ByteView p : ps) {
      if (auto s = SendAnswer(c, p); !s) return s;
    }
    return {};
  }
  errors::Status SendMany(const ctx::Context& c, std::span<const ByteView> ps) {
    {
      std::lock_guard lock(mu);
      if (detached) return errors::Fail(Closed());
    }
    if (t.WriteMany) return t.WriteMany(c, ps);
    for (ByteView p : ps) {
      if (auto s = t.Write(c, p); !s) return s;
    }
    return {};
  }

  // Sends packets of channel st, which the caller found open for them with
  // mu held by lock; releases it. A CLOSE of the channel asked for while
  // they are on their way goes out after them, sent here by the last of
  // them: the peer may give the channel's number to its next channel as
  // soon as both CLOSEs have passed, and would take anything later for that
  // one's (an EOF that ends it early, data it never asked for).
  // Answers to the peer's requests go by SendAnswer.
  errors::Status SendOnChannel(const ctx::Context& c, ChannelState& st,
                               std::unique_lock<std::mutex>& lock, std::span<const ByteView> ps,
                               bool answer = false) {
    ++st.sending;
    lock.unlock();
    errors::Status s = answer           ? SendAnswers(c, ps)
                       : ps.size() == 1 ? Send(c, ps[0])
                                        : SendMany(c, ps);
    lock.lock();
    const bool close = --st.sending == 0 && st.close_owed;
    if (close) st.close_owed = false;
    const uint32_t remote = st.remote_id;
    lock.unlock();
    if (close) (void)SendCloseOf(remote);
    return s;
  }
  errors::Status SendOnChannel(const ctx::Context& c, ChannelState& st,
                               std::unique_lock<std::mutex>& lock, const Writer& w,
                               bool answer = false) {
    const ByteView p = w.Data();
    return SendOnChannel(c, st, lock, std::span<const ByteView>(&p, 1), answer);
  }

  // Sends our CLOSE of st, whose local_closed the caller has just set with
  // mu held by lock; releases it. While other packets of the channel are on
  // their way, the last of them sends it instead.
  errors::Status SendClose(ChannelState& st, std::unique_lock<std::mutex>& lock) {
    if (st.sending > 0) {
      st.close_owed = true;
      lock.unlock();
      return {};
    }
    const uint32_t remote = st.remote_id;
    lock.unlock();
    return SendCloseOf(remote);
  }
  // Every CLOSE of ours goes out here, whatever has become of the context
  // of the call that closed the channel, now or while the CLOSE waits its
  // turn at the transport (behind another writer, or a key exchange): the
  // channel is closed on our side already, nothing else of it goes out,
  // and without the CLOSE the peer never answers, so the channel would
  // never end on either side. The wait ends with the connection.
  errors::Status SendCloseOf(uint32_t remote) {
    return Send(ctx::Background(), Writer(kMsgChannelClose).Uint32(remote));
  }

  // Gives the peer back the room st has made, once it is worth a message,
  // with mu held by lock; releases it. The room is the window less what the
  // peer may still send and what the channel holds, bytes and overhead:
  // the cost of what a channel holds stays within its window, whatever the
  // packets. The room goes back once it is an eighth of the window, not
  // half: over a long path (a gateway's stream) the peer would otherwise
  // stall with half its window on the way back to it.
  void GrantWindow(const ctx::Context& c, ChannelState& st, std::unique_lock<std::mutex>& lock) {
    const uint64_t used = uint64_t(st.local_window) + st.data.held + st.ext.held;
    const uint64_t room = used < window ? window - used : 0;
    if (room < std::max<uint32_t>(window / 8, 1) || st.remote_closed || st.local_closed) {
      lock.unlock();
      return;
    }
    st.local_window += uint32_t(room);
    // The peer learns of the room we made; a failure shows at the next call.
    (void)SendOnChannel(
        c, st, lock, Writer(kMsgChannelWindowAdjust).Uint32(st.remote_id).Uint32(uint32_t(room)));
  }

  // Called with mu held once we have closed st: the requests still
  // waiting there hold Run back no more (their owner may still take them),
  // and a channel both sides have closed is forgotten.
  void MaybeForget(ChannelState& st) {
    if (st.local_closed) {
      Unqueued(st.requests_cost);
      st.requests_cost = 0;
    }
    if (st.local_closed && st.remote_closed) channels.erase(st.local_id);
  }

  // What a request waiting for its owner holds in memory.
  static size_t CostOf(const Request& r) {
    return kPendingRequestCost + r.Type.size() + r.Payload.size();
  }
  // A request was queued for an owner (st's, or the connection's when
  // null); true when the queued ones now hold what Run waits at.
  bool Queued(ChannelState* st, const Request& r) {
    const size_t cost = CostOf(r);
    if (st) st->requests_cost += cost;
    pending_request_bytes += cost;
    return pending_request_bytes >= kMaxPendingRequestBytes;
  }
  // An owner took r from st's queue (the connection's when null).
  void Taken(ChannelState* st, const Request& r) {
    if (st && st->local_closed) return;
    const size_t cost = CostOf(r);
    if (st) st->requests_cost -= cost;
    Unqueued(cost);
  }
  void Unqueued(size_t cost) {
    const bool full = pending_request_bytes >= kMaxPendingRequestBytes;
    pending_request_bytes -= cost;
    if (full && pending_request_bytes < kMaxPendingRequestBytes) reader_cv.notify_all();
  }

  // A free channel number, or nullopt at kMaxChannels. Called with mu held.
  // Numbers count up and are given again only once all 2^32 have been, so
  // that a late message for a channel that has closed never reaches the
  // one opened after it.
  std::optional<uint32_t> AllocID() {
    if (channels.size() >= kMaxChannels) return std::nullopt;
    while (channels.count(next_id)) ++next_id;
    issued_end = std::max(issued_end, uint64_t(next_id) + 1);
    return next_id++;
  }
  bool Issued(uint32_t id) const { return id < issued_end; }

  // Marks the connection closed and wakes every waiter. Called with mu
  // held; returns what ends with the channels' peers (on_peer_close), for
  // the caller to run once it has let go of mu.
  std::vector<ctx::CancelFunc> CloseLocked() {
    closed = true;
    cv.notify_all();
    reader_cv.notify_all();
    std::vector<ctx::CancelFunc> ended;
    for (auto& [id, st] : channels) {
      st->NotifyAll();
      TakeOnPeerClose(*st, ended);
    }
    return ended;
  }
  // Moves what ends with st's peer into out. Called with mu held.
  static void TakeOnPeerClose(ChannelState& st, std::vector<ctx::CancelFunc>& out) {
    for (auto& [n, cancel] : st.on_peer_close) out.push_back(std::move(cancel));
    st.on_peer_close.clear();
  }
};

}  // namespace detail

namespace {

using detail::ChannelState;
using detail::ConnCore;
using detail::Pending;

errors::Error Protocol(const std::string& what) {
  return errors::Errorf("%w: %s", ErrProtocol(), what);
}

Writer Open(const ChannelState& st, uint32_t window) {
  Writer w(kMsgChannelOpen);
  w.String(st.type).Uint32(st.local_id).Uint32(window).Uint32(kDefaultMaxPacket).Raw(st.extra);
  return w;
}

// The largest data a packet to this peer may carry.
uint32_t MaxChunk(const ChannelState& st) {
  constexpr uint32_t kLimit = kMaxPayload - 64;
  return std::max<uint32_t>(1, std::min(st.remote_max_packet, kLimit));
}

// The most a writer sends in one batch: a few packets, so that one write
// carries them while the window lasts, and other channels get their turn.
constexpr size_t kMaxBatchBytes = 256 * 1024;

// The bytes in front of a chunk's data in its message.
size_t HeaderSize(bool extended) { return extended ? 13 : 9; }

void PutUint32(uint8_t* p, uint32_t v) {
  p[0] = uint8_t(v >> 24);
  p[1] = uint8_t(v >> 16);
  p[2] = uint8_t(v >> 8);
  p[3] = uint8_t(v);
}

// Where each piece of a batch lives until it is written: in the caller's
// chunk (a view), or copied here.
struct Batch {
  std::vector<ByteView> views;
  std::deque<Bytes> copies;
  size_t bytes = 0;
  void Clear() {
    views.clear();
    copies.clear();
    bytes = 0;
  }
};

}  // namespace

// --- PendingReply and ReplyQueue ---------------------------------------------

PendingReply::PendingReply(GlobalReply answer) : p_(std::make_shared<Pending>()) {
  p_->done = true;
  p_->ok = answer.OK;
  p_->payload = std::move(answer.Payload);
}

PendingReply::PendingReply(std::shared_ptr<ConnCore> core, std::shared_ptr<ChannelState> st,
                           std::shared_ptr<Pending> p)
    : core_(std::move(core)), st_(std::move(st)), p_(std::move(p)) {}

bool PendingReply::Known() const { return !core_; }

errors::Result<GlobalReply> PendingReply::Wait(const ctx::Context& c) const {
  if (!core_) return GlobalReply{p_->ok, p_->payload};
  std::unique_lock lock(core_->mu);
  if (st_) {
    if (auto s = core_->Wait(c, lock, st_->ctl_cv, [&] { return p_->done || st_->remote_closed; });
        !s)
      return errors::Fail(s.error());
    if (!p_->done) return errors::Fail(ErrChannelClosed());
  } else if (auto s = core_->Wait(c, lock, core_->cv, [&] { return p_->done; }); !s) {
    return errors::Fail(s.error());
  }
  return GlobalReply{p_->ok, p_->payload};
}

void ReplyBudget::Take(const ctx::Context& c, size_t bytes) {
  std::unique_lock lock(mu_);
  auto fits = [&] { return held_ == 0 || held_ + bytes <= max_; };
  if (!fits() && !c.Done()) {
    lock.unlock();
    {
      ctx::Registration reg = c.OnDone([this] {
        std::lock_guard l(mu_);
        cv_.notify_all();
      });
      lock.lock();
      cv_.wait(lock, [&] { return fits() || c.Done(); });
      // Dropping the registration waits for its callback if c is ending on
      // another thread right now, and that callback takes mu_.
      lock.unlock();
    }
    lock.lock();
  }
  held_ += bytes;
}

void ReplyBudget::Return(size_t bytes) {
  std::lock_guard lock(mu_);
  held_ -= bytes;
  cv_.notify_all();
}

size_t ReplyBudget::Held() const {
  std::lock_guard lock(mu_);
  return held_;
}

ReplyQueue::ReplyQueue(ctx::Context c, std::shared_ptr<ReplyBudget> budget)
    : c_(std::move(c)), budget_(std::move(budget)) {}

ReplyQueue::~ReplyQueue() { Close(); }

bool ReplyQueue::Start(bool& running, std::thread& t, std::thread& old,
                       void (ReplyQueue::*work)()) {
  if (running) return true;
  old = std::move(t);
  running = true;
  auto started = conc::StartThread(kThreadRole, [this, work] { (this->*work)(); });
  if (!started) return false;
  t = std::move(*started);
  return true;
}

void ReplyQueue::Push(Send send, Give give, size_t bytes) {
  // Past the bound of the connection's budget: a send or a give that ends,
  // on any queue of that peer's requests, or the end of c, lets it on.
  budget_->Take(c_, kEntryCost + bytes);
  std::thread old;
  bool no_sender = false;
  {
    std::unique_lock lock(mu_);
    unsent_.push_back(Unsent{std::move(send), std::move(give), bytes});
    no_sender = !Start(sender_running_, sender_, old, &ReplyQueue::SendAll);
    cv_.notify_all();
  }
  if (old.joinable()) old.join();
  // No thread could be had: the caller sends, in the queue's order, as the
  // sender would; it only waits longer.
  if (no_sender) SendAll();
}

void ReplyQueue::Push(PendingReply pending, Give give) {
  Push([p = std::move(pending)]() -> errors::Result<PendingReply> { return p; }, std::move(give));
}

void ReplyQueue::SendAll() {
  std::unique_lock lock(mu_);
  while (!unsent_.empty()) {
    Unsent u = std::move(unsent_.front());
    unsent_.pop_front();
    sending_ = true;
    lock.unlock();
    errors::Result<PendingReply> pending = u.send();
    lock.lock();
    sending_ = false;
    // The request's bytes are gone; an answer owed keeps the entry's cost.
    budget_->Return(u.bytes + (u.give ? 0 : kEntryCost));
    if (u.give) {
      owed_.push_back(Owed{std::move(pending), std::move(u.give)});
      std::thread old;
      const bool no_answerer = !Start(answerer_running_, answerer_, old, &ReplyQueue::GiveAll);
      if (old.joinable() || no_answerer) {
        lock.unlock();
        if (old.joinable()) old.join();
        // No thread could be had: the answers are given here, in order.
        if (no_answerer) GiveAll();
        lock.lock();
      }
    }
    cv_.notify_all();
  }
  sender_running_ = false;
  cv_.notify_all();
}

void ReplyQueue::GiveAll() {
  std::unique_lock lock(mu_);
  while (!owed_.empty()) {
    Owed o = std::move(owed_.front());
    owed_.pop_front();
    giving_ = true;
    lock.unlock();
    if (o.pending)
      o.give(o.pending->Wait(c_));
    else
      o.give(errors::Fail(o.pending.error()));
    lock.lock();
    giving_ = false;
    budget_->Return(kEntryCost);
    cv_.notify_all();
  }
  answerer_running_ = false;
  cv_.notify_all();
}

void ReplyQueue::WaitSent() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return unsent_.empty() && !sending_; });
}

bool ReplyQueue::WaitIdle(std::chrono::steady_clock::time_point deadline) {
  std::unique_lock lock(mu_);
  return cv_.wait_until(lock, deadline,
                        [&] { return unsent_.empty() && owed_.empty() && !sending_ && !giving_; });
}

void ReplyQueue::Close() {
  std::thread s, a;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] {
      return unsent_.empty() && owed_.empty() && !sending_ && !giving_ && !sender_running_ &&
             !answerer_running_;
    });
    s = std::move(sender_);
    a = std::move(answerer_);
  }
  if (s.joinable()) s.join();
  if (a.joinable()) a.join();
}

// --- Channel ---------------------------------------------------------------

Channel::Channel(std::shared_ptr<ConnCore> core, std::shared_ptr<ChannelState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

Channel::~Channel() { (void)Close(ctx::Background()); }

const std::string& Channel::Type() const { return st_->type; }
const Bytes& Channel::ExtraData() const { return st_->extra; }
const Bytes& Channel::ConfirmationData() const { return st_->confirm_extra; }
uint32_t Channel::LocalID() const { return st_->local_id; }
std::shared_ptr<ReplyBudget> Channel::Budget() const { return core_->budget; }

errors::Result<size_t> Channel::Read(const ctx::Context& c, std::span<uint8_t> buf,
                                     uint64_t* requests_before) {
  return ReadFrom(c, false, buf, requests_before);
}
errors::Result<size_t> Channel::ReadExtended(const ctx::Context& c, std::span<uint8_t> buf,
                                             uint64_t* requests_before) {
  return ReadFrom(c, true, buf, requests_before);
}

errors::Result<size_t> Channel::ReadFrom(const ctx::Context& c, bool extended,
                                         std::span<uint8_t> buf, uint64_t* requests_before) {
  if (buf.empty()) return 0;
  std::unique_lock lock(core_->mu);
  detail::Buffer& b = extended ? st_->ext : st_->data;
  auto s = core_->Wait(c, lock, st_->data_cv,
                       [&] { return b.Size() > 0 || st_->remote_eof || st_->remote_closed; });
  if (!s && b.Size() == 0) return errors::Fail(s.error());
  size_t n = b.Take(buf, requests_before);
  core_->GrantWindow(c, *st_, lock);
  return n;
}

errors::Result<std::vector<Chunk>> Channel::ReadChunks(const ctx::Context& c, size_t max_bytes) {
  std::unique_lock lock(core_->mu);
  detail::Buffer& d = st_->data;
  detail::Buffer& e = st_->ext;
  auto s = core_->Wait(c, lock, st_->data_cv, [&] {
    return d.Size() > 0 || e.Size() > 0 || st_->remote_eof || st_->remote_closed;
  });
  std::vector<Chunk> out;
  if (!s && d.Size() == 0 && e.Size() == 0) return errors::Fail(s.error());
  size_t n = 0;
  while ((d.Size() > 0 || e.Size() > 0) && (out.empty() || n < max_bytes)) {
    detail::Buffer& from = d.FrontSeq() < e.FrontSeq() ? d : e;
    if (!out.empty() && from.pieces.front().chunk.RequestsBefore != out.front().RequestsBefore)
      break;
    out.push_back(from.TakeChunk());
    n += out.back().Size();
  }
  core_->GrantWindow(c, *st_, lock);
  return out;
}

errors::Status Channel::Write(const ctx::Context& c, ByteView data) {
  return Send(c, false, 0, data);
}
errors::Status Channel::WriteExtended(const ctx::Context& c, uint32_t code, ByteView data) {
  return Send(c, true, code, data);
}

errors::Status Channel::Send(const ctx::Context& c, bool extended, uint32_t code, ByteView data) {
  if (data.empty()) return {};
  size_t max_chunk;
  {
    std::lock_guard lock(core_->mu);
    max_chunk = MaxChunk(*st_);
  }
  // Each packet's data is copied once, behind room for its header.
  const size_t hdr = HeaderSize(extended);
  std::vector<Chunk> chunks;
  chunks.reserve((data.size() + max_chunk - 1) / max_chunk);
  for (size_t off = 0; off < data.size(); off += max_chunk) {
    const size_t n = std::min(max_chunk, data.size() - off);
    Chunk& ch = chunks.emplace_back();
    ch.Extended = extended;
    ch.Code = code;
    ch.Packet.resize(hdr + n);
    std::memcpy(ch.Packet.data() + hdr, data.data() + off, n);
    ch.Offset = hdr;
  }
  return WriteChunks(c, chunks);
}

errors::Status Channel::WriteChunks(const ctx::Context& c, std::span<Chunk> chunks) {
  size_t i = 0;
  Batch batch;
  while (true) {
    while (i < chunks.size() && chunks[i].Size() == 0) ++i;
    if (i == chunks.size()) return {};
    std::unique_lock lock(core_->mu);
    auto gone = [&] { return st_->local_eof || st_->local_closed || st_->remote_closed; };
    if (auto s =
            core_->Wait(c, lock, st_->window_cv, [&] { return gone() || st_->remote_window > 0; });
        !s)
      return s;
    if (gone()) return errors::Fail(ErrChannelClosed());
    const uint32_t remote = st_->remote_id;
    const size_t max_chunk = MaxChunk(*st_);
    size_t budget = st_->remote_window;
    batch.Clear();
    while (i < chunks.size() && budget > 0 && batch.bytes < kMaxBatchBytes) {
      Chunk& ch = chunks[i];
      const size_t n = std::min({ch.Size(), budget, max_chunk});
      const size_t hdr = HeaderSize(ch.Extended);
      uint8_t* h = nullptr;
      if (n == ch.Size() && ch.Offset >= hdr) {
        // The whole rest goes out where it lies, a new header in front.
        h = ch.Packet.data() + ch.Offset - hdr;
      } else {
        Bytes& copy = batch.copies.emplace_back(hdr + n);
        std::memcpy(copy.data() + hdr, ch.Packet.data() + ch.Offset, n);
        h = copy.data();
      }
      h[0] = ch.Extended ? kMsgChannelExtendedData : kMsgChannelData;
      PutUint32(h + 1, remote);
      if (ch.Extended) PutUint32(h + 5, ch.Code);
      PutUint32(h + hdr - 4, uint32_t(n));
      batch.views.push_back(ByteView(h, hdr + n));
      ch.Offset += n;
      budget -= n;
      batch.bytes += n;
      if (ch.Size() == 0) ++i;
    }
    st_->remote_window -= uint32_t(batch.bytes);
    if (auto s = core_->SendOnChannel(c, *st_, lock, batch.views); !s) return s;
  }
}

errors::Status Channel::CloseWrite(const ctx::Context& c) {
  std::unique_lock lock(core_->mu);
  // What the peer that ended the channel no longer takes is not an error.
  if (st_->EndedByPeer()) return {};
  if (st_->local_closed) return errors::Fail(ErrChannelClosed());
  if (st_->local_eof) return {};
  st_->local_eof = true;
  st_->window_cv.notify_all();
  return core_->SendOnChannel(c, *st_, lock, Writer(kMsgChannelEOF).Uint32(st_->remote_id));
}

errors::Status Channel::Close(const ctx::Context&) {
  std::unique_lock lock(core_->mu);
  if (st_->local_closed || core_->closed) return {};
  st_->MarkLocalClosed();
  core_->MaybeForget(*st_);
  st_->NotifyAll();
  // Run may wait for this owner to take a request: it takes none now.
  core_->reader_cv.notify_all();
  return core_->SendClose(*st_, lock);
}

uint64_t Channel::RequestsBeforeEnd() const {
  std::lock_guard lock(core_->mu);
  return st_->end_seen ? st_->requests_before_end : st_->requests_in;
}

uint64_t Channel::RequestsReceived() const {
  std::lock_guard lock(core_->mu);
  return st_->requests_in;
}

errors::Status Channel::WaitClosed(const ctx::Context& c) {
  std::unique_lock lock(core_->mu);
  return core_->Wait(c, lock, st_->ctl_cv, [&] { return st_->local_closed && st_->remote_closed; });
}

std::pair<ctx::Context, ctx::CancelFunc> Channel::UntilPeerCloses(const ctx::Context& parent) {
  auto [child, cancel] = ctx::WithCancel(parent);
  uint64_t n = 0;
  {
    std::lock_guard lock(core_->mu);
    if (!st_->remote_closed && !core_->closed) {
      n = ++st_->next_on_peer_close;
      st_->on_peer_close.emplace(n, cancel);
    }
  }
  if (n == 0) {
    cancel();
    return {child, cancel};
  }
  // The channel keeps nothing of a context whose work is done.
  return {child, [core = core_, st = st_, n, cancel] {
            {
              std::lock_guard lock(core->mu);
              st->on_peer_close.erase(n);
            }
            cancel();
          }};
}

errors::Result<bool> Channel::SendRequest(const ctx::Context& c, std::string_view type,
                                          bool want_reply, ByteView payload) {
  auto p = StartRequest(c, type, want_reply, payload);
  if (!p) return errors::Fail(p.error());
  auto r = p->Wait(c);
  if (!r) return errors::Fail(r.error());
  return r->OK;
}

errors::Result<PendingReply> Channel::StartRequest(const ctx::Context& c, std::string_view type,
                                                   bool want_reply, ByteView payload) {
  Writer w(kMsgChannelRequest);
  std::shared_ptr<Pending> p;
  {
    std::lock_guard order(core_->order_mu);
    std::unique_lock lock(core_->mu);
    // A peer that has closed answers nothing: the answer's wait fails. One
    // that ended a channel we opened is sent nothing more.
    if (want_reply) p = std::make_shared<Pending>();
    if (st_->EndedByPeer()) {
      if (!p) return PendingReply();
      return PendingReply(core_, st_, std::move(p));
    }
    if (st_->local_closed) return errors::Fail(ErrChannelClosed());
    w.Uint32(st_->remote_id).String(type).Bool(want_reply).Raw(payload);
    if (want_reply && !st_->remote_closed) st_->pending.push_back(p);
    if (auto s = core_->SendOnChannel(c, *st_, lock, w); !s) return errors::Fail(s.error());
  }
  if (!p) return PendingReply();
  return PendingReply(core_, st_, std::move(p));
}

errors::Result<Request> Channel::NextRequest(const ctx::Context& c) {
  if (st_->refuse_requests)
    return errors::Fail(
        errors::New("ssh: the channel's requests are refused: it was opened "
                    "without reading them"));
  std::unique_lock lock(core_->mu);
  auto s = core_->WaitUntil(
      c, lock, st_->ctl_cv,
      [&] { return !st_->requests.empty() || st_->remote_closed || st_->PeerGivenUp(); },
      [&] {
        return st_->local_closed ? st_->close_deadline
                                 : std::chrono::steady_clock::time_point::max();
      });
  if (!s && st_->requests.empty()) return errors::Fail(s.error());
  if (st_->requests.empty()) return errors::Fail(ErrChannelClosed());
  if (st_->requests.size() == kMaxPendingRequests) core_->reader_cv.notify_all();
  Request r = std::move(st_->requests.front());
  st_->requests.pop_front();
  core_->Taken(st_.get(), r);
  return r;
}

errors::Status Channel::Reply(const ctx::Context& c, bool ok) {
  std::unique_lock lock(core_->mu);
  if (st_->replies_owed == 0)
    return errors::Fail(errors::New("ssh: no channel request waits for a reply"));
  --st_->replies_owed;
  if (st_->local_closed) return {};
  // The failures owed for requests that came after the peer's CLOSE follow
  // the last answer owed before them.
  std::vector<Writer> answers;
  answers.push_back(Writer(ok ? kMsgChannelSuccess : kMsgChannelFailure).Uint32(st_->remote_id));
  if (st_->replies_owed == 0) {
    for (; st_->late_failures_owed > 0; --st_->late_failures_owed)
      answers.push_back(Writer(kMsgChannelFailure).Uint32(st_->remote_id));
  }
  std::vector<ByteView> ps;
  for (const Writer& w : answers) ps.push_back(w.Data());
  auto s = core_->SendOnChannel(c, *st_, lock, ps, true);
  lock.lock();
  if (st_->EndedByPeer() && st_->replies_owed == 0 && !st_->local_closed && !core_->closed) {
    st_->MarkLocalClosed();
    core_->MaybeForget(*st_);
    st_->NotifyAll();
    core_->reader_cv.notify_all();
    (void)core_->SendClose(*st_, lock);
  }
  return s;
}

size_t Channel::BufferedBytes() const {
  std::lock_guard lock(core_->mu);
  return st_->data.held + st_->ext.held;
}

// --- NewChannel ------------------------------------------------------------

NewChannel::NewChannel(std::shared_ptr<ConnCore> core, std::shared_ptr<ChannelState> st)
    : core_(std::move(core)), st_(std::move(st)) {}

NewChannel::~NewChannel() {
  if (st_ && !st_->answered)
    (void)Reject(ctx::Background(), kOpenAdministrativelyProhibited, "not accepted");
}

const std::string& NewChannel::Type() const { return st_->type; }
uint64_t NewChannel::GlobalsBefore() const { return st_->globals_before; }
const Bytes& NewChannel::ExtraData() const { return st_->extra; }

errors::Result<std::shared_ptr<Channel>> NewChannel::Accept(const ctx::Context& c, ByteView extra,
                                                            ChannelRequests requests,
                                                            PeerClose close) {
  std::unique_lock lock(core_->mu);
  if (st_->answered) return errors::Fail(errors::New("ssh: channel open answered already"));
  if (core_->closed) return errors::Fail(core_->Closed());
  auto id = core_->AllocID();
  if (!id) {
    lock.unlock();
    (void)Reject(c, kOpenResourceShortage, "too many channels");
    return errors::Fail(errors::New("ssh: too many channels"));
  }
  st_->answered = true;
  st_->local_id = *id;
  st_->phase = ChannelState::kOpen;
  st_->local_window = core_->window;
  st_->confirm_extra.assign(extra.begin(), extra.end());
  st_->refuse_requests = requests == ChannelRequests::kRefuse;
  st_->owner_answers_close = close == PeerClose::kByOwner;
  core_->channels[*id] = st_;
  lock.unlock();
  Writer w(kMsgChannelOpenConfirmation);
  w.Uint32(st_->remote_id).Uint32(*id).Uint32(core_->window).Uint32(kDefaultMaxPacket).Raw(extra);
  auto ch = std::shared_ptr<Channel>(new Channel(core_, st_));
  if (auto s = core_->Send(c, w); !s) return errors::Fail(s.error());
  return ch;
}

errors::Status NewChannel::Reject(const ctx::Context& c, uint32_t reason,
                                  std::string_view message) {
  {
    std::lock_guard lock(core_->mu);
    if (st_->answered) return errors::Fail(errors::New("ssh: channel open answered already"));
    st_->answered = true;
    if (core_->closed) return {};
  }
  Writer w(kMsgChannelOpenFailure);
  w.Uint32(st_->remote_id).Uint32(reason).String(message).String("");
  return core_->Send(c, w);
}

// --- Connection ------------------------------------------------------------

namespace {
// The packets of the transport that get() gives.
template <class Get>
PacketIO PacketsOf(Get get) {
  PacketIO io;
  io.Write = [get](const ctx::Context& c, ByteView p) { return get().WritePacket(c, p); };
  io.WriteMany = [get](const ctx::Context& c, std::span<const ByteView> ps) {
    return get().WritePackets(c, ps);
  };
  io.WriteAnswer = [get](const ctx::Context& c, ByteView p) { return get().WriteAnswer(c, p); };
  io.Read = [get](const ctx::Context& c) { return get().ReadPacket(c); };
  io.Disconnect = [get](const ctx::Context& c, uint32_t reason, std::string_view why) {
    (void)get().Disconnect(c, reason, why);
  };
  io.Close = [get] { get().Close(); };
  return io;
}
}  // namespace

PacketIO PacketIO::Of(Transport& t) {
  return PacketsOf([p = &t]() -> Transport& { return *p; });
}

PacketIO PacketIO::Of(std::shared_ptr<Transport> t) {
  return PacketsOf([t = std::move(t)]() -> Transport& { return *t; });
}

Connection::Connection(Transport& t, ConnectionConfig config)
    : Connection(PacketIO::Of(t), config) {}

Connection::Connection(PacketIO io, ConnectionConfig config)
    : core_(std::make_shared<ConnCore>(std::move(io), config)) {}

Connection::~Connection() {
  core_->t.Close();
  std::vector<ctx::CancelFunc> ended;
  {
    std::lock_guard lock(core_->mu);
    core_->detached = true;
    ended = core_->CloseLocked();
  }
  for (auto& cancel : ended) cancel();
}

void Connection::Close(const ctx::Context& c) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->detached) return;
    core_->stopping = true;
    core_->reader_cv.notify_all();
  }
  core_->t.Disconnect(c, kDisconnectByApplication, "closed");
}

errors::Result<std::shared_ptr<Channel>> Connection::OpenChannel(const ctx::Context& c,
                                                                 std::string_view type,
                                                                 ByteView extra,
                                                                 ChannelRequests requests,
                                                                 PeerClose close) {
  auto st = std::make_shared<ChannelState>();
  st->phase = ChannelState::kOpening;
  st->refuse_requests = requests == ChannelRequests::kRefuse;
  st->owner_answers_close = close == PeerClose::kByOwner;
  st->opened_here = true;
  st->type = type;
  st->extra.assign(extra.begin(), extra.end());
  st->local_window = core_->window;
  {
    std::lock_guard lock(core_->mu);
    if (core_->closed) return errors::Fail(core_->Closed());
    auto id = core_->AllocID();
    if (!id) return errors::Fail(errors::New("ssh: too many channels"));
    st->local_id = *id;
    core_->channels[*id] = st;
  }
  if (auto s = core_->Send(c, Open(*st, core_->window)); !s) {
    // Nothing went out (or the connection is ending): no answer will come,
    // and the number is free again.
    std::lock_guard lock(core_->mu);
    core_->channels.erase(st->local_id);
    return errors::Fail(s.error());
  }
  std::unique_lock lock(core_->mu);
  auto s = core_->Wait(c, lock, st->ctl_cv, [&] { return st->phase != ChannelState::kOpening; });
  if (!s) {
    // The peer may answer still: a confirmation is then answered with our
    // CLOSE, and the channel forgotten once the peer has answered that; a
    // refusal forgets it at once (the dispatcher).
    st->abandoned = true;
    st->refuse_requests = true;  // nobody reads them
    return errors::Fail(s.error());
  }
  if (st->phase == ChannelState::kFailed)
    return errors::Fail(errors::Make(st->failure, {ErrOpenFailed()}));
  return std::shared_ptr<Channel>(new Channel(core_, st));
}

errors::Result<NewChannel> Connection::AcceptChannel(const ctx::Context& c) {
  std::unique_lock lock(core_->mu);
  if (auto s = core_->Wait(c, lock, core_->cv, [&] { return !core_->incoming.empty(); }); !s)
    return errors::Fail(s.error());
  auto st = std::move(core_->incoming.front());
  core_->incoming.pop_front();
  return NewChannel(core_, std::move(st));
}

errors::Result<GlobalReply> Connection::SendGlobalRequest(const ctx::Context& c,
                                                          std::string_view type, bool want_reply,
                                                          ByteView payload) {
  auto p = StartGlobalRequest(c, type, want_reply, payload);
  if (!p) return errors::Fail(p.error());
  return p->Wait(c);
}

errors::Result<PendingReply> Connection::StartGlobalRequest(const ctx::Context& c,
                                                            std::string_view type, bool want_reply,
                                                            ByteView payload) {
  std::shared_ptr<Pending> p;
  {
    std::lock_guard order(core_->order_mu);
    if (want_reply) {
      std::lock_guard lock(core_->mu);
      if (core_->closed) return errors::Fail(core_->Closed());
      p = std::make_shared<Pending>();
      core_->global_pending.push_back(p);
    }
    if (auto s =
            core_->Send(c, Writer(kMsgGlobalRequest).String(type).Bool(want_reply).Raw(payload));
        !s) {
      // Not sent (a context that ended while a key exchange held the
      // writes): its slot would take the reply meant for the next request.
      if (p) {
        std::lock_guard lock(core_->mu);
        std::erase(core_->global_pending, p);
      }
      return errors::Fail(s.error());
    }
  }
  if (!p) return PendingReply();
  return PendingReply(core_, nullptr, std::move(p));
}

std::shared_ptr<ReplyBudget> Connection::Budget() const { return core_->budget; }

std::chrono::steady_clock::time_point Connection::LastReceived() const {
  return std::chrono::steady_clock::time_point(
      std::chrono::steady_clock::duration(core_->last_received.load(std::memory_order_relaxed)));
}

errors::Result<Request> Connection::NextGlobalRequest(const ctx::Context& c) {
  std::unique_lock lock(core_->mu);
  if (auto s = core_->Wait(c, lock, core_->cv, [&] { return !core_->global_requests.empty(); }); !s)
    return errors::Fail(s.error());
  if (core_->global_requests.size() == kMaxPendingRequests) core_->reader_cv.notify_all();
  Request r = std::move(core_->global_requests.front());
  core_->global_requests.pop_front();
  core_->Taken(nullptr, r);
  return r;
}

errors::Status Connection::ReplyGlobal(const ctx::Context& c, bool ok, ByteView payload) {
  {
    std::lock_guard lock(core_->mu);
    if (core_->global_replies_owed == 0)
      return errors::Fail(errors::New("ssh: no global request waits for a reply"));
    --core_->global_replies_owed;
  }
  Writer w(ok ? kMsgRequestSuccess : kMsgRequestFailure);
  if (ok) w.Raw(payload);
  return core_->SendAnswer(c, w.Data());
}

namespace {

// Dispatches one packet of the connection protocol. Called by Run only.
class Dispatcher {
 public:
  Dispatcher(const ctx::Context& c, ConnCore& core) : c_(c), core_(core) {}

  // Handles p, whose bytes it may keep (channel data stays in its packet).
  errors::Status Handle(Bytes& p) {
    Reader r(p);
    auto type = r.Byte();
    if (!type) return errors::Fail(type.error());
    switch (*type) {
      case kMsgGlobalRequest:
        return GlobalRequest(r);
      case kMsgRequestSuccess:
      case kMsgRequestFailure:
        return GlobalAnswer(*type == kMsgRequestSuccess, r);
      case kMsgChannelOpen:
        return ChannelOpen(r);
      default:
        break;
    }
    if (*type < kMsgChannelOpenConfirmation || *type > kMsgChannelFailure) {
      // Not ours (a late authentication message, an unknown number): the
      // protocol lets a peer skip what it does not know.
      return {};
    }
    auto id = r.Uint32();
    if (!id) return errors::Fail(id.error());
    std::unique_lock lock(core_.mu);
    auto it = core_.channels.find(*id);
    if (it == core_.channels.end()) {
      // Of a channel both sides have closed (numbers are never given twice
      // here), or of one never opened.
      const bool closed = core_.Issued(*id);
      lock.unlock();
      return NotOpen(*type, *id, r, closed);
    }
    std::shared_ptr<ChannelState> st = it->second;
    const bool answer = *type == kMsgChannelOpenConfirmation || *type == kMsgChannelOpenFailure;
    if (answer != (st->phase == ChannelState::kOpening))
      return errors::Fail(
          Protocol(text::Sprintf("message %d for channel %d out of place", *type, *id)));
    if (st->remote_closed) return AfterPeerClose(*type, *st, r, lock);
    wake_ = 0;
    errors::Status s = ForChannel(*type, *st, p, r, lock);
    // Woken while mu is held, a waiter would block on it at once and wait
    // for this thread to let it go: two more switches on every keystroke.
    if (lock.owns_lock()) lock.unlock();
    if (wake_ & kWakeData) st->data_cv.notify_all();
    if (wake_ & kWakeWindow) st->window_cv.notify_all();
    if (wake_ & kWakeCtl) st->ctl_cv.notify_all();
    for (auto& cancel : ended_) cancel();
    ended_.clear();
    return s;
  }

  // Waits while the last request read filled its queue, or made the
  // queued ones of all channels hold their bound together, until an owner
  // takes one (or closes the channel, or the connection ends): the peer's
  // requests are neither answered ahead of those still owed nor dropped,
  // and what they hold stays bounded however many channels they come on.
  errors::Status WaitForOwners() {
    if (!waiting_for_ && !globals_full_ && !bytes_full_) return {};
    std::unique_lock lock(core_.mu);
    auto s = core_.Wait(c_, lock, core_.reader_cv, [&] {
      if (core_.stopping) return true;
      if (waiting_for_ && waiting_for_->requests.size() >= kMaxPendingRequests &&
          !waiting_for_->local_closed)
        return false;
      return core_.global_requests.size() < kMaxPendingRequests &&
             core_.pending_request_bytes < kMaxPendingRequestBytes;
    });
    waiting_for_.reset();
    globals_full_ = bytes_full_ = false;
    return s;
  }

 private:
  errors::Status GlobalRequest(Reader& r) {
    auto name = r.Text();
    auto want = r.Bool();
    if (!name || !want) return errors::Fail(Malformed("global request"));
    if (!core_.cfg.AcceptGlobalRequests) {
      if (!*want) return {};
      return core_.Send(c_, Writer(kMsgRequestFailure));
    }
    std::lock_guard lock(core_.mu);
    if (*want) ++core_.global_replies_owed;
    Request q;
    q.Type = *name;
    q.WantReply = *want;
    q.Payload.assign(r.Rest().begin(), r.Rest().end());
    q.Index = ++core_.globals_in;
    bytes_full_ = core_.Queued(nullptr, q);
    core_.global_requests.push_back(std::move(q));
    globals_full_ = core_.global_requests.size() >= kMaxPendingRequests;
    core_.cv.notify_all();
    return {};
  }

  errors::Status GlobalAnswer(bool ok, Reader& r) {
    std::lock_guard lock(core_.mu);
    // Answers are matched to our requests by their order; one that comes
    // when none is owed answers nothing and is dropped.
    if (core_.global_pending.empty()) {
      Stray(ok ? kMsgRequestSuccess : kMsgRequestFailure, nullptr, "an answer to no request", 0);
      return {};
    }
    auto p = std::move(core_.global_pending.front());
    core_.global_pending.pop_front();
    p->done = true;
    p->ok = ok;
    p->payload.assign(r.Rest().begin(), r.Rest().end());
    core_.cv.notify_all();
    return {};
  }

  errors::Status ChannelOpen(Reader& r) {
    auto type = r.Text();
    auto sender = r.Uint32();
    auto window = r.Uint32();
    auto max_packet = r.Uint32();
    if (!type || !sender || !window || !max_packet) return errors::Fail(Malformed("channel open"));
    auto st = std::make_shared<ChannelState>();
    st->type = *type;
    st->remote_id = *sender;
    st->remote_window = *window;
    st->remote_max_packet = *max_packet;
    st->extra.assign(r.Rest().begin(), r.Rest().end());
    uint32_t reason = kOpenAdministrativelyProhibited;
    {
      std::lock_guard lock(core_.mu);
      if (core_.cfg.AcceptChannels) {
        if (core_.incoming.size() < kMaxPendingOpens) {
          st->globals_before = core_.globals_in;
          core_.incoming.push_back(std::move(st));
          core_.cv.notify_all();
          return {};
        }
        reason = kOpenResourceShortage;
      }
    }
    Writer w(kMsgChannelOpenFailure);
    w.Uint32(*sender)
        .Uint32(reason)
        .String(reason == kOpenResourceShortage ? "too many pending channels"
                                                : "channels are not accepted")
        .String("");
    return core_.Send(c_, w);
  }

  // Called with the lock held; notes in wake_ the channel's waiters that
  // the message concerns, for Handle to wake.
  errors::Status ForChannel(uint8_t type, ChannelState& st, Bytes& p, Reader& r,
                            std::unique_lock<std::mutex>& lock) {
    if (type == kMsgChannelWindowAdjust) {
      wake_ |= kWakeWindow;
    } else if (type == kMsgChannelClose) {
      wake_ |= kWakeData | kWakeWindow | kWakeCtl;
    } else if (type != kMsgChannelData && type != kMsgChannelExtendedData &&
               type != kMsgChannelEOF) {
      wake_ |= kWakeCtl;
    }
    switch (type) {
      case kMsgChannelOpenConfirmation: {
        auto sender = r.Uint32();
        auto window = r.Uint32();
        auto max_packet = r.Uint32();
        if (!sender || !window || !max_packet) return errors::Fail(Malformed("open confirmation"));
        st.remote_id = *sender;
        st.remote_window = *window;
        st.remote_max_packet = *max_packet;
        st.confirm_extra.assign(r.Rest().begin(), r.Rest().end());
        st.phase = ChannelState::kOpen;
        if (st.abandoned) {
          st.MarkLocalClosed();
          lock.unlock();
          return core_.SendCloseOf(*sender);
        }
        return {};
      }
      case kMsgChannelOpenFailure: {
        auto reason = r.Uint32();
        auto message = r.Text();
        if (!reason || !message) return errors::Fail(Malformed("open failure"));
        st.phase = ChannelState::kFailed;
        st.failure = OpenError{*reason, *message};
        core_.channels.erase(st.local_id);
        return {};
      }
      case kMsgChannelWindowAdjust: {
        auto n = r.Uint32();
        if (!n) return errors::Fail(n.error());
        // A window past 2^32-1 is a peer's error; keep it at the cap.
        st.remote_window =
            uint32_t(std::min<uint64_t>(uint64_t(st.remote_window) + *n, UINT32_MAX));
        return {};
      }
      case kMsgChannelData:
      case kMsgChannelExtendedData: {
        Chunk chunk;
        chunk.Extended = type == kMsgChannelExtendedData;
        if (chunk.Extended) {
          auto code = r.Uint32();
          if (!code) return errors::Fail(code.error());
          chunk.Code = *code;
        }
        auto data = r.String();
        if (!data) return errors::Fail(data.error());
        // A peer's mistake here costs its own channel's bytes, never the
        // other channels: what lies beyond the window we gave is dropped
        // and not counted (the window is spent, and never wraps), so the
        // room we give back is what the channel holds, as ever; data after
        // the peer's EOF, standard error too, is dropped whole, as nothing
        // may follow the end a reader has been given. The fields were read
        // first: a message that does not parse still ends the connection.
        const size_t beyond = data->size() > st.local_window ? data->size() - st.local_window : 0;
        const ByteView kept = data->first(data->size() - beyond);
        st.local_window -= uint32_t(kept.size());
        if (st.remote_eof) {
          Stray(type, &st, "data after the peer's EOF", data->size());
          return {};
        }
        if (beyond > 0) Stray(type, &st, "data beyond the window", beyond);
        // Data for a channel we closed is dropped: nobody reads it.
        if (st.local_closed || kept.empty()) return {};
        // Standard error is the only extended data there is; other types
        // are dropped as they come, their room given back.
        if (chunk.Extended && chunk.Code != kExtendedDataStderr) {
          core_.GrantWindow(c_, st, lock);
          return {};
        }
        detail::Buffer& b = chunk.Extended ? st.ext : st.data;
        // A reader waits only on an empty buffer.
        if (b.Size() == 0) wake_ |= kWakeData;
        chunk.Offset = size_t(kept.data() - p.data());
        p.resize(chunk.Offset + kept.size());
        chunk.Packet = std::move(p);
        chunk.RequestsBefore = st.requests_in;
        (chunk.Extended ? st.ext_in : st.data_in) += kept.size();
        b.Push(std::move(chunk), st.next_seq++);
        return {};
      }
      case kMsgChannelEOF:
        st.remote_eof = true;
        NoteEnd(st);
        wake_ |= kWakeData;
        return {};
      case kMsgChannelClose: {
        st.remote_closed = true;
        NoteEnd(st);
        ConnCore::TakeOnPeerClose(st, ended_);
        for (auto& p : st.pending) p->done = false;
        st.pending.clear();
        // Each side sends CLOSE once: ours answers theirs, here or, for a
        // relay, once the other side of the channel has ended (Close). On a
        // channel we opened nothing but answers goes out after the peer's
        // CLOSE, so ours follows the answers still owed at once, as
        // OpenSSH's client answers a server's (Reply sends it after the
        // last of them).
        const bool answer = !st.local_closed &&
                            (!st.owner_answers_close || (st.opened_here && st.replies_owed == 0));
        if (answer) st.MarkLocalClosed();
        core_.MaybeForget(st);
        if (answer) return core_.SendClose(st, lock);
        return {};
      }
      case kMsgChannelRequest: {
        auto name = r.Text();
        auto want = r.Bool();
        if (!name || !want) return errors::Fail(Malformed("channel request"));
        // After our CLOSE the peer may still send until its own: an owner
        // that reads requests has them (their answers are not sent), while
        // they fit the queue, which Run then never waits on, and until the
        // wait for the peer's CLOSE is spent.
        if (st.local_closed &&
            (st.refuse_requests || st.requests.size() >= kMaxPendingRequests || st.PeerGivenUp()))
          return {};
        if (!st.refuse_requests) {
          if (*want) ++st.replies_owed;
          Request q;
          q.Type = *name;
          q.WantReply = *want;
          q.Payload.assign(r.Rest().begin(), r.Rest().end());
          q.Index = ++st.requests_in;
          q.GlobalsBefore = core_.globals_in;
          q.DataBefore = st.data_in;
          q.ExtendedBefore = st.ext_in;
          q.AfterEOF = st.remote_eof;
          // What our CLOSE let go of no longer counts (MaybeForget, Taken):
          // a request after it is held only until the peer's CLOSE or the
          // wait for it, within the queue's count.
          if (!st.local_closed) bytes_full_ = core_.Queued(&st, q);
          st.requests.push_back(std::move(q));
          if (st.requests.size() >= kMaxPendingRequests && !st.local_closed)
            waiting_for_ = core_.channels.at(st.local_id);
          return {};
        }
        if (!*want) return {};
        return core_.SendOnChannel(c_, st, lock, Writer(kMsgChannelFailure).Uint32(st.remote_id));
      }
      case kMsgChannelSuccess:
      case kMsgChannelFailure: {
        // An answer to no request of ours tells us nothing: dropped.
        if (st.pending.empty()) {
          Stray(type, &st, "an answer to no request", 0);
          return {};
        }
        auto p = std::move(st.pending.front());
        st.pending.pop_front();
        p->done = true;
        p->ok = type == kMsgChannelSuccess;
        return {};
      }
    }
    return {};
  }

  // A message of the peer's for a channel it has closed. RFC 4254 asks a
  // party to send nothing on a channel after its CLOSE, but not its peer to
  // end the connection for it, and OpenSSH's client does not: it drops
  // what comes for a channel the peer has closed, answering a request that
  // wants a reply with failure while its own CLOSE has not gone out, and a
  // request or a window adjust for a number it does not know. So the
  // message is dropped, once its fields are read: a malformed one still
  // ends the connection.
  //
  // For a channel both sides have closed, nothing is answered: our CLOSE
  // has gone, and the peer may already have given its own number to
  // another channel. For a number never given, what OpenSSH's client ends
  // the connection for (data, EOF, CLOSE, an answer to an open) ends it
  // here too.
  errors::Status NotOpen(uint8_t type, uint32_t id, Reader& r, bool closed) {
    if (auto want = LateFields(type, r); !want) return errors::Fail(want.error());
    const bool opening = type == kMsgChannelOpenConfirmation || type == kMsgChannelOpenFailure;
    const bool tolerated = type == kMsgChannelRequest || type == kMsgChannelWindowAdjust ||
                           type == kMsgChannelSuccess || type == kMsgChannelFailure;
    if (closed && opening)
      return errors::Fail(
          Protocol(text::Sprintf("message %d for channel %d out of place", type, id)));
    if (!closed && !tolerated)
      return errors::Fail(Protocol(text::Sprintf("message %d for unknown channel %d", type, id)));
    Dropped(type, id, closed ? "closed" : "never opened");
    return {};
  }

  // A message for st after the peer's CLOSE, which the owner answers
  // (PeerClose::kByOwner) and has not yet: a request that wants a reply is
  // answered with failure, after the answers the owner still owes. Called
  // with the lock held, which it releases.
  errors::Status AfterPeerClose(uint8_t type, ChannelState& st, Reader& r,
                                std::unique_lock<std::mutex>& lock) {
    auto want = LateFields(type, r);
    if (!want) return errors::Fail(want.error());
    const uint32_t id = st.local_id;
    errors::Status s;
    if (*want && !st.local_closed) {
      if (st.replies_owed > 0) {
        ++st.late_failures_owed;
      } else {
        s = core_.SendOnChannel(c_, st, lock, Writer(kMsgChannelFailure).Uint32(st.remote_id),
                                true);
      }
    }
    if (lock.owns_lock()) lock.unlock();
    Dropped(type, id, "closed by the peer");
    return s;
  }

  // Reads the fields of a channel message that is dropped: whether it is
  // a request that wants a reply, or the error of one that is malformed.
  static errors::Result<bool> LateFields(uint8_t type, Reader& r) {
    bool ok = true;
    switch (type) {
      case kMsgChannelOpenConfirmation:
        ok = r.Uint32() && r.Uint32() && r.Uint32();
        break;
      case kMsgChannelOpenFailure:
        ok = r.Uint32() && r.Text();
        break;
      case kMsgChannelWindowAdjust:
        ok = bool(r.Uint32());
        break;
      case kMsgChannelExtendedData:
        ok = r.Uint32() && r.String();
        break;
      case kMsgChannelData:
        ok = bool(r.String());
        break;
      case kMsgChannelRequest: {
        auto name = r.Text();
        auto want = r.Bool();
        if (!name || !want) return errors::Fail(Malformed("channel request"));
        return *want;
      }
      default:
        break;
    }
    if (!ok) return errors::Fail(Malformed(text::Sprintf("channel message %d", type)));
    return false;
  }

  static void Dropped(uint8_t type, uint32_t id, const char* state) {
    slog::Default().Debug("ssh: dropped a message for a channel that is not open",
                          slog::Int64("type", type), slog::Uint64("channel", id),
                          slog::String("channelState", state));
  }

  // A message the peer should not have sent on an open channel (st), or
  // for the connection (null), which costs it no more than the message:
  // one debug line, and the connection goes on. bytes: the data dropped.
  static void Stray(uint8_t type, const ChannelState* st, const char* what, size_t bytes) {
    const slog::Logger log = slog::Default();
    if (!log.Enabled(slog::Level::kDebug)) return;
    std::vector<slog::Attr> attrs = {slog::Int64("type", type), slog::String("what", what)};
    if (st) {
      attrs.push_back(slog::Uint64("channel", st->local_id));
      attrs.push_back(slog::Uint64("window", st->local_window));
    }
    if (bytes > 0) attrs.push_back(slog::Uint64("bytes", bytes));
    log.Debug("ssh: dropped a message the peer should not have sent", attrs);
  }

  // The peer's EOF or close, the first of them: the requests before it.
  static void NoteEnd(ChannelState& st) {
    if (st.end_seen) return;
    st.end_seen = true;
    st.requests_before_end = st.requests_in;
  }

  // Which of a channel's waiters the message in hand wakes.
  enum : uint8_t { kWakeData = 1, kWakeWindow = 2, kWakeCtl = 4 };

  const ctx::Context& c_;
  ConnCore& core_;
  // The channel whose queue of requests the last packet filled, or the
  // connection's queue it filled.
  std::shared_ptr<ChannelState> waiting_for_;
  bool globals_full_ = false;
  // The last request read made the queued ones hold their bound.
  bool bytes_full_ = false;
  uint8_t wake_ = 0;
  // What ends with the peer's CLOSE of the channel in hand, run once mu is
  // let go.
  std::vector<ctx::CancelFunc> ended_;
};

}  // namespace

errors::Status Connection::Run(const ctx::Context& c) {
  Dispatcher d(c, *core_);
  errors::Error err;
  while (true) {
    if (auto s = d.WaitForOwners(); !s) {
      err = s.error();
      break;
    }
    auto p = core_->t.Read(c);
    if (!p) {
      err = p.error();
      break;
    }
    core_->last_received.store(std::chrono::steady_clock::now().time_since_epoch().count(),
                               std::memory_order_relaxed);
    if (auto s = d.Handle(*p); !s) {
      err = s.error();
      if (errors::Is(err, ErrProtocol()) || errors::Is(err, ErrMalformed()))
        core_->t.Disconnect(c, kDisconnectProtocolError, err.Message());
      break;
    }
  }
  core_->t.Close();
  std::vector<ctx::CancelFunc> ended;
  {
    std::lock_guard lock(core_->mu);
    core_->err = err;
    ended = core_->CloseLocked();
  }
  for (auto& cancel : ended) cancel();
  return errors::Fail(err);
}

}  // namespace ssh
