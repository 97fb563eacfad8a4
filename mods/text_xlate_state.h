// The translator's one state record, shared by its loader, its dispatch hook
// and its status view. Everything but the two flags and the counters is
// guarded by mtx.
#pragma once
#include <atomic>
#include <filesystem>
#include <mutex>
#include <string>
#include <unordered_map>
#include <toml.hpp>
#include <vector>

#include "mods/text_xlate_sjis.h"

namespace text_xlate_detail {

// Longest glyph label: labels are short captions; a width from a file past
// this is refused so the patch cannot run across guest memory.
constexpr u32 kMaxGlyphWidth = 512;
constexpr u32 kCaptureMax = 60000;
constexpr u32 kCaptureBytes = 96;
constexpr u32 kScratchSlots = 32;

struct Entry {
  std::string text;
  Term term = Term::nul;
};
struct MsgInplace {
  u32 addr;
  std::vector<u8> src;
  std::string text;
  Term term;
  bool done = false;
};
struct GlyphLabel {
  u32 addr, width;
  std::vector<u8> src;
  std::string text;
  bool done = false;
};
struct VramPatch {
  int x, y, w, h;
  std::vector<u16> src, repl;
  u64 applied = 0;
};
struct MsgSep {
  u32 addr;
  bool done = false;
};
struct Captured {
  u8 bytes[kCaptureBytes];
  u8 stored;
  u16 full;
  u32 addr, pc, ra, frame;
  u64 count;
  Term term;
  bool translated;
};

struct State {
  std::mutex mtx;
  std::string lang = "en";
  std::filesystem::path dir;
  std::atomic<bool> capture_on{false};
  std::atomic<bool> apply_armed{false};
  std::unordered_map<u64, Entry> table;
  std::vector<MsgInplace> msg_inplace;
  std::vector<GlyphLabel> glyph_labels;
  std::vector<VramPatch> vram_patches;
  std::vector<MsgSep> msg_seps;
  s32 glyph_pending = 0, msg_inplace_pending = 0, msg_sep_pending = 0;
  std::atomic<u32> vram_patch_n{0};
  std::unordered_map<u64, Captured> inv;
  std::atomic<u64> calls{0}, hits{0};
  std::atomic<u32> scratch_ring[kScratchSlots] = {};
  std::atomic<u32> scratch_pos{0};
};

State& state();
// Reload the tables; the caller holds mtx.
void load_tables_locked();
// Adds what one parsed translation file holds; returns its table entries.
// The caller holds mtx.
size_t read_document_locked(const toml::value& doc);
// Patches inside the rectangle (all: every patch) whose pixels hold their
// source; returns how many were written. The caller holds mtx.
int vram_patches_apply_locked(int x, int y, int w, int h, bool all);

}  // namespace text_xlate_detail
