/* Text translation: the program prints a Shift-JIS text through the BIOS's
   puts, as a game hands texts to its print routines. The host's translation
   table maps that text to "Hi!", so puts receives the full-width Shift-JIS
   translation and the console in RAM holds it, while the original text stays
   where it was. The call into the BIOS is a dispatch whether the program
   runs translated or interpreted (the interpreter follows calls inside the
   program's own code without one). */
#include "tb.h"

static const u8 source[] = {TB_XLATE_SOURCE, 0};
static const u8 want[] = {TB_XLATE_WANT, '\n'};

int t_xlate(void)
{
    const volatile u32 *len = (const volatile u32 *)(0x80000000u + TB_CONSOLE_PHYS);
    const volatile u8 *console = (const volatile u8 *)(0x80000004u + TB_CONSOLE_PHYS);
    u32 before = *len;
    bios_puts((const char *)source);
    CHECK(1, sizeof want, *len - before);
    for (u32 i = 0; i < sizeof want && before + i < TB_CONSOLE_CAP; i++)
        CHECK(10 + i, want[i], console[before + i]);
    CHECK(2, 0x82, source[0]);
    CHECK(3, 0xB1, source[1]);
    CHECK(4, 0, source[sizeof source - 1]);
    return 0;
}
