// Save and load requests, taken at the guest's interrupt check.
//
// A good load ends in psx_scheduler_resume_at, a long jump into the
// scheduler loop: savestate_poll and the functions between it and that
// jump hold nothing with a destructor (plain buffers only).
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <vector>

#include "core/interrupts.h"
#include "core/psx_cycles.h"
#include "core/traps.h"
#include "disc/cdrom.h"
#include "frontend/frontend_service.h"
#include "platform/clock.h"
#include "platform/file_util.h"
#include "platform/text_buf.h"
#include "state/boot_state.h"
#include "state/psx_netplay.h"
#include "state/psx_netplay_rb.h"
#include "state/savestate.h"

namespace {

// How long a save may wait for a resume point before it is reported as failed.
constexpr u64 kDeferLimitMs = 2000;
constexpr u32 kExceptionVectorRom = 0xBFC00180;
constexpr u32 kExceptionVectorRam = 0x80000080;

// Everything a request leaves for the poll. Requests only fill this in; the work is done in
// savestate_poll at a guest interrupt check, and the outcome is read back through the take
// functions, the status text and the frontend notification. A slot of -1 means none.
struct Requests {
  int save_pending = -1;
  int load_pending = -1;
  // An owned copy of a state handed over in memory. While it is set, a load reads it instead of
  // the slot's file.
  u8* blob = nullptr;
  size_t blob_length = 0;
  // The slot whose wait has already been announced and timed, so the message is printed once per
  // wait and not at each check.
  int deferred_slot = -1;
  u64 defer_start_ms = 0;
  u32 last_save_pc = 0;
  int save_failed = 0, load_failed = 0, load_completed = 0;
  // Goes up by one per finished operation, so a reader can tell a new result from the last one
  // even if both ended the same way.
  u32 generation = 0;
  int status_pending = 0;
  int last_ok = 0;
  int last_op_load = 0;
  int last_slot = -1;
};
Requests s_rq;

// Times only the wait of a deferred save. The load timings read the platform clock directly.
u64 (*s_now_ms)() = platform::mono_ms;

// A resume pc the loader refused, for the message of that case.
u32 s_refused_resume_pc = 0;
// A flag of its own, because a refused pc may itself be 0.
bool s_resume_pc_refused = false;

// Why the last operation that ended failed, shown with its on-screen result.
const char* s_failure_reason = "";
constexpr const char* kNoSafeMoment = "no safe moment to save, try again";
constexpr const char* kNoStates = "save states are not available";

// The player's words for what the container writer or loader ran into.
const char* failure_words(BootStateFailure f) {
  switch (f) {
    case BootStateFailure::kNone: return "";
    case BootStateFailure::kNoSpace: return "no space left on the disk";
    case BootStateFailure::kNotWritable: return "the save folder is write-protected";
    case BootStateFailure::kWriteFailed: return "the file could not be written";
    case BootStateFailure::kOutOfMemory: return "out of memory";
    case BootStateFailure::kMissing: return "the file is missing";
    case BootStateFailure::kUnreadable: return "the file cannot be read";
    case BootStateFailure::kDamaged: return "the file is damaged";
    case BootStateFailure::kOtherBuild: return "saved by another build";
    case BootStateFailure::kOtherBios: return "saved with another BIOS";
    case BootStateFailure::kOtherGame: return "saved from another game";
    case BootStateFailure::kCannotResume: return "the state cannot be resumed";
    case BootStateFailure::kInternal: return "an internal error";
  }
  return "";
}

bool slot_ok(int slot) { return slot >= 0 && slot < kSavestateSlots; }

// The refusals every request shares; netplay ones only for user requests.
bool may_request(bool check_netplay, const char* not_configured) {
  // Requests made by the netplay protocol pass false here; a user's request is refused for as long
  // as a session is active.
  if (check_netplay && psx_netplay_active()) {
    std::fputs(psx_netplay_is_host() ? "savestate: during netplay use host Shift+F / F (synced path)\n"
                                     : "savestate: netplay guest cannot save/load (host-only)\n",
               stderr);
    return false;
  }
  if (!savestate_configured()) {
    std::fputs(not_configured, stderr);
    return false;
  }
  return true;
}

// Returns 1 when the save is queued, not when it is written. A newer request replaces a waiting
// one, and clearing deferred_slot gives it a full time limit of its own.
int queue_save(int slot, bool check_netplay) {
  if (!may_request(check_netplay, "savestate: not configured\n") || !slot_ok(slot)) return 0;
  s_rq.save_failed = 0;
  s_rq.last_save_pc = 0;
  s_rq.deferred_slot = -1;
  s_rq.save_pending = slot;
  s_rq.status_pending = 1;
  s_rq.last_op_load = 0;
  s_rq.last_slot = slot;
  return 1;
}

int queue_load(int slot, bool check_netplay) {
  if (!may_request(check_netplay, "savestate: not configured\n") || !slot_ok(slot)) return 0;
  // A successful load ends in a jump into the scheduler loop, so without that scheduler the
  // request is turned down at once.
  if (!psx_hle_scheduler_enabled()) {
    std::fputs("savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run "
               "cannot load states.\n",
               stderr);
    return 0;
  }
  s_rq.load_pending = slot;
  s_rq.last_slot = slot;
  s_rq.load_failed = 0;
  s_rq.load_completed = 0;
  s_rq.status_pending = 1;
  s_rq.last_op_load = 1;
  return 1;
}

void drop_blob() {
  std::free(s_rq.blob);
  s_rq.blob = nullptr;
  s_rq.blob_length = 0;
}

// Ends an operation; a failure says why (a success clears the reason).
void finish(bool ok, const char* reason = "") {
  ++s_rq.generation;
  s_rq.status_pending = 0;
  s_rq.last_ok = ok ? 1 : 0;
  // The pointer is kept, not the text, so a reason must be a string that lives as long as the
  // program. The callers here pass literals.
  s_failure_reason = ok ? "" : reason;
}

// A pc the guest can resume at: not null in its low 31 bits, aligned, not
// an exception vector, and known to the dispatcher.
bool usable_resume_pc(u32 pc) {
  // Masking the top bit makes 0x80000000 count as null just like 0.
  return (pc & 0x7FFFFFFF) != 0 && (pc & 3) == 0 && pc != kExceptionVectorRom &&
         pc != kExceptionVectorRam && psx_is_dispatchable(pc);
}

// What a loaded state may resume at; records a refusal for the message.
int loaded_resume_pc_ok(u32 pc) {
  // Passed to the loader as its check on the pc in the container. It notes the refused value, so
  // that poll_load can name it instead of printing the general message.
  const bool ok = pc != 0 && (pc & 3) == 0 && psx_is_dispatchable(pc) && pc != 0x80000000 &&
                  pc != kExceptionVectorRam && pc != kExceptionVectorRom;
  if (!ok) {
    s_resume_pc_refused = true;
    s_refused_resume_pc = pc;
  }
  return ok ? 1 : 0;
}

struct ResumeChoice {
  u32 hint, cpu_pc, compiled, last, sticky, ra, chosen;
  int safe;
  u32 site;
};

// Takes the first usable candidate, starting with the interrupt context's own pc if it has one,
// then the caller's hint. Whether a snapshot is allowed is asked for that one alone; if the answer
// is no, later candidates are not tried. All the values stay in the result for the log line.
ResumeChoice choose_resume_pc(const CPUState* cpu, u32 hint) {
  ResumeChoice c{};
  c.hint = hint;
  c.cpu_pc = cpu ? cpu->pc : 0;
  c.compiled = psx_compiled_irq_resume_pc();
  c.last = psx_last_irq_check_pc();
  c.sticky = psx_netplay_rb_sticky_bb_pc();
  c.ra = cpu ? cpu->gpr[31] : 0;
  c.site = psx_irq_resume_context_snapshot_site();
  // Six fixed candidates and the optional one from the interrupt context.
  u32 candidates[7];
  int n = 0;
  if (c.site != 0) candidates[n++] = psx_irq_resume_context_snapshot_pc();
  for (u32 pc : {c.hint, c.cpu_pc, c.compiled, c.last, c.sticky, c.ra}) candidates[n++] = pc;
  for (int i = 0; i < n && c.chosen == 0; ++i)
    if (usable_resume_pc(candidates[i])) c.chosen = candidates[i];
  c.safe = psx_irq_resume_context_snapshot_safe_at(c.chosen);
  return c;
}

void print_no_resume(const char* lead, int slot, const ResumeChoice& c) {
  std::fprintf(stderr,
               "savestate: %s slot %d — no safe resume PC (hint=0x%08X cpu=0x%08X "
               "compiled=0x%08X last=0x%08X sticky=0x%08X ra=0x%08X safe=%d site=%d)\n",
               lead, slot, c.hint, c.cpu_pc, c.compiled, c.last, c.sticky, c.ra, c.safe,
               static_cast<int>(c.site));
}

// The thumbnail is written before the state: a save killed between the two
// renames leaves the old state beside a newer picture, never a new state
// beside an old one. A thumbnail that cannot be written takes the stale one
// with it; a state that cannot be written gets its previous thumbnail back.
bool save_state_and_thumb(const CPUState* cpu, u32 bios, u32 entry, const char* path, int slot) {
  char thumb[600];
  const bool named = savestate_thumb_path(slot, thumb, sizeof thumb) != 0;
  // The vector is allowed here because this function returns, and so destroys it, before a load
  // can make its jump.
  std::vector<u8> previous;
  // The old thumbnail must be read before the capture below replaces it.
  const bool had_previous = named && platform::read_file_capped(thumb, 1u << 20, previous);
  const bool wrote_thumb = savestate_capture_thumb(slot) != 0;
  if (named && !wrote_thumb) ::unlink(thumb);
  if (boot_state_save(cpu, bios, entry, path) != 0) return true;
  if (wrote_thumb) {
    if (had_previous) platform::write_file_atomic(thumb, previous.data(), previous.size());
    else ::unlink(thumb);
  }
  return false;
}

// Writes the state with the chosen pc and reports the outcome. The request is cleared first, so a
// failed save is not repeated at the next check.
void save_now(const CPUState* cpu, int slot, u32 pc, u32 hint) {
  s_rq.save_pending = -1;
  s_rq.deferred_slot = -1;
  char path[600];
  u32 bios = 0, entry = 0;
  savestate_get_integrity(&bios, &entry);
  bool ok = false;
  // Stands if no path can be made for the slot; otherwise the writer's own reason replaces it.
  const char* reason = kNoStates;
  if (savestate_slot_path(slot, path, sizeof path)) {
    if (hint == 0)
      std::fprintf(stderr, "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot,
                   pc);
    // The chosen pc goes into a copy, as the guest carries on from its own.
    CPUState copy = *cpu;
    copy.pc = pc;
    ok = save_state_and_thumb(&copy, bios, entry, path, slot);
    reason = failure_words(boot_state_last_failure());
    std::fprintf(stderr, "savestate: %s slot %d @ pc=0x%08X -> %s\n", ok ? "SAVED" : "SAVE FAILED",
                 slot, pc, path);
  }
  s_rq.last_save_pc = ok ? pc : 0;
  s_rq.save_failed = ok ? 0 : 1;
  // Comes before the notification, so the frontend finds the new result and its reason already in
  // place.
  finish(ok, reason);
  psx_frontend_on_savestate_notify(0, slot, ok ? 1 : 0);
}

// A queued save; false while it waits for a safe resume pc (a queued load
// waits with it).
bool poll_save(const CPUState* cpu, u32 hint) {
  const int slot = s_rq.save_pending;
  const ResumeChoice c = choose_resume_pc(cpu, hint);
  // Compares the two addresses without their segment bits: 0x80034560 and 0x00034560 are the same
  // place. Without a hint, this is the only proof that the chosen pc is where the guest goes on.
  const bool same_place = cpu != nullptr && cpu->pc != 0 && ((cpu->pc ^ c.chosen) & 0x1FFFFFFF) == 0;
  if (c.chosen != 0 && c.safe != 0 && (hint != 0 || same_place)) {
    save_now(cpu, slot, c.chosen, hint);
    return true;
  }
  if (slot != s_rq.deferred_slot) {
    s_rq.deferred_slot = slot;
    s_rq.defer_start_ms = s_now_ms();
    print_no_resume("deferring", slot, c);
  }
  // A wait that began at 5000 ms keeps returning false up to 6999 and fails at 7000.
  if (s_now_ms() - s_rq.defer_start_ms < kDeferLimitMs) return false;
  s_rq.save_pending = -1;
  s_rq.deferred_slot = -1;
  s_rq.last_save_pc = 0;
  s_rq.save_failed = 1;
  finish(false, kNoSafeMoment);
  print_no_resume("SAVE FAILED", slot, c);
  psx_frontend_on_savestate_notify(0, slot, 0);
  // A failure also returns true: the save is over, and a load queued behind it may go ahead.
  return true;
}

// Loads from the blob or the slot's file. A failure returns to the guest as it was called; a
// success ends in a jump and does not return, so all bookkeeping comes before the last line. The
// caller makes sure that cpu is not null.
void poll_load(CPUState* cpu) {
  const int slot = s_rq.load_pending;
  // Cleared before the work because nothing after the jump runs; left set, the same load would
  // start again at the next check.
  s_rq.load_pending = -1;
  const u64 t0 = platform::mono_ns();
  const bool blob = s_rq.blob != nullptr;
  const char* suffix = blob ? " [blob]" : "";
  u32 bios = 0, entry = 0;
  savestate_get_integrity(&bios, &entry);
  // Clears what an earlier load left, so the message below speaks of this one.
  s_resume_pc_refused = false;
  bool ok = false;
  const char* reason = kNoStates;
  if (blob) {
    ok = boot_state_load_buffer_checked(s_rq.blob, s_rq.blob_length, bios, entry, cpu,
                                        loaded_resume_pc_ok) != 0;
    reason = "";  // no file to speak of: the words are a slot file's
    if (!ok && !s_resume_pc_refused)
      std::fprintf(stderr, "savestate: LOAD FAILED blob (%zu bytes, entry=%08X)\n",
                   s_rq.blob_length, entry);
    // Freed on success and failure alike, and before the jump, so the next load does not pick it
    // up again.
    drop_blob();
  } else {
    char path[600];
    if (!savestate_slot_path(slot, path, sizeof path)) {
      std::fprintf(stderr, "savestate: LOAD FAILED slot %d (no path)\n", slot);
    } else {
      ok = boot_state_load_checked(path, bios, entry, cpu, loaded_resume_pc_ok) != 0;
      reason = failure_words(boot_state_last_failure());
      if (!ok && !s_resume_pc_refused)
        std::fprintf(stderr, "savestate: LOAD FAILED slot %d %s\n", slot, path);
    }
  }
  // A refused pc gets this line in place of the general failure message, for blob and file alike.
  if (s_resume_pc_refused)
    std::fprintf(stderr, "savestate: LOAD FAILED slot %d — resume pc=0x%08X (null/undispatchable)%s\n",
                 slot, s_refused_resume_pc, suffix);
  if (!ok) {
    s_rq.load_failed = 1;
    finish(false, reason);
    psx_frontend_on_savestate_notify(1, slot, 0);
    return;
  }
  const u64 t1 = platform::mono_ns();
  // The clocks and interrupts are brought in line with the loaded state before the guest resumes
  // on it.
  psx_cycles_resync_after_restore(cpu);
  interrupts_resync_after_restore();
  cdrom_accelerate_after_savestate();
  finish(true);
  s_rq.load_completed = 1;
  psx_frontend_on_savestate_loaded();
  const u64 t2 = platform::mono_ns();
  std::fprintf(stderr,
               "savestate: LOADED slot %d -> resuming pc=0x%08X (boot=%.1f frontend=%.1f "
               "poll_total=%.1f ms)%s\n",
               slot, cpu->pc, (t1 - t0) / 1e6, (t2 - t1) / 1e6, (t2 - t0) / 1e6, suffix);
  // The last call that may report anything: the jump after it abandons this stack.
  psx_frontend_on_savestate_notify(1, slot, 1);
  psx_scheduler_resume_at(cpu->pc);
}

}  // namespace

