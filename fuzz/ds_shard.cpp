// Random ".dss" data-shard files: each is refused, or every range it keeps
// lies inside RAM or the scratchpad and its byte arrays match the ranges.
// The key is the one the header names, so the key test never hides a path.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "core/data_shards.h"

namespace {
void check(const ShardRange* r, u32 n, u32 total) {
  u64 sum = 0;
  for (u32 i = 0; i < n; ++i) {
    const u64 end = u64{r[i].offset} + r[i].length;
    if (end > kShardSpace || (r[i].offset < kShardScratchBase && end > kShardScratchBase))
      std::abort();
    sum += r[i].length;
  }
  if (sum != total) std::abort();
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  u32 key = 0;
  if (size >= 8) key = u32{data[4]} | u32{data[5]} << 8 | u32{data[6]} << 16 | u32{data[7]} << 24;
  DataShard* s = ds_parse_shard(data, size, key);
  if (s == nullptr) return 0;
  check(s->in_ranges, s->n_in, s->in_len);
  check(s->out_ranges, s->n_out, s->out_len);
  ds_free_shard(s);
  return 0;
}
