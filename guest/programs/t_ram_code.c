/* A routine the CPU copies into RAM and calls, as a decompressor or a
   loader does: the copy lies in the program's data, inside the game text
   window, where the dispatcher runs it through the interpreter. It calls
   back into translated code, loops, and after a patch of one instruction
   the new bytes run, not the old ones. */
#include "tb.h"

extern const u32 ram_routine[], ram_routine_end[];

/* Data, not bss: the copy lies inside the text window. */
u32 ram_code_buf[32] = {1};

__attribute__((noinline)) u32 ram_helper(u32 a) { return a * 3; }

typedef u32 (*routine_fn)(u32 a, u32 n);

int t_ram_code(void)
{
    const u32 words = (u32)(ram_routine_end - ram_routine);
    CHECK(1, 1, words <= 32);
    for (u32 i = 0; i < words; i++)
        ram_code_buf[i] = ram_routine[i];
    routine_fn at_home = (routine_fn)ram_routine;
    routine_fn copy = (routine_fn)ram_code_buf;
    /* ram_helper(a) + 5 + n loop turns of 2. */
    CHECK(2, 4 * 3 + 5 + 2 * 6, copy(4, 6));
    CHECK(3, at_home(4, 6), copy(4, 6));
    CHECK(4, 100 * 3 + 5, copy(100, 0));
    /* Patch the immediate of the final addiu (the jr's delay slot). */
    const u32 last = words - 1;
    CHECK(5, 0x24420005, ram_code_buf[last]);
    ram_code_buf[last] = (ram_code_buf[last] & 0xFFFF0000u) | 9;
    CHECK(6, 4 * 3 + 9 + 2 * 6, copy(4, 6));
    CHECK(7, 4 * 3 + 5 + 2 * 6, at_home(4, 6));
    return 0;
}
