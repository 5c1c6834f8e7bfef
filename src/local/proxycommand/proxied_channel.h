// The first form of the bridge's channel relay: the pair's data goes both
// ways through the two-way copier (utils/copier.h), standard error from the
// opened leg to the accepted one, channel requests both ways with their
// answers (each reported to the traffic observer), and the pair is closed
// in a fixed order: after the first EOF it drains until a peer closes its
// leg, then the other leg is closed once what came before has gone on, and
// the first is closed (answering its peer) once the other side's peer has
// closed too, or did not in time (CloseInTurn). A session's EOF towards the
// other side waits up to 100 ms for a forwarded "exit-status", and goes
// behind every request that has come by then (Leg::AwaitAheadOfEOF).
//
// Also the proxied requester: a relay without channels that replays a
// session's early requests onto the target's session channel; its failures
// end nothing but itself.
#pragma once

#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "conc/reserve.h"
#include "conc/waitgroup.h"
#include "ctx/ctx.h"
#include "errors/errors.h"
#include "local/proxycommand/leg.h"
#include "local/proxycommand/observer.h"
#include "utils/copier.h"

namespace local::proxycommand {

class ProxiedChannel {
 public:
  // A relay of one pair; starts nothing. A null observer means the null
  // observer. The relay never closes the observer: the connection shares
  // it, and the bridge closes it at its end.
  ProxiedChannel(int64_t id, const ctx::Context& bridge, std::shared_ptr<Leg> opened,
                 std::shared_ptr<Leg> accepted, std::string chan_type,
                 std::shared_ptr<RequestObserver> observer);
  // The proxied requester.
  static std::unique_ptr<ProxiedChannel> NewRequester(const ctx::Context& bridge,
                                                      std::shared_ptr<RequestObserver> observer);
  ~ProxiedChannel();

  // The threads Run starts: the two data copies, the standard error copy
  // and each leg's request pump.
  static constexpr size_t kThreads = utils::kCopyThreads + 3;

  // Relays until the pair is closed; returns the error that ended it (the
  // observer's when it ended, else the first error saved; stream::ErrEOF
  // for a pair ended by a closed connection), or none. The threads come
  // from threads while it has some.
  errors::Status Run();
  errors::Status Run(conc::ReservedThreads& threads);

  // Reports request and sends it on dest; when it wants a reply, from's
  // answers (Leg::Answers) give it dest's answer once it comes, in order,
  // without waiting here. A failure is logged, saved and starts the
  // teardown. from must outlive this relay. With at_once the request goes
  // out on this thread rather than the queue's sender: only while nothing
  // of from's is queued before it.
  void SendRequest(Leg& dest, const ssh::Request& request, Leg& from, bool at_once = false);

 private:
  ProxiedChannel() = default;
  void ServiceRequests(Leg& src, Leg& dest);
  void CopyStderr();
  errors::Status CloseAndDrain(const errors::Error& err);
  void Fail(const errors::Error& err);
  // Closes the answers of the legs this relay gave answers to.
  void CloseAnswers();

  std::unique_ptr<utils::Copier> copier_;
  int64_t chan_id_ = 0;
  std::shared_ptr<Leg> client_channel_;  // the opened leg
  std::shared_ptr<Leg> server_channel_;  // the accepted leg
  bool session_ = false;                 // the pair relays a session
  conc::WaitGroup req_wait_group_;
  ctx::Context req_ctx_;
  ctx::CancelFunc req_cancel_;
  ctx::CancelFunc stderr_done_;  // raised when the standard error copy ends
  std::shared_ptr<RequestObserver> observer_;
  std::mutex answering_mu_;
  std::set<Leg*> answering_;
};

}  // namespace local::proxycommand
