// Save and load requests taken at the interrupt check: the resume-pc rule,
// deferral, the resume after a load, status JSON and PSX_LOAD_SLOT.
#include <gmock/gmock.h>
#include <nlohmann/json.hpp>
#include <sys/wait.h>
#include <unistd.h>

#include <csetjmp>

#include "core/dirty_ram_interp.h"
#include "core/psx_bios_backend.h"
#include "core/interrupts.h"
#include "core/traps.h"
#include "overlay/overlay_loader.h"
#include "render_gl/host_osd.h"
#include "tests/core/core_fixture.h"  // ScopedEnv
#include "state_fixture.h"

using namespace state_test;
namespace fs = std::filesystem;

namespace {

u64 s_fake_ms = 0;
u64 fake_clock() { return s_fake_ms; }

nlohmann::json status() {
  char buf[256];
  savestate_status_json(buf, sizeof buf);
  return nlohmann::json::parse(std::string("{") + buf + "}");
}

}  // namespace

class SavestateRequests : public MachineTest {
 protected:
  void SetUp() override {
    MachineTest::SetUp();
    root_ = scratch_dir(::testing::UnitTest::GetInstance()->current_test_info()->name());
    s_fake_ms = 1000;
    savestate_configure(root_.c_str(), kBios, kEntry, "scph1001", 0);
    savestate_set_clock_for_tests(fake_clock);
  }

  // Runs the poll the way the scheduler hosts it: a good load long-jumps
  // back here. Returns the pc the guest would resume at, 0 when the poll
  // returned.
  u32 poll_in_scheduler(u32 hint) {
    if (setjmp(g_scheduler_jmpbuf) == 0) {
      savestate_poll(&cpu, hint);
      return 0;
    }
    const u32 pc = g_sched_escape.pc;
    EXPECT_EQ(g_sched_escape.kind, static_cast<u32>(kEscResume));
    g_sched_escape = SchedEscape{};
    psx_scheduler_top_level_resume_clear();
    return pc;
  }

  fs::path root_;
};

TEST_F(SavestateRequests, RefusedBeforeConfiguration) {
  savestate_reset_for_tests();
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_request_save(0), 0);
  EXPECT_EQ(savestate_request_load(0), 0);
  const u8 blob[4] = {};
  EXPECT_EQ(savestate_request_load_blob_protocol(blob, sizeof blob), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "savestate: not configured\nsavestate: not configured\n"
            "savestate: load_blob — not configured\n");
  EXPECT_EQ(savestate_pending(), 0);
}

TEST_F(SavestateRequests, SaveOfSlot4AndItsStatus) {
  EXPECT_EQ(savestate_request_save(12), 0);
  ASSERT_EQ(savestate_request_save(4), 1);
  EXPECT_EQ(status()["pending"], 1);
  make_busy(1);
  cpu.pc = 0x80010000;
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, 0x80010040);
  char path[600];
  savestate_slot_path(4, path, sizeof path);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "savestate: SAVED slot 4 @ pc=0x80010040 -> " + std::string(path) + "\n");
  const nlohmann::json s = status();
  EXPECT_EQ(s["generation"], 1);
  EXPECT_EQ(s["pending"], 0);
  EXPECT_EQ(s["last_ok"], 1);
  EXPECT_EQ(s["last_op"], "save");
  EXPECT_EQ(s["last_slot"], 4);
  EXPECT_EQ(savestate_last_save_pc(), 0x80010040u);
  EXPECT_EQ(savestate_slot_exists(4), 1);
  char thumb[600];
  savestate_thumb_path(4, thumb, sizeof thumb);
  EXPECT_EQ(fs::file_size(thumb), 49164u);
  EXPECT_EQ(savestate_pending(), 0);

  // Hint 0: the CPU's own pc, when it is the same address in any segment.
  ASSERT_EQ(savestate_request_save(5), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr().rfind(
                "savestate: slot 5 resume_pc was 0 — using fallback pc=0x80010000\n", 0),
            0u);
  EXPECT_EQ(savestate_slot_exists(5), 1);
}

