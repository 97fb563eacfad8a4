/* Deliberately wrong: its expected value is off by one, so the harness must
 * report a failure. */
#include "tb.h"

int t_wrong(void)
{
    CHECK(1, 5, opaque(2) + opaque(2));
    return 0;
}
