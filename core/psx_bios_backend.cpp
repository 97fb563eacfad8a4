// BIOS backends and the dispatch loop that turns guest addresses into
// translated functions, with the bail protocol that keeps nested host calls
// in step with guest returns.
#include "core/psx_bios_backend.h"

#include <cstring>

#include "core/bios_hle.h"
#include "core/dirty_ram.h"
#include "core/dirty_ram_interp.h"
#include "core/fntrace.h"
#include "core/interrupts.h"
#include "core/key_index.h"
#include "core/psx_translated.h"
#include "core/vsync_query.h"
#include "diag/debug_server.h"

namespace {
// Clears the top three address bits, so the cached, uncached and user views of one location
// compare equal: 0x80010000, 0xA0010000 and 0x00010000 all become 0x00010000.
constexpr u32 kPhysMask = 0x1FFFFFFF;
constexpr u32 kRomBase = 0x1FC00000;
constexpr u32 kRomBytes = 0x80000;
constexpr u32 kScratchLo = 0x1F800000, kScratchHi = 0x1F8003FF;
constexpr u32 kT0 = 8;

inline bool in_scratchpad(u32 a) { return a >= kScratchLo && a <= kScratchHi; }
inline bool same29(u32 x, u32 y) { return ((x ^ y) & kPhysMask) == 0; }
}  // namespace

BiosBackend* psx_bios_active = nullptr;
BiosImage psx_bios_image = {};
const BiosKernelBody* psx_bios_kernel_bodies = nullptr;
u32 psx_bios_kernel_body_count = 0;
const BiosDispatchData* psx_bios_dispatch_data = nullptr;
static const GameImageData* s_game = nullptr;

// The image's symbols are weak, so an undefined one has address zero; comparing addresses, even of
// the counts, tells whether an image is linked before any value is read. The result points to
// static storage and stays valid.
static const GameImageData* linked_game_image() {
  static GameImageData linked{};
  if (k_psx_game_dispatch == nullptr || &k_psx_game_dispatch_count == nullptr) return nullptr;
  linked.rows = k_psx_game_dispatch;
  linked.row_count = k_psx_game_dispatch_count;
  if (k_psx_game_code_ranges != nullptr && &k_psx_game_code_range_count != nullptr) {
    linked.ranges = k_psx_game_code_ranges;
    linked.range_count = k_psx_game_code_range_count;
  }
  if (&k_psx_game_text_base != nullptr && &k_psx_game_text_size != nullptr &&
      k_psx_game_text_size != 0) {
    // Both ends are inclusive: base 0x80010000 with size 0x1000 gives 0x10000 to 0x10FFF.
    linked.text_lo = k_psx_game_text_base & kPhysMask;
    linked.text_hi = linked.text_lo + k_psx_game_text_size - 1;
  } else {
    linked.text_lo = 1;  // empty window
    linked.text_hi = 0;
  }
  return &linked;
}

static void index_row_words(const GameImageData* g);

// Falls back to the linked tables on first use when no image has been registered, and indexes them
// at the same moment so that the rows and g_psx_game_rows describe the same image. Without a
// linked image s_game stays null and the next call tries again, so callers must handle null.
static const GameImageData* game() {
  if (s_game == nullptr) {
    s_game = linked_game_image();
    index_row_words(s_game);
  }
  return s_game;
}

struct DispatchDataEntry {
  const BiosBackend* backend;
  const BiosDispatchData* data;
};
static DispatchDataEntry s_dispatch_data[8];
static u32 s_dispatch_data_count = 0;

s32 g_psx_dispatch_depth = 0;
s32 g_psx_call_bail = 0;
u64 g_psx_bail_first = 0, g_psx_bail_resolved = 0, g_psx_bail_flattened = 0;
u64 g_dispatch_static_hits = 0;

