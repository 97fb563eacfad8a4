// Lockstep is never armed yet: the replay supplies no values.
#include "core/lockstep.h"

s32 g_ls_suppress_record = 0;

u32 ls_read_hook(u32, u32, u32 value) { return value; }
void ls_write_hook(u32, u32, u32) {}

#include "core/psx_translated.h"

// Precise slicing is never switched on yet: blocks always run.
int psx_slice_block_impl(CPUState*, u32, u32, u32) { return 0; }
void ls_note_exception_entry() {}
