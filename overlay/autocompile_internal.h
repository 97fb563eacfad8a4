// State of the background compile job, shared by the job and its
// diagnostics. One job at a time; see autocompile.h.
#pragma once
#include <sys/types.h>

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/types.h"

struct OverlayPreparedDll;

struct AutocompilePublication {
  AutocompilePublication* next;
  OverlayPreparedDll* prepared;  // null until prepared
  char path[768];
};

constexpr size_t kAutocompileTail = 8192;
constexpr size_t kAutocompileLine = 1024;

struct AutocompileJob {
  // Configuration (emulation thread only).
  std::string command;           // the text the checks and the status read
  std::vector<std::string> argv;  // the runtime's own command; empty: shell
  std::string cwd, cache_dir, captures;
  bool lock_created = false;

  // The lock guards everything below except the atomics and the lifetime
  // counters.
  std::mutex lock;
  std::condition_variable cv;
  std::atomic<int> state{0};  // 0 idle, 1 running, 2 done
  std::atomic<int> exit_code{-1};
  pid_t pid = 0;  // the running child, 0 when none
  std::thread prepare, watch;

  char line[kAutocompileLine] = {};
  size_t line_len = 0;
  bool overflow = false;
  char tail[kAutocompileTail] = {};
  size_t tail_len = 0;

  AutocompilePublication *raw_head = nullptr, *raw_tail = nullptr;
  AutocompilePublication *ready_head = nullptr, *ready_tail = nullptr;
  u32 ready_count = 0, ready_high = 0, preparing = 0, commit_active = 0;
  bool stop = false, input_done = false;

  // Per run.
  u32 dropped = 0, unparsable = 0, load_failures = 0;
  u32 prepare_attempts = 0, prepare_failures = 0, prepare_retries = 0, prepare_giveups = 0;
  u64 prepare_total_us = 0, prepare_max_us = 0, prepare_last_us = 0;
  u32 shard_ok = 0, shard_failed = 0, shard_skipped = 0;
  bool result_seen = false;

  // Lifetime (emulation thread only).
  u32 runs = 0, fails = 0, rescans = 0, consecutive_fails = 0, shard_fail_total = 0;
  u64 next_request_ms = 0;  // 0: no restriction
};

// Never destroyed: a process that exits without autocompile_shutdown must
// not destroy running threads or the condition they wait on.
extern AutocompileJob& g_ac;