// The BIOS table's keys lie in two windows: kernel RAM and the ROM.
struct BiosTableIndex {
  // These fields record the inputs the index was built from; table_index compares them to decide
  // whether it still holds.
  const BiosDispatchData* data = nullptr;
  const BiosDispatchRow* table = nullptr;
  u32 rows = 0, kernel_lo = 0, kernel_hi = 0;
  KeyIndex kernel, rom;
  bool only_windows = false;  // no key outside the two windows
};
static BiosTableIndex s_table_index;

// ---- Registry ----

void psx_dispatch(CPUState* ctx, u32 pc) {
  if (psx_bios_active && psx_bios_active->dispatch) psx_bios_active->dispatch(ctx, pc);
}

void psx_dispatch_call(CPUState* ctx, u32 pc, u32 return_pc) {
  if (psx_bios_active && psx_bios_active->dispatch_call)
    psx_bios_active->dispatch_call(ctx, pc, return_pc);
}

BiosBackend* psx_bios_find(const char* name) {
  if (name == nullptr) return nullptr;
  for (u32 i = 0; i < psx_bios_registry_count; ++i) {
    BiosBackend* b = psx_bios_registry[i];
    if (b && b->image && b->image->name && std::strcmp(b->image->name, name) == 0) return b;
  }
  return nullptr;
}

BiosBackend* psx_bios_bundled() {
  for (u32 i = 0; i < psx_bios_registry_count; ++i) {
    BiosBackend* b = psx_bios_registry[i];
    if (b && b->image && b->image->redistributable) return b;
  }
  return nullptr;
}

int psx_bios_has_selectable() {
  for (u32 i = 0; i < psx_bios_registry_count; ++i) {
    BiosBackend* b = psx_bios_registry[i];
    if (b && b->image && !b->image->redistributable) return 1;
  }
  return 0;
}

int psx_bios_activate(BiosBackend* b) {
  if (b == nullptr || b->image == nullptr) return 0;
  psx_bios_active = b;
  // The descriptor is copied, so the key translation below reads this copy and not the backend's
  // own image.
  psx_bios_image = *b->image;
  psx_bios_kernel_bodies = b->kernel_bodies;
  psx_bios_kernel_body_count = b->kernel_body_count;
  for (u32 i = 0; i < s_dispatch_data_count; ++i)
    if (s_dispatch_data[i].backend == b) psx_bios_dispatch_data = s_dispatch_data[i].data;
  psx_bios_hle_configure(0, 0);
  return 1;
}

void psx_bios_set_dispatch_data(const BiosDispatchData* data) {
  psx_bios_dispatch_data = data;
  // Forgets the cached index, so the next lookup rebuilds it even if the same pointer is set again
  // with changed contents.
  s_table_index.data = nullptr;
}

// A second registration for the same backend replaces its entry instead of using another slot. A
// new entry also takes effect at once if its backend is already active, so it may come before or
// after activation.
void psx_bios_register_dispatch_data(const BiosBackend* b, const BiosDispatchData* data) {
  for (u32 i = 0; i < s_dispatch_data_count; ++i)
    if (s_dispatch_data[i].backend == b) {
      s_dispatch_data[i].data = data;
      return;
    }
  if (s_dispatch_data_count < sizeof s_dispatch_data / sizeof s_dispatch_data[0])
    s_dispatch_data[s_dispatch_data_count++] = DispatchDataEntry{b, data};
  if (psx_bios_active == b) psx_bios_dispatch_data = data;
}

// ---- Game image lookups ----

void psx_game_image_register(const GameImageData* game) {
  s_game = game;
  index_row_words(game);
}

KeyIndex g_psx_game_rows;

// Index the rows of the image now in use (every change of s_game passes
// here).
static void index_row_words(const GameImageData* g) {
  if (g == nullptr || g->rows == nullptr) {
    g_psx_game_rows = KeyIndex{};
    return;
  }
  // Rows outside the 2 MiB of RAM stay out of the index; game_row finds those by binary search.
  g_psx_game_rows.build(g->rows, g->row_count, 0, kPsxRamBytes,
                        [](const GameDispatchRow& r) { return r.mips_addr & kPhysMask; });
}