TEST_F(SavestateRequests, SaveInsideTheExceptionHandlerDefersThenFails) {
  cpu.pc = 0xBFC00180;  // every candidate is a vector or null
  ASSERT_EQ(savestate_request_save(5), 1);
  ASSERT_EQ(savestate_request_load(6), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, 0x80000080);
  s_fake_ms += 1999;
  savestate_poll(&cpu, 0x80000080);
  const std::string waiting = testing::internal::GetCapturedStderr();
  EXPECT_EQ(waiting,
            "savestate: deferring slot 5 — no safe resume PC (hint=0x80000080 cpu=0xBFC00180 "
            "compiled=0x00000000 last=0x00000000 sticky=0x00000000 ra=0x00000000 safe=" +
                std::to_string(psx_irq_resume_context_snapshot_safe_at(0)) + " site=0)\n");
  EXPECT_EQ(savestate_pending(), 1) << "the load waits for the save's outcome";

  s_fake_ms += 1;
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, 0x80000080);
  const std::string failed = testing::internal::GetCapturedStderr();
  EXPECT_EQ(failed.rfind("savestate: SAVE FAILED slot 5 — no safe resume PC (hint=0x80000080 ", 0), 0u)
      << failed;
  EXPECT_NE(failed.find("savestate: LOAD FAILED slot 6 "), std::string::npos) << "then the load ran";
  EXPECT_EQ(savestate_take_save_failed(), 1);
  EXPECT_EQ(savestate_take_save_failed(), 0);
  EXPECT_EQ(savestate_take_load_failed(), 1);
  EXPECT_EQ(status()["generation"], 2);
  EXPECT_FALSE(fs::exists(root_ / "scph1001/state_80010000_slot05.pst"));
}

TEST_F(SavestateRequests, ASecondRequestRestartsTheDeferral) {
  cpu.pc = 0xBFC00180;
  ASSERT_EQ(savestate_request_save(5), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, 0);
  s_fake_ms += 1500;
  ASSERT_EQ(savestate_request_save(5), 1);
  savestate_poll(&cpu, 0);
  s_fake_ms += 1500;
  savestate_poll(&cpu, 0);
  const std::string out = testing::internal::GetCapturedStderr();
  size_t lines = 0;
  for (size_t at = 0; (at = out.find("deferring slot 5", at)) != std::string::npos; ++at) ++lines;
  EXPECT_EQ(lines, 2u) << out;
  EXPECT_EQ(out.find("SAVE FAILED"), std::string::npos) << "3000 ms, but 1500 since the new request";
}

