/* Calls an address with no code behind it: the dispatcher cannot resolve
 * it, so the run ends there and the unknown-dispatch log names the target.
 * Not part of the all-programs block: it never reaches a verdict. */
#include "tb.h"

int t_bad_call(void)
{
    void (*fn)(void) = (void (*)(void))opaque(TB_BAD_CALL_TARGET);
    fn();
    CHECK(1, 0, 1); /* not reached */
    return 0;
}