// With a = 0x80010004 and the next row at 0x10020, the result is 0x80010020: the search runs on
// physical addresses and the segment bits are put back. The index must cover the page through its
// last word, or the answer is just a + 4.
u32 psx_game_next_row_in_page(u32 a) {
  game();
  const u32 p = a & kPhysMask, seg = a & ~kPhysMask;
  const u32 page_end = (p | 0xFFFu) + 1;
  if (!g_psx_game_rows.covers(p) || !g_psx_game_rows.covers(page_end - 4)) return a + 4;
  return seg | g_psx_game_rows.next_after(p, page_end);
}

static const GameDispatchRow* game_row(u32 a) {
  const GameImageData* g = game();
  if (g == nullptr || g->rows == nullptr) return nullptr;
  const u32 key = a & kPhysMask;
  // Where the index covers the key its answer is final, including "no row". The search below
  // serves other keys and needs the rows ordered by their masked address.
  if (g_psx_game_rows.covers(key)) {
    const s32 r = g_psx_game_rows.row_of(key);
    return r < 0 ? nullptr : &g->rows[r];
  }
  u32 lo = 0, hi = g->row_count;
  while (lo < hi) {
    const u32 mid = lo + (hi - lo) / 2;
    const u32 k = g->rows[mid].mips_addr & kPhysMask;
    if (key < k)
      hi = mid;
    else if (key == k)
      return &g->rows[mid];
    else
      lo = mid + 1;
  }
  return nullptr;
}

static bool ranges_ok(const GameDispatchRow* r) {
  const GameImageData* g = game();
  if (r->range_count == 0) return false;
  // The sum is taken in 64 bits because in 32 bits a large first_range could wrap to a small
  // number and pass the bound.
  if (g->ranges == nullptr || u64{r->first_range} + r->range_count > g->range_count) return false;
  return dirty_ram_text_native_ok_ranges(g->ranges + r->first_range,
                                         static_cast<s32>(r->range_count)) != 0;
}

int psx_game_address_in_text(u32 a) {
  const GameImageData* g = game();
  if (g == nullptr) return 0;
  const u32 e = a & kPhysMask;
  return e >= g->text_lo && e <= g->text_hi;
}

// True for any address with a row, including labels inside a function, and regardless of whether
// its code is still intact.
int psx_game_is_function_entry(u32 a) { return game_row(a) != nullptr; }

int psx_game_text_native_ok(u32 a) {
  // Without the text image no translated game function can prove its code
  // intact (the range check answers no), so the row need not be found.
  if (!dirty_ram_text_image_registered()) return 0;
  const GameDispatchRow* r = game_row(a);
  return r != nullptr && ranges_ok(r);
}

int psx_game_text_native_ok_full(u32 a) { return psx_game_text_native_ok(a); }

// Returns 0 with nothing run when the address has no row or its code ranges fail the check; the
// caller must then execute it some other way. Returns 1 once the call is handled, by the
// translated function or by the vsync query shortcut.
int psx_dispatch_game_compiled(CPUState* ctx, u32 a) {
  const GameDispatchRow* r = game_row(a);
  if (r == nullptr || !ranges_ok(r)) return 0;
  psx_check_interrupts_dispatch_entry(ctx, a);
  // Zero starts the function at its entry; a label row gives its own address, so the function
  // resumes there. It is set after the interrupt check, so it replaces whatever pc that check
  // left.
  ctx->pc = r->resume_pc;
  if (!psx_vsync_query_hle_try(ctx, a)) r->fn(ctx);
  return 1;
}

// ---- The BIOS dispatch loop ----

static bool in_shell(const BiosDispatchData* d, u32 e) {
  // Subtracting after the lower-bound test avoids computing the window's end, which could
  // overflow. A size of 0 means no shell window.
  return d->shell_size != 0 && e >= d->shell_ram_lo && e - d->shell_ram_lo < d->shell_size;
}

