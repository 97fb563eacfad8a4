// Overlay `.ranges` manifests and cache file names from arbitrary bytes.
#include <cstdint>
#include <cstdlib>
#include <string>

#include "overlay/overlay_manifest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const char* text = reinterpret_cast<const char*>(data);
  int count = 0, has_pair = 0, prov = 0;
  u64 pair = 0;
  OverlayManifestEntry* e = parse_manifest_text(text, size, &count, &pair, &has_pair, &prov);
  // An accepted manifest has a valid last entry and only ranges inside RAM.
  if (e && !man_structurally_valid(&e[count - 1])) std::abort();
  for (int i = 0; i < count; ++i) {
    if (e[i].nranges < 1 || e[i].nranges > kOverlayMaxRanges) std::abort();
    for (u32 r = 0; r < e[i].nranges; ++r)
      if (u64{e[i].start[r] & 0x1FFFFFu} + e[i].length[r] > 0x200000u) std::abort();
  }
  std::free(e);
  const std::string name(text, size < 64 ? size : 64);
  u32 region = 0, second = 0;
  psx_overlay_cache_name_parse(name.c_str(), &region, &second);
  return 0;
}
