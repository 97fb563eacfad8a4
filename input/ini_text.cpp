/*
 * Provides the trimming, ASCII case-blind comparison, number parsing and line splitting that
 * settings parsers build on, plus capped file reading and a missing-file test. The view-returning
 * helpers copy nothing, so the source text must outlive their results.
 */
#include "input/ini_text.h"

#include <climits>
#include <system_error>

#include "platform/file_util.h"

namespace ini_text {

static char lower_char(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

std::string_view trim(std::string_view s, std::string_view chars) {
  const size_t b = s.find_first_not_of(chars);
  if (b == std::string_view::npos) return {};
  const size_t e = s.find_last_not_of(chars);
  return s.substr(b, e - b + 1);
}

std::string lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = lower_char(c);
  return out;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i)
    if (lower_char(a[i]) != lower_char(b[i])) return false;
  return true;
}

bool istarts_with(std::string_view s, std::string_view prefix) {
  return s.size() >= prefix.size() && iequals(s.substr(0, prefix.size()), prefix);
}

int parse_int(std::string_view s) {
  size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) ++i;
  bool neg = false;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) neg = s[i++] == '-';
  long long v = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    v = v * 10 + (s[i] - '0');
    // Clamping at INT_MAX + 1 on each digit keeps the long long from overflowing, yet leaves room
    // for INT_MIN: "-99999999999" ends as -2147483648, and the positive form is cut to INT_MAX
    // below.
    if (v > static_cast<long long>(INT_MAX) + 1) v = static_cast<long long>(INT_MAX) + 1;
  }
  if (neg) v = -v;
  if (v > INT_MAX) v = INT_MAX;
  return static_cast<int>(v);
}

std::vector<std::string_view> split_lines(std::string_view text, size_t max_line) {
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    // The excess of an overlong line is discarded, not carried into the next one. A carriage
    // return stays in the view for callers to trim.
    lines.push_back(text.substr(0, nl).substr(0, max_line));
    text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
  }
  return lines;
}

bool read_file(const std::filesystem::path& path, std::string& text, std::string* err) {
  return platform::read_text_file_capped(path, kMaxSettingsFile, text, err);
}

bool is_missing(const std::filesystem::path& path) {
  std::error_code ec;
  // Asks about the name itself without following links, so a dangling link does not count as
  // missing.
  const auto st = std::filesystem::symlink_status(path, ec);
  return st.type() == std::filesystem::file_type::not_found;
}

}  // namespace ini_text
