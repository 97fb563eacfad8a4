// Memory cards: the services the machine core uses.
#pragma once
#include "platform/types.h"

// Watch of RAM stores for card data; the result is informational.
int card_data_writes_check(u32 ram_offset, u32 value, u8 width_bytes);
