// Movie decoder: the services the machine core uses.
#pragma once
#include "platform/types.h"

u32 mdec_read(u32 address);
void mdec_write(u32 address, u32 value);
