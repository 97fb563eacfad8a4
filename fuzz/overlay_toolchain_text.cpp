// Text the overlay pipeline reads from outside: ".korvalith.env" lines, the
// toolchain's result lines, and the escaping of its output into JSON.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "overlay/autocompile.h"
#include "overlay/overlay_pipeline.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  std::string captures, root;
  overlay_env_text_values(text, &captures, &root);
  const std::string line = text.substr(0, text.find('\0'));
  u32 ok = 0, failed = 0, skipped = 0;
  shard_result_values(line.c_str(), &ok, &failed, &skipped);
  char out[64];
  json_escape_into(out, sizeof out, text.data(), text.size());
  if (std::strlen(out) > sizeof out - 8 + 6) std::abort();  // one escape may pass the mark
  return 0;
}
