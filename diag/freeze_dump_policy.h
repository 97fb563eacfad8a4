// How many automatic freeze dumps a run writes: one per class (hard
// freezes; every other wedge) after a success, up to three failed attempts
// per class, with consecutive bad samples grouped into episodes.
#pragma once
#include <cstdint>

struct FreezeDumpPolicy {
  uint32_t dumps_written;
  uint32_t dumps_failed;
  uint32_t suppressed;      // dump-worthy episodes whose class was already done
  uint32_t healthy_streak;  // consecutive healthy samples inside an episode
  uint32_t episode_kind;    // the kind that opened the episode (1 after an upgrade)
  uint32_t pending_kind;    // kind of the dump granted and not yet reported
  uint32_t soft_failures, hard_failures;
  uint32_t soft_done, hard_done;
  uint32_t in_episode;
};

// 1 when a dump of this sample's kind should be written now (pending_kind
// then holds it); suppress (a fatal reason is set) always gives 0.
int freeze_dump_policy_observe(FreezeDumpPolicy* p, uint32_t kind, int suppress);
// Reports the outcome of the granted dump.
void freeze_dump_policy_record_result(FreezeDumpPolicy* p, int ok);