// Hint 0: the save goes ahead only at the CPU's own pc, seen in any segment
// (the same low 29 bits); otherwise it waits for a safe resume pc. The CPU's
// pc is made unusable (a vector, the exception sentinel, 0) so that the
// chosen pc comes from ra. With a pump site set, the interrupt context has
// its say as well: its resume pc comes first, and a point it marks unsafe
// (no context pc, a site that is not a block edge or is a precise slice,
// a nested dispatch, a native overlay call) is refused even at the CPU's own
// pc. A context pc that cannot be resumed at itself (a vector) still judges
// the pc chosen after it: the same point when it is the same address in
// another segment, not when another physical address.
TEST_F(SavestateRequests, WithoutAHintTheSaveNeedsTheCpuPcInAnySegment) {
  psx_irq_clear_resume_latches();
  struct {
    u32 cpu_pc, ra;
    bool saved;
    s32 site = 0;  // 0: every point counts as safe
    u32 context_pc = 0;
    s32 dispatch_depth = 0;
    s32 call_unit_depth = 0;
  } cases[] = {
      {0x80010000, 0, true},              // the CPU's pc itself
      {0x80000048, 0x00000048, true},     // sentinel, ra in KUSEG: same address
      {0xBFC00180, 0x1FC00180, true},     // vector, ra in KUSEG: same address
      {0xBFC00180, 0x9FC00180, true},     // vector, ra in KSEG0: same address
      {0x80000048, 0x80010000, false},    // another address
      {0xBFC00180, 0x1FC00184, false},
      {0, 0x20000000, false},             // no CPU pc: nothing to compare with
      {0x80000080, 0x00010080, false},
      {0x80010000, 0, true, 1, 0x80010000},     // the context agrees
      {0x80010000, 0, true, 6, 0x00010000},     // in another segment
      {0x80010000, 0, true, 4, 0x80010000},     // an instruction guard
      {0x00010000, 0x80020000, true, 2, 0x80010000},  // the context's pc comes first
      {0x80010000, 0, false, 1, 0},             // no context pc
      {0x80010000, 0, false, 5, 0x80010000},    // not a block edge
      {0x80010000, 0, false, 7, 0x80010000},    // an interrupt taken in a precise slice
      {0x80010000, 0, false, 1, 0x80010000, 2},  // inside a nested dispatch
      {0x80010000, 0, false, 1, 0x80010000, 0, 1},  // inside a native overlay call
      {0x80000080, 0xA0000080, true, 1, 0x80000080},  // the context's pc in KSEG1
      {0x80000080, 0x00000080, true, 1, 0x80000080},  // ... and in KUSEG
      {0x90000080, 0, false, 1, 0x80000080},          // another physical address
  };
  const s32 depth = g_psx_dispatch_depth;
  int row = 0;
  for (const auto& c : cases) {
    const int slot = row++ % 12;
    SCOPED_TRACE(testing::Message() << std::hex << "cpu pc 0x" << c.cpu_pc << " ra 0x" << c.ra
                                    << " site " << c.site << " context pc 0x" << c.context_pc);
    savestate_reset_for_tests();
    savestate_configure(root_.c_str(), kBios, kEntry, "scph1001", 0);
    savestate_set_clock_for_tests(fake_clock);
    char path[600];
    savestate_slot_path(slot, path, sizeof path);
    fs::remove(path);
    cpu.pc = c.cpu_pc;
    cpu.gpr[31] = c.ra;
    g_cosim_dirty_pump_site = c.site;
    g_dirty_safe_resume_pc = c.context_pc;
    g_psx_dispatch_depth = c.dispatch_depth;
    g_call_unit_depth = c.call_unit_depth;
    const bool context_usable = c.context_pc != 0 && c.context_pc != 0x80000080u;
    const u32 chosen = context_usable ? c.context_pc : c.ra != 0 ? c.ra : c.cpu_pc;
    ASSERT_EQ(savestate_request_save(slot), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu, 0);
    const std::string out = testing::internal::GetCapturedStderr();
    g_cosim_dirty_pump_site = 0;
    g_dirty_safe_resume_pc = 0;
    g_psx_dispatch_depth = depth;
    g_call_unit_depth = 0;
    EXPECT_EQ(savestate_slot_exists(slot), c.saved ? 1 : 0) << out;
    EXPECT_EQ(savestate_pending(), c.saved ? 0 : 1) << out;
    if (c.saved) {
      char fallback[96];
      std::snprintf(fallback, sizeof fallback,
                    "savestate: slot %d resume_pc was 0 — using fallback pc=0x%08X\n", slot, chosen);
      EXPECT_EQ(out.rfind(fallback, 0), 0u) << out;
      EXPECT_EQ(savestate_last_save_pc(), chosen);
    } else {
      EXPECT_NE(out.find("savestate: deferring slot " + std::to_string(slot)), std::string::npos)
          << out;
    }
  }
}

TEST_F(SavestateRequests, LoadResumesTheGuestAtTheSavedPc) {
  make_busy(2);
  ASSERT_EQ(savestate_request_save(0), 1);
  savestate_poll(&cpu, 0x80012340);
  const std::vector<u8> saved_ram(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize);
  make_busy(3);
  ASSERT_EQ(savestate_request_load(0), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(poll_in_scheduler(0x80020000), 0x80012340u);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("savestate: LOADED slot 0 -> resuming pc=0x80012340 (boot="), std::string::npos)
      << out;
  EXPECT_EQ(std::vector<u8>(memory_get_ram_ptr(), memory_get_ram_ptr() + kRamSize), saved_ram);
  EXPECT_EQ(cpu.pc, 0x80012340u);
  EXPECT_EQ(cdrom_savestate_boost_vblanks_remaining(), 180);
  EXPECT_EQ(savestate_take_load_completed(), 1);
  const nlohmann::json s = status();
  EXPECT_EQ(s["last_op"], "load");
  EXPECT_EQ(s["last_ok"], 1);
  EXPECT_EQ(s["generation"], 2);
}

