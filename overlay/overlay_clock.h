// The overlay pipeline's millisecond clock (autocapture spacing, compile
// back-off). Tests install their own so that waits are steps, not sleeps.
#pragma once
#include "platform/types.h"

u64 overlay_now_ms();
// Null restores the monotonic clock.
void overlay_set_clock_for_tests(u64 (*now_ms)());