int savestate_request_save(int slot) { return queue_save(slot, true); }
int savestate_request_load(int slot) { return queue_load(slot, true); }
int savestate_request_save_protocol(int slot) { return queue_save(slot, false); }

int savestate_request_load_protocol(int slot) {
  // A blob left from an earlier request would otherwise take the place of the slot's file.
  drop_blob();
  return queue_load(slot, false);
}

int savestate_request_load_blob_protocol(const u8* data, size_t size) {
  if (!may_request(false, "savestate: load_blob — not configured\n")) return 0;
  if (data == nullptr || size < 1 || size > kBootStateMaxBytes) return 0;
  if (!psx_hle_scheduler_enabled()) {
    std::fputs("savestate: load_blob requires the HLE scheduler\n", stderr);
    return 0;
  }
  u8* copy = static_cast<u8*>(std::malloc(size));
  if (copy == nullptr) {
    std::fprintf(stderr, "savestate: load_blob malloc(%zu) failed\n", size);
    return 0;
  }
  // The new copy is complete before the old blob is dropped, so a failed allocation leaves the
  // earlier request as it was. The caller may release its data after this call.
  std::memcpy(copy, data, size);
  drop_blob();
  s_rq.blob = copy;
  s_rq.blob_length = size;
  s_rq.load_failed = 0;
  s_rq.load_completed = 0;
  // Slot 0 here only marks a load as pending; the blob decides what is loaded.
  s_rq.load_pending = 0;
  return 1;
}

