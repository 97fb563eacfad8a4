// Guest memory as the diagnostics read it: RAM and the scratchpad only,
// straight from their buffers, so a report or trace never touches an I/O
// port (no side effects) and never reads outside the 2 MiB of RAM.
#pragma once
#include <cstdint>

#include "platform/text_buf.h"

// A peek of len bytes at a guest address reads the scratchpad when the
// address's physical part lies in it, RAM (masked to 2 MiB) when the
// address has none of the bits 0x1F800000, each cut at its end; anything
// else shows the address with length 0. Appends
// {"addr":"0x%08X","len":%d,"hex":"..."}, whole or not at all.
bool diag_append_guest_peek(platform::TextBuf& t, uint32_t addr, uint32_t len);
// The target of the jal or j whose return address is ra (the word at
// ra - 8), or 0 when there is none.
uint32_t diag_guest_jal_target(uint32_t ra);
// The little-endian word at a guest address under the peek rules; 0 where
// the four bytes are not all RAM or all scratchpad.
uint32_t diag_guest_word(uint32_t addr);