// Lookup key of a target: RAM by its offset (the shell copy under its ROM
// key), ROM by its physical address (the kernel source under its RAM key).
static u32 table_key(const BiosDispatchData* d, u32 a) {
  const u32 e = a & kPhysMask;
  if ((a & 0x1F800000) == 0) {
    // Folds the RAM mirrors onto one 2 MiB copy: 0x80200500 becomes 0x500. A shell address then
    // moves to the ROM by its offset, so shell_ram_lo + 0x10 looks up shell_rom_src + 0x10.
    const u32 k = a & 0x1FFFFF;
    return in_shell(d, k) ? k - d->shell_ram_lo + d->shell_rom_src : k;
  }
  const u32 kernel_rom = kRomBase + psx_bios_image.kernel_rom_offset;
  const u32 span = psx_bios_image.kernel_ram_hi - psx_bios_image.kernel_ram_lo;
  // Kernel code run from ROM shares the rows of its RAM copy. With kernel_rom_offset 0x10000 and
  // kernel_ram_lo 0x500, address 0xBFC10020 gives key 0x520.
  if (span != 0 && e >= kernel_rom && e - kernel_rom < span)
    return e - kernel_rom + psx_bios_image.kernel_ram_lo;
  return e;
}


static const BiosTableIndex& table_index(const BiosDispatchData* d) {
  BiosTableIndex& x = s_table_index;
  const u32 klo = psx_bios_image.kernel_ram_lo, khi = psx_bios_image.kernel_ram_hi;
  // The kernel window is part of the comparison because activating another image can change it,
  // and the index is split along that window.
  if (x.data == d && x.table == d->table && x.rows == d->rows && x.kernel_lo == klo && x.kernel_hi == khi)
    return x;
  x.data = d;
  x.table = d->table;
  x.rows = d->rows;
  x.kernel_lo = klo;
  x.kernel_hi = khi;
  auto key_of = [](const BiosDispatchRow& r) { return r.key; };
  x.kernel.build(d->table, d->rows, klo, khi, key_of);
  x.rom.build(d->table, d->rows, kRomBase, kRomBase + kRomBytes, key_of);
  x.only_windows = true;
  for (u32 i = 0; i < d->rows; ++i) {
    const u32 k = d->table[i].key;
    // The unsigned subtraction wraps for keys below the ROM, so one comparison rejects both sides
    // of the ROM window.
    if (!(k >= klo && k < khi) && k - kRomBase >= kRomBytes) x.only_windows = false;
  }
  return x;
}

// Tries the two indexes first, then rejects keys that lie outside both windows, and searches the
// sorted table only when neither settles it.
static const BiosDispatchRow* table_find(const BiosDispatchData* d, u32 key) {
  if (d->table == nullptr || d->rows == 0) return nullptr;
  const BiosTableIndex& x = table_index(d);
  for (const KeyIndex* w : {&x.kernel, &x.rom}) {
    if (!w->covers(key)) continue;
    const s32 r = w->row_of(key);
    return r < 0 ? nullptr : &d->table[r];
  }
  // Game code and other RAM outside the kernel window: no row there.
  const bool in_kernel = key >= x.kernel_lo && key < x.kernel_hi;
  if (x.only_windows && !in_kernel && key - kRomBase >= kRomBytes) return nullptr;
  // Signed bounds let hi drop to -1 when the key is below the first row, which ends the loop; an
  // unsigned hi would wrap.
  s64 lo = 0, hi = static_cast<s64>(d->rows) - 1;
  while (lo <= hi) {
    const s64 mid = (lo + hi) / 2;
    const u32 k = d->table[mid].key;
    if (k == key) return &d->table[mid];
    if (k < key)
      lo = mid + 1;
    else
      hi = mid - 1;
  }
  return nullptr;
}

