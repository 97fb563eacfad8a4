// Random and mutated translation tables and guest bytes: the table reader
// takes what holds and skips the rest, the record reader and the
// transcoders stay inside their buffers.
#include <cstdint>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <vector>

#include "config/toml_util.h"
#include "mods/text_xlate_state.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  namespace tx = text_xlate_detail;
  const std::string text(reinterpret_cast<const char*>(data), size);
  try {
    const toml::value doc = KorvalithV4::parse_toml_text(text, "fuzz.toml");
    tx::State& st = tx::state();
    std::lock_guard<std::mutex> lock(st.mtx);
    tx::read_document_locked(doc);
    st.table.clear();
    st.msg_inplace.clear();
    st.glyph_labels.clear();
    st.vram_patches.clear();
    st.msg_seps.clear();
  } catch (const std::exception&) {
  }
  // The same bytes as guest RAM at the top of the mirror and as UTF-8.
  static std::vector<u8> ram(kGuestRamBytes);
  const size_t n = size < 1024 ? size : 1024;
  std::memcpy(ram.data() + kGuestRamBytes - n, data, n);
  u8 rec[kSjRecordMax];
  u32 len = 0;
  Term term;
  if (n && sj_read_record(ram.data(), 0x80000000u + kGuestRamBytes - u32(n), rec, &len, &term))
    (void)sj_capture_worthy(rec, len);
  std::vector<u8> out;
  sj_transcode(text, out);
  u8 half[64];
  (void)sj_transcode_halfwords(text, SjHalfwordKind::message, half, sizeof half);
  (void)hex_to_halfwords(text);
  std::memset(ram.data() + kGuestRamBytes - n, 0, n);
  return 0;
}
