// The one owner of the process's signal mask: every place that blocks
// signals, restores the mask or unblocks one goes through here, so that
// what a wait sees as "the mask before" is always the one that was there.
//
// A change that is to be undone is an object: it blocks (or sets the mask)
// in its constructor, keeps the mask that was there, which a wait that must
// unblock the same signals atomically (pselect) takes from it, and puts
// that mask back in its destructor. A block for the rest of the process's
// life, on its way out, and an unblock at start are plain calls.

#ifndef IFPULSE_BASE_SIGNAL_MASK_H_
#define IFPULSE_BASE_SIGNAL_MASK_H_

#include <signal.h>

#include <initializer_list>

namespace ifpulse {

// The set that holds exactly `signals`.
sigset_t signal_set(std::initializer_list<int> signals);

// Changes the mask for its lifetime, as sigprocmask does with `how`, then
// restores the mask that was there before, leaving errno as it found it.
class ScopedMask {
 public:
  ScopedMask(int how, const sigset_t& signals);
  ScopedMask(const ScopedMask&) = delete;
  ScopedMask& operator=(const ScopedMask&) = delete;
  ~ScopedMask();

  // The mask from before the change, for a wait that unblocks as it waits.
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_{};
};

// Holds `signals` back for its lifetime.
class SignalsBlocked : public ScopedMask {
 public:
  explicit SignalsBlocked(const sigset_t& signals)
      : ScopedMask(SIG_BLOCK, signals) {}
};

// Sets the mask to `mask` for its lifetime: for a wait that cannot unblock
// signals as it begins, and so unblocks them just before.
class MaskReplaced : public ScopedMask {
 public:
  explicit MaskReplaced(const sigset_t& mask) : ScopedMask(SIG_SETMASK, mask) {}
};

// Holds `signals` back for the rest of the process's life.
void block_signals(const sigset_t& signals);

// Lets `signals` through, one that a parent blocked before exec included.
void unblock_signals(const sigset_t& signals);

}  // namespace ifpulse

#endif  // IFPULSE_BASE_SIGNAL_MASK_H_
