// Lockstep record and replay hooks the memory map calls.
#pragma once
#include "platform/types.h"

extern s32 g_ls_suppress_record;

u32 ls_read_hook(u32 address, u32 width_bytes, u32 value);
void ls_write_hook(u32 address, u32 width_bytes, u32 value);
void ls_note_exception_entry();
