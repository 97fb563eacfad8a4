#include "input/memcard.h"

// The card-data watch is never armed yet.
int card_data_writes_check(u32, u32, u8) { return 0; }
