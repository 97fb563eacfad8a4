/*
 * Decides which bad samples earn a freeze dump, as a small state machine held wholly in the
 * caller's FreezeDumpPolicy. Observing a bad sample opens an episode and may grant a dump by
 * setting pending_kind; a run of healthy samples closes it. A grant must be answered through
 * freeze_dump_policy_record_result, which marks the class done or lets a later sample retry.
 */
#include "diag/freeze_dump_policy.h"

namespace {

constexpr uint32_t kHardFreeze = 1;
constexpr uint32_t kFatal = 4;
constexpr uint32_t kHealthyToClose = 20;
constexpr uint32_t kMaxFailures = 3;

void close_episode(FreezeDumpPolicy* p) {
  p->healthy_streak = 0;
  p->episode_kind = 0;
  p->in_episode = 0;
}

int hard_check(FreezeDumpPolicy* p) {
  if (p->hard_done) {
    ++p->suppressed;
    return 0;
  }
  p->pending_kind = kHardFreeze;
  return 1;
}

}  // namespace

int freeze_dump_policy_observe(FreezeDumpPolicy* p, uint32_t kind, int suppress) {
  if (!p || suppress) return 0;
  if (kind >= 1 && kind <= 5) {
    if (kind == kFatal) return 0;
    p->healthy_streak = 0;
    if (p->in_episode) {
      // Inside an episode only an upgrade to a hard freeze matters.
      if (kind != kHardFreeze || p->episode_kind == kHardFreeze) return 0;
      // Marking the episode hard first makes its further hard samples return 0 above, so the
      // upgrade is granted or counted as suppressed once.
      p->episode_kind = kHardFreeze;
      return hard_check(p);
    }
    p->in_episode = 1;
    p->episode_kind = kind;
    if (kind == kHardFreeze) return hard_check(p);
    if (p->soft_done) {
      ++p->suppressed;
      return 0;
    }
    p->pending_kind = kind;
    return 1;
  }
  if (kind == 0 && p->in_episode) {
    // The 20th healthy sample in a row closes the episode; a bad sample other than a fatal one
    // restarts the count.
    if (p->healthy_streak + 1 >= kHealthyToClose) close_episode(p);
    else ++p->healthy_streak;
  }
  return 0;
}

void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int ok) {
  if (!p || p->pending_kind == 0) return;
  const bool hard = p->pending_kind == kHardFreeze;
  if (ok) {
    (hard ? p->hard_done : p->soft_done) = 1;
    ++p->dumps_written;
  } else {
    ++p->dumps_failed;
    uint32_t& failures = hard ? p->hard_failures : p->soft_failures;
    if (++failures >= kMaxFailures) (hard ? p->hard_done : p->soft_done) = 1;
    close_episode(p);  // the next bad sample opens a new episode and tries again
  }
  p->pending_kind = 0;
}
