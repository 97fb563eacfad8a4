#include "disc/cue_sheet.h"

#include "platform/file_util.h"

#include <cctype>
#include <climits>

namespace fs = std::filesystem;

namespace KorvalithV4 {
namespace {

// Cue sheets are a few KiB; anything far larger is not one.
constexpr uint64_t kMaxCueBytes = 4u << 20;

std::string upper(std::string_view s) {
  std::string u(s);
  for (char& c : u) c = char(std::toupper(static_cast<unsigned char>(c)));
  return u;
}

bool is_blank(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// A tiny scanf-like cursor: blanks before a number or literal are skipped,
// as scanf's whitespace and %d do; numbers are read in 64 bits and marked
// bad on overflow instead of wrapping.
struct Scan {
  std::string_view s;
  size_t i = 0;
  void blanks() {
    while (i < s.size() && is_blank(s[i])) ++i;
  }
  bool literal(std::string_view lit) {
    blanks();
    if (s.substr(i, lit.size()) != lit) return false;
    i += lit.size();
    return true;
  }
  bool chr(char c) {
    if (i >= s.size() || s[i] != c) return false;
    ++i;
    return true;
  }
  bool number(int64_t& out, bool& overflow) {
    blanks();
    bool neg = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
    size_t start = i;
    int64_t v = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      if (v > (INT64_MAX - 9) / 10) overflow = true;
      else v = v * 10 + (s[i] - '0');
      ++i;
    }
    if (i == start) return false;
    out = neg ? -v : v;
    return true;
  }
  // scanf's %Ns: up to max non-blank characters.
  bool word(std::string& out, size_t max) {
    blanks();
    size_t start = i;
    while (i < s.size() && !is_blank(s[i]) && i - start < max) ++i;
    if (i == start) return false;
    out.assign(s.substr(start, i - start));
    return true;
  }
};

bool in_int_range(int64_t v) { return v >= INT_MIN && v <= INT_MAX; }

// Only a regular file can hold a track: a FIFO or device named by a FILE
// line counts as missing, so nothing ever waits on it.
bool file_exists_not_dir(const fs::path& p) { return platform::is_regular_file(p); }

std::string_view first_word(std::string_view s) {
  size_t b = 0;
  while (b < s.size() && is_blank(s[b])) ++b;
  size_t e = b;
  while (e < s.size() && !is_blank(s[e])) ++e;
  return s.substr(b, e - b);
}

// The name after the last separator of either kind (and after a drive
// letter), when it is one plain file name; else empty.
std::string plain_base_name(const std::string& name) {
  size_t cut = name.find_last_of("/\\");
  std::string base = cut == std::string::npos ? name : name.substr(cut + 1);
  if (cut == std::string::npos && base.size() > 2 && base[1] == ':' &&
      std::isalpha(static_cast<unsigned char>(base[0])))
    base.erase(0, 2);
  return platform::is_safe_file_name(base) ? base : std::string();
}

void parse_file_line(std::string_view line, size_t p, const fs::path& folder, CueSheet& sheet) {
  std::string name;
  std::string_view rest;
  size_t q = line.find('"', p);
  if (q != std::string_view::npos) {
    size_t close = line.find('"', q + 1);
    if (close == std::string_view::npos || close == q + 1) return;
    name.assign(line.substr(q + 1, close - q - 1));
    rest = line.substr(close + 1);
  } else {
    std::string_view w = first_word(line.substr(p));
    if (w.empty()) return;
    name.assign(w);
    rest = line.substr(line.find(w, p) + w.size());
  }
  CueFileRef ref;
  ref.binary = upper(first_word(rest)) == "BINARY";
  ref.name = std::move(name);
  ref.path = resolve_cue_relative_file(folder, ref.name);
  ref.exists = file_exists_not_dir(ref.path);
  if (!ref.exists) {
    // Sheets made on another machine name the path the rip had there; the
    // file itself sits beside the sheet. Only a plain name is tried there,
    // so this never reaches outside the sheet's folder.
    const std::string base = plain_base_name(ref.name);
    if (!base.empty() && base != ref.name) {
      fs::path beside = resolve_cue_relative_file(folder, base);
      if (file_exists_not_dir(beside)) {
        ref.path = std::move(beside);
        ref.exists = ref.by_base_name = true;
      }
    }
  }
  sheet.files.push_back(std::move(ref));
}

struct TrackState {
  int track = -1;
  bool audio = false;
  int index00 = 0;
  bool has_index00 = false;
  void reset_pending() {
    index00 = 0;
    has_index00 = false;
  }
};

bool parse_track_line(std::string_view up, TrackState& st) {
  Scan sc{up};
  int64_t num = 0;
  bool overflow = false;
  std::string type;
  if (!sc.literal("TRACK") || !sc.number(num, overflow) || !sc.word(type, 31)) return false;
  if (overflow || !in_int_range(num)) return true;  // matched, but no usable number
  st.track = int(num);
  st.audio = type.find("AUDIO") != std::string::npos;
  st.reset_pending();
  return true;
}

void parse_index_line(std::string_view up, TrackState& st, CueSheet& sheet) {
  Scan sc{up};
  int64_t idx = 0, mm = 0, ss = 0, ff = 0;
  bool overflow = false;
  if (!sc.literal("INDEX") || !sc.number(idx, overflow) || !sc.number(mm, overflow) ||
      !sc.chr(':') || !sc.number(ss, overflow) || !sc.chr(':') || !sc.number(ff, overflow))
    return;
  if (st.track <= 0 || sheet.files.empty()) return;
  // A position that is negative or beyond an int is nonsense: ignore the line.
  constexpr int64_t kBig = INT64_C(1) << 40;  // keeps the sum below within 64 bits
  if (overflow || mm < -kBig || mm > kBig || ss < -kBig || ss > kBig || ff < -kBig || ff > kBig)
    return;
  int64_t frames = (mm * 60 + ss) * 75 + ff;
  if (frames < 0 || frames > INT_MAX) return;
  if (idx == 0) {
    st.index00 = int(frames);
    st.has_index00 = true;
  } else if (idx == 1) {
    CueTrackEntry e;
    e.number = st.track;
    e.audio = st.audio;
    e.file_index = sheet.files.size() - 1;
    e.index01 = int(frames);
    e.index00 = st.index00;
    e.has_index00 = st.has_index00;
    sheet.cue_tracks.push_back(e);
    st.track = -1;
  }
}

}  // namespace

bool CueSheet::usable() const {
  if (!ok || files.empty()) return false;
  for (const auto& f : files)
    if (!f.binary || !f.exists) return false;
  return true;
}

bool CueSheet::has_non_binary_file() const {
  for (const auto& f : files)
    if (!f.binary) return true;
  return false;
}

uint64_t CueSheet::data_file_index() const {
  for (const auto& t : cue_tracks)
    if (!t.audio && t.file_index < files.size()) return t.file_index;
  return 0;
}

CueSheet parse_cue_text(std::string_view text, const fs::path& folder) {
  // Editors on Windows often save the sheet with a byte-order mark, which
  // would hide the first line's command.
  constexpr std::string_view kUtf8Bom = "\xEF\xBB\xBF";
  if (text.substr(0, kUtf8Bom.size()) == kUtf8Bom) text.remove_prefix(kUtf8Bom.size());
  CueSheet sheet;
  sheet.ok = true;
  TrackState st;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    std::string_view line =
        text.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
    pos = nl == std::string_view::npos ? text.size() : nl + 1;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::string up = upper(line);
    // A command is the line's first word: FILE inside a REM or a TITLE is
    // text, not a command.
    const std::string_view command = first_word(up);
    if (command == "FILE") {
      parse_file_line(line, size_t(command.data() - up.data()) + command.size(), folder, sheet);
      st.track = -1;
      st.reset_pending();
    } else if (parse_track_line(up, st)) {
    } else {
      parse_index_line(up, st, sheet);
    }
  }
  return sheet;
}

