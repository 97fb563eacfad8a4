#include "mods/text_xlate.h"

#include <cstdio>

// No translation tables are ever loaded yet.
void text_xlate_on_dispatch(CPUState*, u32) {}

int text_xlate_debug_json(const char* view, char* buf, int size) {
  if (!buf || size <= 0) return 0;
  const int n = std::snprintf(buf, size_t(size), "{\"view\":\"%s\",\"loaded\":false}",
                              view && view[0] == 's' ? "stats" : "other");
  return n < size ? n : size - 1;
}
