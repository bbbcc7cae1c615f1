/*
 * Runs bound actions when a signal is raised, under that signal's lock, and lets a derived signal
 * follow its parent by binding its own raise() there; locks are therefore taken parent first, then
 * child.
 */
#include "rrdtool/cancel.hpp"

#include <utility>

namespace tarvex::rrdtool {

std::shared_ptr<CancelSignal> CancelSignal::make() {
  return std::shared_ptr<CancelSignal>(new CancelSignal);
}

std::shared_ptr<CancelSignal> CancelSignal::derive(const std::shared_ptr<CancelSignal>& parent) {
  auto sig = make();
  if (parent) {
    // The link is removed (under the parent's lock) before *raw goes away.
    CancelSignal* raw = sig.get();
    sig->parentLink_ = onRaise(parent, [raw] { raw->raise(); });
  }
  return sig;
}

// Unbinding waits for the parent's lock, so a raise() coming from the parent has ended before the
// members it uses are destroyed.
CancelSignal::~CancelSignal() { parentLink_.reset(); }

void CancelSignal::raise() {
  std::lock_guard lock(mu_);
  if (raised_.exchange(true, std::memory_order_acq_rel)) return;
  for (auto& [id, fn] : actions_) fn();
  actions_.clear();
}

CancelSignal::Registration CancelSignal::onRaise(const std::shared_ptr<CancelSignal>& sig,
                                                 std::function<void()> fn) {
  if (!sig) return {};
  std::lock_guard lock(sig->mu_);
  // Tested under the lock raise() holds, so fn is either stored in time or run here, not lost.
  if (sig->raised()) {
    fn();
    return {};
  }
  uint64_t id = sig->nextId_++;
  sig->actions_.emplace(id, std::move(fn));
  return Registration(Binding{sig, id});
}

void CancelSignal::remove(uint64_t id) {
  std::function<void()> dropped;  // destroyed outside the lock
  std::lock_guard lock(mu_);
  if (auto it = actions_.find(id); it != actions_.end()) {
    dropped = std::move(it->second);
    actions_.erase(it);
  }
}

void CancelSignal::Unbind::operator()(const Binding& b) const {
  if (auto sig = b.sig.lock()) sig->remove(b.id);
}

}  // namespace tarvex::rrdtool
