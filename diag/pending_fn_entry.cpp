// Temporary stand-in for the function-entry ring accessors until the
// dispatch-statistics commands land: an empty ring.
#include "diag/write_traces.h"

u64 debug_fn_entry_total() { return 0; }
bool debug_fn_entry_func(u64, u32*) { return false; }