TEST_F(SavestateRequests, LoadWithAVectorAsResumePcChangesNothing) {
  make_busy(4);
  cpu.pc = 0xBFC00180;
  char path[600];
  savestate_slot_path(3, path, sizeof path);
  ASSERT_EQ(boot_state_save(&cpu, kBios, kEntry, path), 1);
  make_busy(5);
  const Machine before = Machine::read(cpu);
  ASSERT_EQ(savestate_request_load(3), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(poll_in_scheduler(0x80010000), 0u);
  const std::string out = testing::internal::GetCapturedStderr();
  EXPECT_NE(out.find("savestate: LOAD FAILED slot 3 — resume pc=0xBFC00180 (null/undispatchable)\n"),
            std::string::npos)
      << out;
  EXPECT_EQ("", before.difference(Machine::read(cpu)));
  EXPECT_EQ(savestate_take_load_failed(), 1);
  EXPECT_EQ(status()["last_ok"], 0);
}

TEST_F(SavestateRequests, BlobLoads) {
  make_busy(6);
  cpu.pc = 0x80015550;
  u8* data = nullptr;
  size_t size = 0;
  ASSERT_EQ(boot_state_save_buffer(&cpu, kBios, kEntry, &data, &size), 1);
  make_busy(7);
  ASSERT_EQ(savestate_request_load_blob_protocol(data, size), 1);
  std::free(data);
  testing::internal::CaptureStderr();
  EXPECT_EQ(poll_in_scheduler(0x80010000), 0x80015550u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(" ms) [blob]\n"), std::string::npos);

  const u8 junk[40] = {1, 2, 3};
  ASSERT_EQ(savestate_request_load_blob_protocol(junk, sizeof junk), 1);
  testing::internal::CaptureStderr();
  EXPECT_EQ(poll_in_scheduler(0x80010000), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "savestate: LOAD FAILED blob (40 bytes, entry=80010000)\n"),
            std::string::npos);
  EXPECT_EQ(savestate_request_load_blob_protocol(nullptr, 10), 0);
}

TEST_F(SavestateRequests, LoadNeedsTheHleScheduler) {
  ScopedEnv env("PSX_HLE_SCHEDULER", "0");
  psx_hle_scheduler_set_default(1);  // read the switch again
  testing::internal::CaptureStderr();
  EXPECT_EQ(savestate_request_load(0), 0);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "savestate: load requires the HLE scheduler (default); PSX_HLE_SCHEDULER=0 run cannot "
            "load states.\n");
  unsetenv("PSX_HLE_SCHEDULER");
  psx_hle_scheduler_set_default(1);
}

TEST_F(SavestateRequests, LoadSlotFromTheEnvironment) {
  struct Row {
    const char* value;
    int staged;  // -1 none
  } rows[] = {{"12", -1}, {"-1", -1}, {nullptr, -1}, {"abc", 0}, {"11", 11}, {"0", 0}};
  for (const Row& r : rows) {
    SCOPED_TRACE(r.value ? r.value : "(unset)");
    savestate_reset_for_tests();
    savestate_configure(root_.c_str(), kBios, kEntry, "scph1001", 0);
    ScopedEnv env("PSX_LOAD_SLOT", r.value);
    testing::internal::CaptureStdout();
    savestate_stage_startup_load();
    const std::string out = testing::internal::GetCapturedStdout();
    if (r.staged < 0) {
      EXPECT_EQ(out, "");
      EXPECT_EQ(savestate_pending(), 0);
    } else {
      EXPECT_EQ(out, "korvalith: PSX_LOAD_SLOT=" + std::to_string(r.staged) + " staged\n");
      EXPECT_EQ(status()["last_slot"], r.staged);
      EXPECT_EQ(savestate_pending(), 1);
    }
  }
}

namespace {

pid_t gone_pid() {
  const pid_t pid = ::fork();
  if (pid == 0) ::_exit(0);
  int status = 0;
  ::waitpid(pid, &status, 0);
  return pid;
}

std::vector<u8> bytes_of(const char* path) {
  std::vector<u8> out;
  platform::read_file_capped(path, 64u << 20, out);
  return out;
}

}  // namespace

