#include "utils/copier.h"

#include "logfields/logfields.h"
#include "utils/utils.h"

namespace utils {

std::unique_ptr<Copier> NewCopier(const ctx::Context& parent, int64_t id, bool half_close,
                                  std::string_view name, std::shared_ptr<stream::ReadWriteCloser> a,
                                  std::shared_ptr<stream::ReadWriteCloser> b,
                                  std::string_view chan_type) {
  auto c = std::make_unique<Copier>();
  c->Id = id;
  c->Log = slog::Default().With(slog::Int64("cid", id), slog::String("copier", std::string(name)));
  auto [child, cancel] = ctx::WithCancel(parent);
  c->Context = child;
  c->CancelFunc = cancel;
  c->A = std::move(a);
  c->B = std::move(b);
  c->HalfClose = half_close;
  c->chanType = chan_type;
  return c;
}

Copier::~Copier() {
  std::vector<std::jthread> threads;
  {
    std::lock_guard lock(threads_mu_);
    threads.swap(threads_);
  }
  if (threads.empty()) return;
  CopierClose(*this);
  for (auto& t : threads) t.join();
}

void Copier::CopyOne(stream::ReadWriteCloser& dst, stream::ReadWriteCloser& src, bool into_a) {
  stream::CopyResult r = stream::Copy(dst, src);
  if (r.err) {
    if (IsClosedConnError(r.err)) {
      // Owners see a plain end of stream rather than how it was closed.
      CopierSaveError(*this, stream::ErrEOF());
    } else {
      Log.Error("Copying data failed", logfields::Error(r.err));
      CopierSaveError(*this, r.err);
    }
  }
  EndDirection(dst, into_a);
}

void Copier::EndDirection(stream::ReadWriteCloser& dst, bool into_a) {
  if (HalfClose) {
    if (auto* hc = dynamic_cast<stream::WriteHalfCloser*>(&dst)) {
      Log.Debug("Half-closing dst");
      if (chanType == kSessionChannel) {
        Log.Debug("Waiting for exit-status", slog::String("chanType", chanType));
        if (WaitExitStatus.WaitFor(kExitStatusWait)) {
          Log.Debug("Half-Close: Got exit-status");
        } else {
          Log.Debug("Half-Close: exit-status timed out");
        }
        Log.Debug("Done waiting for exit-status", slog::String("chanType", chanType));
      }
      (void)hc->CloseWrite();
    }
  }
  Log.Debug(std::string(into_a ? "B => A" : "A => B") + " copyData complete");
  CancelFunc();
  // The wait groups fall last: whoever waits for a direction to end then
  // finds all of its end done (half-close, cancel). Past the last Done the
  // owner may close and destroy the copier, so nothing of it is used after.
  (into_a ? WaitGroupBA : WaitGroupAB).Done();
  WaitGroup.Done();
}

void CopyData(Copier& c) {
  conc::ReservedThreads none;
  CopyData(c, none);
}

void CopyData(Copier& c, conc::ReservedThreads& threads) {
  c.WaitGroup.Add(2);
  c.WaitGroupAB.Add(1);
  c.WaitGroupBA.Add(1);
  for (bool into_a : {true, false}) {
    stream::ReadWriteCloser& dst = into_a ? *c.A : *c.B;
    stream::ReadWriteCloser& src = into_a ? *c.B : *c.A;
    auto t = threads.Start([&c, &dst, &src, into_a] { c.CopyOne(dst, src, into_a); });
    if (t) {
      std::lock_guard lock(c.threads_mu_);
      c.threads_.push_back(std::move(*t));
      continue;
    }
    errors::Error err = errors::Errorf("starting copy thread: %w", t.error());
    c.Log.Error("Copying data failed", logfields::Error(err));
    CopierSaveError(c, err);
    // Without this direction the relay cannot go on: both ends are closed,
    // not half-closed in turn (that may wait on what the owner has yet to
    // start), and the direction counts as ended.
    CopierClose(c);
    (into_a ? c.WaitGroupBA : c.WaitGroupAB).Done();
    c.WaitGroup.Done();
  }
}

void CopierClose(Copier& c) {
  if (c.CancelFunc) c.CancelFunc();
  if (c.A) (void)c.A->Close();
  if (c.B) (void)c.B->Close();
}

errors::Error CopierGetError(const Copier& c) { return c.OnceError.If(); }

void CopierSaveError(Copier& c, const errors::Error& err) { c.OnceError.Return(err); }

}  // namespace utils
