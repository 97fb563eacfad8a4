// The host side of the widescreen test program (TBP_WIDESCREEN), run in the
// test bed's child: the machinery configured from a game.toml table at 16:9.
#pragma once

void testbed_widescreen_host_16_9();