static void table_dispatch(const BiosDispatchData* d, CPUState* ctx, u32 a, u32 b, u32 key) {
  const BiosDispatchRow* row = table_find(d, key);
  const bool kernel_key = key >= psx_bios_image.kernel_ram_lo && key < psx_bios_image.kernel_ram_hi;
  // A row keyed in kernel RAM runs only if psx_kernel_bless_dispatchable accepts the key, since
  // RAM contents can change after translation. ROM rows need no such check. A refused row is
  // treated like a missing one and goes to dirty_ram_dispatch.
  if (row != nullptr && !(kernel_key && !psx_kernel_bless_dispatchable(key))) {
    g_debug_current_func_addr = key;
    debug_server_trace_dispatch(key);
    row->fn(ctx);
    ++g_dispatch_static_hits;
    return;
  }
  if (!dirty_ram_dispatch(ctx, a, b)) psx_unknown_dispatch(ctx, a, key);
}

// The A0/B0/C0 vectors: LUI t0 / ADDIU t0 / JR t0 / NOP, run inline when
// the stock words are there.
static bool stock_trampoline(CPUState* ctx, u32 a, u32 e) {
  const u32 w0 = ctx->read_word(e), w1 = ctx->read_word(e + 4);
  const u32 w2 = ctx->read_word(e + 8), w3 = ctx->read_word(e + 12);
  // All four words must match before any state changes, so a patched vector returns false and
  // takes the ordinary path.
  if ((w0 >> 16) != 0x3C08 || (w1 >> 16) != 0x2508 || w2 != 0x01000008 || w3 != 0) return false;
  psx_icache_fetch(ctx, a);
  // One step for each of the four instructions; the first three name t0, the NOP names no
  // register.
  psx_cyc_step(ctx, 1u << kT0);
  psx_cyc_step(ctx, 1u << kT0);
  psx_cyc_step(ctx, 1u << kT0);
  psx_cyc_step(ctx, 0);
  // ADDIU sign-extends its immediate, so a low half of 0x8000 or more lowers the upper part:
  // 0x3C080001 and 0x25088000 give 0x10000 - 0x8000 = 0x8000.
  ctx->gpr[kT0] = (w0 << 16) + static_cast<u32>(static_cast<s32>(static_cast<s16>(w1 & 0xFFFF)));
  ctx->pc = ctx->gpr[kT0];
  return true;
}

// Runs one target and reports through ctx->pc: a nonzero value is where the guest goes on, and 0
// means the routine returned through ra. The order matters: the HLE hook comes first, then the
// stock vectors, then RAM code where it has priority, and last the table.
static void run_step(const BiosDispatchData* d, CPUState* ctx, u32 a, u32 b) {
  fntrace_record(ctx, a);
  // Cleared so that a pc left from the previous step is not taken for a new jump.
  ctx->pc = 0;
  const u32 e = a & kPhysMask;
  if (g_psx_bios_hle_hook && g_psx_bios_hle_hook(ctx, e)) {
    ctx->pc = ctx->gpr[31];
    if (in_shell(d, e) && psx_game_address_in_text(e)) dirty_ram_text_native_ok(e);
    return;
  }
  if ((e == 0xA0 || e == 0xB0 || e == 0xC0) && stock_trampoline(ctx, a, e)) return;
  const bool started = fntrace_is_game_started() != 0;
  const bool shell = in_shell(d, e);
  const bool text = psx_game_address_in_text(e) != 0;
  bool try_dirty;
  // Once a game has started, the shell window is offered to dirty_ram_dispatch before the shell's
  // own row. Before that, the shell goes this way only where it overlaps game text that passes the
  // native check, or is marked dirty. If dirty_ram_dispatch declines, the table still gets its
  // turn.
  if (started && shell)
    try_dirty = true;
  else if (!started && shell && text && dirty_ram_text_native_ok(e))
    try_dirty = true;
  else
    try_dirty = text && dirty_ram_is_dirty(e);
  if (try_dirty && dirty_ram_dispatch(ctx, a, b)) return;
  table_dispatch(d, ctx, a, b, table_key(d, a));
}

