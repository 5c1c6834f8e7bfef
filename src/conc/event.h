// Event: a one-shot signal that any number of threads wait on. It fires once
// (Fire is idempotent) and stays fired; waiters block until then, race it
// against their own context, or poll its descriptor beside their sockets.
// The done signal of long-lived objects (an SSH client, a transport) is one.
// All members are safe from any thread.
#pragma once

#include "ctx/ctx.h"
#include "errors/errors.h"

namespace conc {

class Event {
 public:
  Event();
  Event(const Event&) = delete;
  Event& operator=(const Event&) = delete;

  // Fires the event: every waiter returns, now and later. Idempotent.
  void Fire();
  bool Fired() const { return fired_.Done(); }

  // Returns once the event has fired. Fails with c's error when c ends
  // first.
  errors::Status Wait(const ctx::Context& c) const;

  // A descriptor that polls readable once the event has fired. It belongs to
  // the event: do not read or close it. Fails with the system error when the
  // process is out of descriptors.
  errors::Result<int> Fd() const { return fired_.DoneFd(); }

  // A context that ends (with ctx::Canceled()) when the event fires, for
  // calls that take a context to stop them.
  const ctx::Context& AsContext() const { return fired_; }

 private:
  ctx::Context fired_;
  ctx::CancelFunc fire_;
};

}  // namespace conc
