// Hostile TOML in every place the program reads TOML: each file is read or
// refused with a message, never a crash, and inside a package ZIP it leaves
// no staging folder behind.
#include <gtest/gtest.h>

#include <exception>
#include <functional>
#include <string>

#include "config/game_config.h"
#include "config/game_options.h"
#include "config/user_settings.h"
#include "mod_fixture.h"
#include "mods/text_xlate.h"
#include "zip_builder.h"

using namespace KorvalithV4;
using namespace mod_test;
namespace fs = std::filesystem;

namespace {

std::string repeat(const std::string& s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t i = 0; i < n; ++i) out += s;
  return out;
}

struct Hostile {
  const char* what;
  std::string text;
  const char* reason = "";  // what the message must say
};

// n copies of `item`, each '@' in it written as the copy's number.
std::string numbered(const std::string& item, size_t n) {
  std::string out;
  for (size_t i = 0; i < n; ++i)
    for (char c : item) out += c == '@' ? std::to_string(i) : std::string(1, c);
  return out;
}

std::vector<Hostile> hostile_files() {
  // Far past what the parser's recursion can take on any build's stack.
  const std::string deep = repeat("[", 8000) + repeat("]", 8000) + "]\n";
  std::vector<Hostile> out = {
      {"brackets behind \"\"\"x\"\"\"\"", "a=[\"\"\"x\"\"\"\"," + deep},
      {"brackets behind \"\"\"x\"\"\"\"\"", "a=[\"\"\"x\"\"\"\"\"," + deep},
      {"brackets behind '''x''''", "a=['''x''''," + deep},
      {"brackets behind '''x'''''", "a=['''x'''''," + deep},
      {"brackets behind an escaped quote", "a=[\"\\\"\"," + deep},
      {"brackets behind a comment", "a=[ # \"\n" + deep},
      {"braces", "a=" + repeat("{b=", 8000) + "1" + repeat("}", 8000) + "\n"},
      {"deep dotted header", "[k" + repeat(".k", 39999) + "]\n"},
      {"deep dotted key", "k" + repeat(".k", 39999) + " = 1\n"},
  };
  // Just under the 16 MiB cap.
  std::string big = "a = \"" + std::string((16u << 20) - 16, 'x') + "\"\n";
  out.push_back({"16 MiB", std::move(big)});
  // 64 KiB lines of many values beside a long comment, in inline tables
  // (where no line may break): the parser reads the line again for each
  // value (about a second each without the guard).
  const std::string comment = " #" + std::string(60000, 'x') + "\n";
  out.push_back({"numbers on a long line", "x = {a = [" + repeat("1,", 3000) + "]}" + comment,
                 "too large to read: "});
  out.push_back({"strings on a long line",
                 "[t]\nx = {a = [" + repeat("\"s\",", 800) + "]}" + comment, "; line 2 holds"});
  out.push_back({"keys on a long line", "x = {" + numbered("k@ = 1, ", 300) + "z = 1}" + comment,
                 "; line 1 holds"});
  return out;
}

// Runs one reader; the message it gave, or "" when it read the file.
using Reader = std::function<std::string(const fs::path& dir, const std::string& text)>;

std::string what_of(const std::function<void()>& f) {
  try {
    f();
    return "";
  } catch (const std::exception& e) {
    return std::string(e.what()).empty() ? "(empty message)" : e.what();
  }
}

}  // namespace

TEST(HostileToml, EveryReaderAnswersWithoutCrashing) {
  struct Place {
    const char* name;
    Reader read;
  };
  const Place places[] = {
      {"settings.toml",
       [](const fs::path& dir, const std::string& text) {
         write_text(dir / "settings.toml", text);
         const UserSettings u = load_user_settings(dir / "settings.toml");
         EXPECT_EQ(u.parse_failed, !u.parse_error.empty());
         // Valid TOML too costly to read is not broken: it is not read.
         return u.read_failed ? u.read_error : u.parse_error;
       }},
      {"game.toml",
       [](const fs::path& dir, const std::string& text) {
         write_text(dir / "game.toml", text);
         return what_of([&] { (void)load_game_config(dir / "game.toml"); });
       }},
      {"game_options.toml",
       [](const fs::path& dir, const std::string& text) {
         write_text(dir / "game_options.toml", text);
         return what_of([&] { (void)load_game_options(dir / "game_options.toml"); });
       }},
      {"manifest.toml",
       [](const fs::path& dir, const std::string& text) {
         ModPackage p;
         std::string error;
         const bool ok = read_in(dir, text, p, &error);
         EXPECT_TRUE(ok || error.rfind((dir / "manifest.toml").string() + ": ", 0) == 0) << error;
         return ok ? std::string() : error;
       }},
      {"mods/state.toml",
       [](const fs::path& dir, const std::string& text) {
         write_text(dir / "state.toml", text);
         ModPackageManager m(dir);
         std::string error;
         const bool ok = m.load_state(&error);
         EXPECT_TRUE(ok || error.rfind((dir / "state.toml").string() + ": ", 0) == 0) << error;
         return ok ? std::string() : error;
       }},
      {"translation table",
       [](const fs::path& dir, const std::string& text) {
         write_text(dir / "translations" / "t.toml", text);
         testing::internal::CaptureStderr();
         text_xlate_init(dir.c_str(), "en");
         const std::string log = testing::internal::GetCapturedStderr();
         fs::remove_all(dir / "translations");
         text_xlate_init("", "en");
         const size_t at = log.find("[xlate] skipped " + (dir / "translations" / "t.toml").string());
         return at == std::string::npos ? std::string() : log.substr(at);
       }},
      {"package ZIP",
       [](const fs::path& dir, const std::string& text) {
         ModPackageManager m(dir / "mods");
         std::string id, version, error;
         const bool ok =
             install_archive_bytes(m, make_zip({{"manifest.toml", text}}), &id, &version, &error);
         std::error_code ec;
         EXPECT_TRUE(!fs::exists(dir / "mods/.staging") || fs::is_empty(dir / "mods/.staging", ec));
         return ok ? std::string() : error;
       }},
  };
  for (const Hostile& h : hostile_files()) {
    for (const Place& p : places) {
      SCOPED_TRACE(std::string(p.name) + ": " + h.what);
      const fs::path dir = fresh_dir("hostile");
      const std::string message = p.read(dir, h.text);
      // None of these is a document the program can use: each is refused,
      // with a message that says why.
      EXPECT_FALSE(message.empty());
      EXPECT_NE(message.find(h.reason), std::string::npos) << message.substr(0, 300);
    }
  }
}
