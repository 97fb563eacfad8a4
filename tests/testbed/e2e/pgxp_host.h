// The host side of the precise-geometry test programs (TBP_PGXP,
// TBP_PGXP_QUAD), run in the test bed's child.
#pragma once

// PGXP on with CPU mode, as a game with precise geometry runs.
void testbed_pgxp_host();
