// The command line and the PSX_* switches it reads: NUL-separated words,
// where a word "PSX_NAME=value" is put in the environment for this run and
// every other word is an argument.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frontend/startup.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> words(1, "korvalith");
  std::vector<std::string> env_names;
  const char* p = reinterpret_cast<const char*>(data);
  const char* end = p + size;
  while (p < end && words.size() < 64) {
    const char* z = static_cast<const char*>(std::memchr(p, '\0', static_cast<size_t>(end - p)));
    std::string word(p, z ? z : end);
    p = z ? z + 1 : end;
    const size_t eq = word.find('=');
    if (word.rfind("PSX_", 0) == 0 && eq != std::string::npos) {
      env_names.push_back(word.substr(0, eq));
      setenv(env_names.back().c_str(), word.c_str() + eq + 1, 1);
    } else {
      words.push_back(std::move(word));
    }
  }
  std::vector<char*> argv;
  for (std::string& w : words) argv.push_back(w.data());
  argv.push_back(nullptr);

  StartupValues s;
  s.argc = static_cast<int>(words.size());
  s.argv = argv.data();
  startup_read_command_line(s);
  // Whatever was taken must still be readable text.
  for (const char* t : {s.game_argument, s.disc_argument, s.memcard_dir_argument,
                        s.window_title_argument})
    if (t != nullptr) (void)std::strlen(t);
  if (s.renderer_argument < -1 || s.renderer_argument > 2) __builtin_trap();
  if (std::memchr(s.netplay.bind, '\0', sizeof s.netplay.bind) == nullptr) __builtin_trap();
  if (std::memchr(s.netplay.peer, '\0', sizeof s.netplay.peer) == nullptr) __builtin_trap();
  for (const std::string& n : env_names) unsetenv(n.c_str());
  return 0;
}