// The thumbnail is the first file a save writes, so a save cut short
// between the two never leaves a new state beside an old picture: here the
// first write fails, the state is still saved and the stale picture goes.
// When the state cannot be written, the previous picture is put back.
// Temporaries that killed saves left of either file are removed.
TEST_F(SavestateRequests, ThumbnailGoesFirstAndNeverOutlivesItsState) {
  char path[600], thumb[600];
  savestate_slot_path(2, path, sizeof path);
  savestate_thumb_path(2, thumb, sizeof thumb);
  auto save = [&] {
    EXPECT_EQ(savestate_request_save(2), 1);
    testing::internal::CaptureStderr();
    savestate_poll(&cpu, 0x80010040);
    return testing::internal::GetCapturedStderr();
  };
  make_busy(1);
  cpu.pc = 0x80010000;
  ASSERT_THAT(save(), testing::HasSubstr("SAVED slot 2"));
  const std::vector<u8> first = bytes_of(path);
  ASSERT_TRUE(fs::exists(thumb));

  make_busy(2);
  platform::set_atomic_write_fail_after_for_tests(1);
  EXPECT_THAT(save(), testing::HasSubstr("SAVED slot 2"));
  EXPECT_NE(bytes_of(path), first) << "the state was not the file whose write failed";
  EXPECT_FALSE(fs::exists(thumb)) << "an old picture beside the new state";

  // A state that cannot be placed (a folder holds its name) keeps the old picture.
  const std::vector<u8> picture(49164, 0x5A);
  ASSERT_TRUE(platform::write_file_atomic(thumb, picture.data(), picture.size()));
  fs::remove(path);
  fs::create_directories(fs::path(path) / "blocker");
  make_busy(3);
  EXPECT_THAT(save(), testing::HasSubstr("SAVE FAILED slot 2"));
  EXPECT_EQ(bytes_of(thumb), picture);
  fs::remove_all(path);

  // Leftovers of killed saves of this slot's two files.
  const std::string gone = std::to_string(gone_pid());
  const std::string stale[] = {std::string(path) + ".tmp." + gone + ".0",
                               std::string(thumb) + ".tmp." + gone + ".4"};
  for (const std::string& s : stale) ASSERT_TRUE(platform::write_file_atomic(s, std::string_view("x")));
  ASSERT_THAT(save(), testing::HasSubstr("SAVED slot 2"));
  for (const std::string& s : stale) EXPECT_FALSE(fs::exists(s)) << s;
  EXPECT_EQ(fs::file_size(thumb), 49164u);
}

namespace {

u64 osd_clock() { return 5000; }

void put_le32(std::vector<u8>& b, size_t at, u32 v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<u8>(v >> (8 * i));
}

}  // namespace

