// The command line. Options are compared exactly, in the order of the
// table; one that takes a value matches only when a word follows it.
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <system_error>

#include "frontend/frontend_globals.h"
#include "frontend/startup.h"

namespace fs = std::filesystem;

namespace {

enum class Takes { kNothing, kWord, kPath };

struct Option {
  const char* name;
  Takes takes;
  void (*apply)(StartupValues& s, const char* value);
};

void set_net_text(char (&field)[64], const char* value) {
  std::snprintf(field, sizeof field, "%s", value);
}

const Option kOptions[] = {
    {"--bios", Takes::kPath,
     [](StartupValues& s, const char* v) {
       s.bios_path = v;
       s.bios_explicit = true;
     }},
    {"--game", Takes::kPath, [](StartupValues& s, const char* v) { s.game_argument = v; }},
    {"--disc", Takes::kPath, [](StartupValues& s, const char* v) { s.disc_argument = v; }},
    // The debug server starts only when asked for here (0 keeps port 4370).
    {"--debug-port", Takes::kWord,
     [](StartupValues& s, const char* v) {
       s.debug_server_wanted = true;
       s.debug_port = std::atoi(v);
     }},
    {"--memcard-dir", Takes::kPath,
     [](StartupValues& s, const char* v) { s.memcard_dir_argument = v; }},
    {"--renderer", Takes::kWord,
     [](StartupValues& s, const char* v) {
       if (std::strcmp(v, "software") == 0) s.renderer_argument = 0;
       else if (std::strcmp(v, "opengl") == 0) s.renderer_argument = 1;
       else if (std::strcmp(v, "vulkan") == 0) s.renderer_argument = 2;
     }},
    {"--window-title", Takes::kWord,
     [](StartupValues& s, const char* v) { s.window_title_argument = v; }},
    {"--launcher", Takes::kNothing, [](StartupValues&, const char*) {}},
    {"--no-launcher", Takes::kNothing, [](StartupValues&, const char*) {}},
    {"--headless", Takes::kNothing, [](StartupValues&, const char*) { g_headless = 1; }},
    {"--netplay", Takes::kNothing, [](StartupValues& s, const char*) { s.netplay.enabled = 1; }},
    {"--net-slot", Takes::kWord,
     [](StartupValues& s, const char* v) {
       s.netplay.slot = std::atoi(v);
       s.netplay.enabled = 1;
     }},
    {"--net-input-player", Takes::kWord,
     [](StartupValues& s, const char* v) {
       s.netplay.input_player = std::atoi(v);
       s.netplay.enabled = 1;
     }},
    {"--net-bind", Takes::kWord,
     [](StartupValues& s, const char* v) {
       set_net_text(s.netplay.bind, v);
       s.netplay.enabled = 1;
     }},
    {"--net-peer", Takes::kWord,
     [](StartupValues& s, const char* v) {
       set_net_text(s.netplay.peer, v);
       s.netplay.enabled = 1;
     }},
    {"--net-delay", Takes::kWord,
     [](StartupValues& s, const char* v) {
       s.netplay.delay = std::atoi(v);
       s.netplay.enabled = 1;
     }},
    {"--net-session-id", Takes::kWord,
     [](StartupValues& s, const char* v) {
       s.netplay.session_id = static_cast<u32>(std::strtoul(v, nullptr, 10));
       s.netplay.enabled = 1;
     }},
};

// Files and folders both count; a path whose status cannot be read does not.
bool path_exists(const std::string& text) {
  std::error_code ec;
  const fs::file_status st = fs::status(text, ec);
  return !ec && st.type() != fs::file_type::not_found;
}

// The path after the option at index i: the longest run of words that,
// joined with single blanks, names something that exists (a path with
// blanks may come unquoted); else the single next word. i moves to the
// last word taken.
const char* take_path_argument(StartupValues& s, int& i) {
  const int first = i + 1;
  std::string text, best;
  int best_end = -1;
  for (int j = first; j < s.argc; ++j) {
    if (j > first && std::strncmp(s.argv[j], "--", 2) == 0) break;
    if (!text.empty()) text += ' ';
    text += s.argv[j];
    if (path_exists(text)) {
      best = text;
      best_end = j;
    }
  }
  if (best_end < 0) {
    best = s.argv[first];
    best_end = first;
  }
  i = best_end;
  // Reserved for every argument up front, so earlier c_str()s stay valid.
  s.owned_paths.push_back(best);
  return s.owned_paths.back().c_str();
}

const Option* find_option(const char* word) {
  for (const Option& o : kOptions)
    if (std::strcmp(word, o.name) == 0) return &o;
  return nullptr;
}

void take_positional(StartupValues& s, const char* word) {
  if (!s.bios_explicit) {
    s.bios_path = word;
    s.bios_explicit = true;
    return;
  }
  std::fprintf(stderr, "korvalith: ignoring unexpected positional argument after BIOS selection: %s\n",
               word);
}

}  // namespace

std::string trim_copy(const std::string& text) {
  size_t b = 0, e = text.size();
  while (b < e && std::isspace(static_cast<unsigned char>(text[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(text[e - 1]))) --e;
  return text.substr(b, e - b);
}

std::string uppercase_ascii(std::string text) {
  for (char& c : text) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  return text;
}

void startup_read_command_line(StartupValues& s) {
  s.owned_paths.reserve(static_cast<size_t>(s.argc > 0 ? s.argc : 0));
  psx_netplay_config_defaults(&s.netplay);
  psx_netplay_apply_env(&s.netplay);
  for (int i = 1; i < s.argc; ++i) {
    const char* word = s.argv[i];
    const Option* o = find_option(word);
    if (o && (o->takes == Takes::kNothing || i + 1 < s.argc)) {
      if (o->takes == Takes::kPath) {
        o->apply(s, take_path_argument(s, i));
      } else if (o->takes == Takes::kWord) {
        o->apply(s, s.argv[++i]);
      } else {
        o->apply(s, nullptr);
      }
      continue;
    }
    if (word[0] == '-') continue;
    take_positional(s, word);
  }
}