// Runs guest code from a until it returns to b, or with b = 0 until a routine returns at all.
// Translated code can call back into this loop, so each nested guest call owns a host frame. A
// return belongs to this frame only if address and stack pointer both match; otherwise a recursive
// call returning to the same address would end the wrong frame.
static void dispatch_loop(const BiosDispatchData* d, CPUState* ctx, u32 a, u32 b) {
  const s32 d0 = g_psx_dispatch_depth++;
  const u32 sp0 = ctx->gpr[29];
  // Completion of a nested call: the outermost loop also checks interrupts
  // at the return address.
  auto complete = [&]() {
    --g_psx_dispatch_depth;
    // A zero pc tells the caller that the call returned normally. If the interrupt check moves pc
    // somewhere other than b, that value is kept for the caller.
    ctx->pc = 0;
    if (d0 != 0) return;
    psx_check_interrupts_at(ctx, b);
    if (same29(ctx->pc, b)) ctx->pc = 0;
  };
  for (;;) {
    run_step(d, ctx, a, b);
    psx_rfe_escape_check(ctx);
    // A nested loop is unwinding. If the guest has arrived at this frame's return point, the bail
    // ends here and the host caller continues as after a normal return.
    if (g_psx_call_bail) {
      if (b != 0 && same29(ctx->pc, b) && ctx->gpr[29] == sp0) {
        ctx->pc = 0;
        g_psx_call_bail = 0;
        ++g_psx_bail_resolved;
        return complete();
      }
      // Not this frame's return: leave the flag and pc as they are, so the next outer loop can
      // test them against its own b and sp0.
      if (d0 != 0) {
        --g_psx_dispatch_depth;
        return;
      }
      // The outermost loop has no outer loop to unwind to, so it drops the bail and simply goes on
      // at the guest's pc.
      g_psx_call_bail = 0;
      ++g_psx_bail_flattened;
      a = ctx->pc;
      continue;
    }
    if (ctx->pc != 0) {
      if (b != 0 && ctx->pc == b) {
        const u32 sp = ctx->gpr[29];
        // A routine may switch the stack between RAM and the scratchpad, so sp cannot match. Such
        // a jump to b still counts as the return if ra also names b; any other sp mismatch is
        // followed as an ordinary jump.
        const bool moved_stack = in_scratchpad(sp0) != in_scratchpad(sp);
        if (sp == sp0 || (moved_stack && same29(ctx->gpr[31], b))) return complete();
      }
      a = ctx->pc;
      continue;
    }
    // Without a return address there is nothing to compare, so the first return ends the loop.
    if (b == 0) {
      --g_psx_dispatch_depth;
      if (d0 == 0) psx_check_interrupts(ctx);
      return;
    }
    // Here pc is 0, so the routine returned through ra. With b = 0x80010008, it completes the call
    // if ra is that address in any segment and sp is back at sp0.
    a = ctx->gpr[31];
    if (same29(a, b) && ctx->gpr[29] == sp0) return complete();
    // The routine came back elsewhere: unwind the host frames outward
    // while the guest goes on at ra.
    ctx->pc = a;
    g_psx_call_bail = 1;
    ++g_psx_bail_first;
    if (d0 != 0) {
      --g_psx_dispatch_depth;
      return;
    }
    // Already outermost, so nothing needs unwinding; a holds ra and the loop continues there.
    g_psx_call_bail = 0;
    ++g_psx_bail_flattened;
  }
}

// Weak, so a strong definition elsewhere in the link takes its place. Without dispatch data it
// returns and leaves the CPU state as it was.
__attribute__((weak)) void psx_dispatch_impl(CPUState* ctx, u32 pc, u32 return_pc) {
  if (psx_bios_dispatch_data == nullptr) return;
  dispatch_loop(psx_bios_dispatch_data, ctx, pc, return_pc);
}