int savestate_pending() { return s_rq.save_pending >= 0 || s_rq.load_pending >= 0 ? 1 : 0; }

// A queued save goes first, so a load queued with it cannot replace the state that was to be
// saved. A load without a CPU context stays queued.
void savestate_poll(CPUState* ctx, u32 resume_pc) {
  if (s_rq.save_pending < 0 && s_rq.load_pending < 0) return;
  if (s_rq.save_pending >= 0 && !poll_save(ctx, resume_pc)) return;
  if (s_rq.load_pending >= 0 && ctx != nullptr) poll_load(ctx);
}

void savestate_status_json(char* buffer, size_t size) {
  if (buffer == nullptr || size == 0) return;
  platform::TextBuf out(buffer, size);
  // Writes the members without the enclosing braces, so the caller has to supply them.
  out.add("\"generation\":%u,\"pending\":%d,\"last_ok\":%d,\"last_op\":\"%s\",\"last_slot\":%d",
          s_rq.generation, s_rq.status_pending, s_rq.last_ok, s_rq.last_op_load ? "load" : "save",
          s_rq.last_slot);
}

// Reading clears the flag, so each result is seen by one reader once.
static int take(int& flag) {
  const int v = flag;
  flag = 0;
  return v;
}

int savestate_take_load_completed() { return take(s_rq.load_completed); }
int savestate_take_load_failed() { return take(s_rq.load_failed); }
int savestate_take_save_failed() { return take(s_rq.save_failed); }
u32 savestate_last_save_pc() { return s_rq.last_save_pc; }
const char* savestate_last_failure_reason() { return s_failure_reason; }

void savestate_stage_startup_load() {
  const char* v = std::getenv("PSX_LOAD_SLOT");
  if (v == nullptr) return;
  // Text that is no number reads as 0 and so means slot 0; a value outside the slots is ignored
  // silently.
  const int slot = std::atoi(v);
  if (!slot_ok(slot)) return;
  if (psx_netplay_active()) {
    std::printf("korvalith: PSX_LOAD_SLOT=%d ignored (use the save-state menu after netplay starts)\n",
                slot);
    return;
  }
  // Only queues the load; it happens at the first interrupt check that reaches savestate_poll with
  // a CPU.
  if (savestate_request_load(slot)) std::printf("korvalith: PSX_LOAD_SLOT=%d staged\n", slot);
}

// A null pointer puts the real clock back.
void savestate_set_clock_for_tests(u64 (*now_ms)()) { s_now_ms = now_ms ? now_ms : platform::mono_ms; }

void savestate_reset_for_tests() {
  // Frees the blob before the struct is overwritten, which would lose the pointer.
  drop_blob();
  s_rq = Requests{};
  s_failure_reason = "";
  s_now_ms = platform::mono_ms;
  savestate_slots_reset_for_tests();
}
