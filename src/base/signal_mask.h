// The one owner of the process's signal mask: every place that blocks
// signals, restores the mask or unblocks one goes through here, so that
// what a wait sees as "the mask before" is always the one that was there.
//
// A block that is to be undone is an object: it blocks in its constructor,
// keeps the mask that was there, which a wait that must unblock the same
// signals atomically (pselect) takes from it, and puts that mask back in
// its destructor. A block for the rest of the process's life, on its way
// out, and an unblock at start are plain calls.

#ifndef IFPULSE_BASE_SIGNAL_MASK_H_
#define IFPULSE_BASE_SIGNAL_MASK_H_

#include <signal.h>

#include <initializer_list>

namespace ifpulse {

// The set that holds exactly `signals`.
sigset_t signal_set(std::initializer_list<int> signals);

// Holds `signals` back for its lifetime, then restores the mask that was
// there before, leaving errno as it found it.
class SignalsBlocked {
 public:
  explicit SignalsBlocked(const sigset_t& signals);
  SignalsBlocked(const SignalsBlocked&) = delete;
  SignalsBlocked& operator=(const SignalsBlocked&) = delete;
  ~SignalsBlocked();

  // The mask from before the block, for a wait that unblocks as it waits.
  const sigset_t& previous() const { return previous_; }

 private:
  sigset_t previous_{};
};

// Sets the mask to `mask` for its lifetime, then restores the one that was
// there before, leaving errno as it found it: for a wait that cannot
// unblock signals as it begins, and so unblocks them just before.
class MaskReplaced {
 public:
  explicit MaskReplaced(const sigset_t& mask);
  MaskReplaced(const MaskReplaced&) = delete;
  MaskReplaced& operator=(const MaskReplaced&) = delete;
  ~MaskReplaced();

 private:
  sigset_t previous_{};
};

// Holds `signals` back for the rest of the process's life.
void block_signals(const sigset_t& signals);

// Lets `signals` through, one that a parent blocked before exec included.
void unblock_signals(const sigset_t& signals);

}  // namespace ifpulse

#endif  // IFPULSE_BASE_SIGNAL_MASK_H_