CueSheet parse_cue_sheet(const fs::path& cue) {
  std::string text;
  if (!platform::read_text_file_capped(cue, kMaxCueBytes, text)) return CueSheet{};
  return parse_cue_text(text, cue.parent_path());
}

fs::path resolve_cue_relative_file(const fs::path& folder, const std::string& name) {
  std::string n = name;
  for (char& c : n)
    if (c == '\\') c = '/';
  fs::path rel(n);
  fs::path candidate = (rel.has_root_name() && rel.has_root_directory()) ? rel : folder / rel;
  std::error_code ec;
  if (fs::exists(candidate, ec) && !ec) return candidate;
  fs::path parent = candidate.parent_path();
  // A bare name resolves in the current folder.
  fs::path listing = parent.empty() ? fs::path(".") : parent;
  ec.clear();
  if (!fs::is_directory(listing, ec) || ec) return candidate;
  std::string want = upper(candidate.filename().string());
  fs::directory_iterator it(listing, ec), end;
  for (; !ec && it != end; it.increment(ec)) {
    std::string have = it->path().filename().string();
    if (have.size() == want.size() && upper(have) == want) return parent / it->path().filename();
  }
  return candidate;
}

bool path_has_extension_ci(const fs::path& path, std::string_view ext) {
  std::string e = path.extension().string();
  return e.size() == ext.size() && upper(e) == upper(ext);
}

}  // namespace KorvalithV4