// A failed save or load tells the player why, after the slot the message
// already names: the reason found where the failure was detected, in a
// player's words. stderr keeps its own line.
TEST_F(SavestateRequests, AFailedSaveOrLoadSaysWhyOnScreen) {
  struct Restore {
    ~Restore() {
      platform::set_atomic_write_fail_after_for_tests(0);
      host_osd_reset_for_tests();
      host_osd_set_clock_for_tests(nullptr);
    }
  } restore;
  host_osd_set_clock_for_tests(osd_clock);
  constexpr int kSlot = 1;
  char path[600];
  ASSERT_TRUE(savestate_slot_path(kSlot, path, sizeof path));
  make_busy(8);
  cpu.pc = 0x80010040;
  ASSERT_EQ(boot_state_save(&cpu, kBios, kEntry, path), 1);
  const std::vector<u8> good = bytes_of(path);
  ASSERT_GT(good.size(), 200u);

  enum Op { kSave, kLoad, kSaveNeverSafe, kLoadAtAVector };
  using Edit = void (*)(std::vector<u8>&, const char* path);
  struct Case {
    const char* what;
    Op op;
    int write_errno;  // saves: the writer fails with it
    Edit edit;        // the slot file as the test leaves it (empty: none)
    const char* reason;
  };
  const Case cases[] = {
      {"disk full", kSave, ENOSPC, nullptr, "no space left on the disk"},
      {"quota used up", kSave, EDQUOT, nullptr, "no space left on the disk"},
      {"read-only disk", kSave, EROFS, nullptr, "the save folder is write-protected"},
      {"no permission", kSave, EACCES, nullptr, "the save folder is write-protected"},
      {"disk error", kSave, EIO, nullptr, "the file could not be written"},
      {"a folder holds the name", kSave, 0,
       [](std::vector<u8>& b, const char* p) { b.clear(), fs::create_directories(fs::path(p) / "x"); },
       "the file could not be written"},
      {"never at a safe point", kSaveNeverSafe, 0, nullptr, "no safe moment to save, try again"},
      {"cut short", kLoad, 0, [](std::vector<u8>& b, const char*) { b.resize(100); },
       "the file is damaged"},
      {"a byte past the end", kLoad, 0, [](std::vector<u8>& b, const char*) { b.push_back(0); },
       "the file is damaged"},
      {"not a state", kLoad, 0,
       [](std::vector<u8>& b, const char*) { put_le32(b, 0, 0x12345678), put_le32(b, 8, 1); },
       "the file is damaged"},
      {"a later version", kLoad, 0, [](std::vector<u8>& b, const char*) { put_le32(b, 4, 6); },
       "saved by another build"},
      {"other translated code", kLoad, 0,
       [](std::vector<u8>& b, const char*) { put_le32(b, 16, boot_state_codegen_hash() ^ 1); },
       "saved by another build"},
      {"another interface", kLoad, 0, [](std::vector<u8>& b, const char*) { put_le32(b, 20, 22); },
       "saved by another build"},
      {"another generator", kLoad, 0, [](std::vector<u8>& b, const char*) { put_le32(b, 24, 9); },
       "saved by another build"},
      {"another build and BIOS", kLoad, 0,
       [](std::vector<u8>& b, const char*) { put_le32(b, 4, 4), put_le32(b, 8, kBios ^ 1); },
       "saved by another build"},
      {"another BIOS", kLoad, 0,
       [](std::vector<u8>& b, const char*) { put_le32(b, 8, kBios ^ 1), put_le32(b, 12, 1); },
       "saved with another BIOS"},
      {"another game", kLoad, 0, [](std::vector<u8>& b, const char*) { put_le32(b, 12, kEntry + 4); },
       "saved from another game"},
      {"no file", kLoad, 0, [](std::vector<u8>& b, const char*) { b.clear(); }, "the file is missing"},
      {"a folder at the name", kLoad, 0,
       [](std::vector<u8>& b, const char* p) { b.clear(), fs::create_directories(p); },
       "the file cannot be read"},
      {"resumes in the exception handler", kLoadAtAVector, 0, nullptr, "the state cannot be resumed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    fs::remove_all(path);
    std::vector<u8> bytes = good;
    if (c.edit) c.edit(bytes, path);
    if (c.op == kLoad && !bytes.empty()) {
      ASSERT_TRUE(platform::write_file_atomic(path, bytes.data(), bytes.size()));
    }
    if (c.op == kLoadAtAVector) {
      cpu.pc = 0xBFC00180;
      ASSERT_EQ(boot_state_save(&cpu, kBios, kEntry, path), 1);
    }
    cpu.pc = c.op == kSaveNeverSafe ? 0xBFC00180 : 0x80010040;
    const u32 hint = c.op == kSaveNeverSafe ? 0x80000080 : 0x80010040;
    if (c.op == kSave || c.op == kSaveNeverSafe) {
      // A full disk fails the thumbnail's write and the state's.
      if (c.write_errno) platform::set_atomic_write_fail_after_for_tests(1, c.write_errno, 2);
      ASSERT_EQ(savestate_request_save(kSlot), 1);
    } else {
      ASSERT_EQ(savestate_request_load(kSlot), 1);
    }
    testing::internal::CaptureStderr();
    if (c.op == kSaveNeverSafe) {
      savestate_poll(&cpu, hint);
      s_fake_ms += 2000;
    }
    EXPECT_EQ(poll_in_scheduler(hint), 0u) << "nothing was loaded";
    const std::string err = testing::internal::GetCapturedStderr();
    const bool load = c.op == kLoad || c.op == kLoadAtAVector;
    EXPECT_THAT(err, testing::HasSubstr(load ? "savestate: LOAD FAILED slot 1 " : "savestate: SAVE FAILED slot 1 "));
    EXPECT_STREQ(savestate_last_failure_reason(), c.reason);
    EXPECT_EQ(host_osd_message_for_tests(),
              std::string(load ? "Load failed slot 2: " : "Save failed slot 2: ") + c.reason);
    if (HasFailure()) break;
  }
  // A success says nothing more than that.
  fs::remove_all(path);
  cpu.pc = 0x80010040;
  ASSERT_EQ(savestate_request_save(kSlot), 1);
  testing::internal::CaptureStderr();
  savestate_poll(&cpu, 0x80010040);
  testing::internal::GetCapturedStderr();
  EXPECT_STREQ(savestate_last_failure_reason(), "");
  EXPECT_STREQ(host_osd_message_for_tests(), "Saved slot 2");
}
