// manifest.toml reading: every key, every check, in the order the format
// fixes, so that the first fault met is the one reported.
#include <algorithm>
#include <climits>
#include <initializer_list>
#include <stdexcept>

#include "config/toml_util.h"
#include "mods/mod_archive.h"
#include "mods/mod_packages.h"
#include "mods/mod_rules.h"
#include "platform/file_util.h"

namespace fs = std::filesystem;

namespace KorvalithV4 {

namespace {

// Turns manifest text into a filled ModPackage or one error message. read_manifest loads the file
// under a size cap and hands its text to read_manifest_text, which parses it and runs
// ManifestReader over the TOML root. The reader goes section by section and stores each record
// only once its checks have passed, so later sections can look up the features and options stored
// before them. A broken rule throws through fail(), toml11 throws for missing or mistyped keys,
// and the catch in read_manifest_text turns both into a false result with text.
struct ManifestError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// Throwing lets a check deep inside a helper end the whole read without passing a result back up.
// The noreturn mark matters to callers such as read_patch, where the last else branch leaves
// `where` unset and must not be continued from.
[[noreturn]] void fail(const std::string& message) { throw ManifestError(message); }

// Key lookups. Required and strict keys raise toml11's own errors; lenient
// keys treat a value of another type as absent.
template <typename T>
T required(const toml::value& t, const char* key) {
  return toml::find<T>(t, key);
}

template <typename T>
T strict(const toml::value& t, const char* key, T fallback) {
  // Only a missing key gives the fallback. A key that is present with another type goes on to
  // toml::find, which throws, so a mistyped author or version is reported and not replaced by the
  // default.
  if (!t.contains(key)) return fallback;
  return toml::find<T>(t, key);
}

int64_t lenient_int(const toml::value& t, const char* key, int64_t fallback) {
  if (!t.contains(key)) return fallback;
  const toml::value& v = t.at(key);
  // A float or a string counts as absent here: order = "3" yields the fallback, which for patches,
  // overlays and plugins is the position in the list.
  return v.is_integer() ? v.as_integer() : fallback;
}

std::string lenient_str(const toml::value& t, const char* key, const std::string& fallback) {
  if (!t.contains(key)) return fallback;
  const toml::value& v = t.at(key);
  return v.is_string() ? v.as_string().str : fallback;
}

bool lenient_bool(const toml::value& t, const char* key, bool fallback) {
  if (!t.contains(key)) return fallback;
  const toml::value& v = t.at(key);
  return v.is_boolean() ? v.as_boolean() : fallback;
}

const toml::array& array_of(const toml::value& root, const char* key) {
  // Throws when the key is missing or is not an array, so callers with an optional section test
  // contains() first. The result refers into the parsed root and is valid only while that root
  // lives.
  return toml::find(root, key).as_array();
}

// Refuses the byte-wise smallest key outside `allowed`, so the message does
// not depend on the table's hash order.
void check_keys(const toml::value& t, std::initializer_list<const char*> allowed,
                const std::string& message) {
  // Points at a key inside the table, which is not changed during the scan. The loop has to visit
  // every entry, since a smaller unknown key may still come after the first one found.
  const std::string* worst = nullptr;
  for (const auto& entry : t.as_table()) {
    const std::string& key = entry.first;
    const bool known =
        std::any_of(allowed.begin(), allowed.end(), [&](const char* a) { return key == a; });
    if (!known && (!worst || key < *worst)) worst = &key;
  }
  if (worst) fail(message + *worst);
}

// Hex digits with white space and '_' ignored; an odd count or any other
// byte fails.
bool parse_hex_bytes(const std::string& text, ModBytes& out) {
  // Bytes of an earlier call are dropped first. When the parse fails, `out` still holds the pairs
  // decoded before the bad character, so callers must not use it then. Empty text succeeds with no
  // bytes, which is why callers test for an empty or unequal result themselves.
  out.clear();
  // The upper digit waiting for its partner, or -1 when none is waiting. Separators leave it
  // alone, so they may even split a pair: "3c 0_4" gives the bytes 0x3C and 0x04.
  int high = -1;
  for (unsigned char c : text) {
    if (c == '_' || c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v')
      continue;
    int d;
    if (c >= '0' && c <= '9')
      d = c - '0';
    else if (c >= 'a' && c <= 'f')
      d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F')
      d = c - 'A' + 10;
    else
      return false;
    if (high < 0) {
      high = d;
    } else {
      out.push_back(static_cast<uint8_t>(high << 4 | d));
      high = -1;
    }
  }
  // A digit still waiting means an odd count: "3c0" stores 0x3C, keeps the 0 and fails here.
  return high < 0;
}

// Upper-case digits are refused because hashes are compared as text, as read_overlay does with its
// payload, and the same hash in another case would not match.
bool lower_sha256(const std::string& s) {
  return s.size() == 64 && std::all_of(s.begin(), s.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

bool control_byte(char ch) {
  // Plain char may be signed. Without the cast a UTF-8 byte such as 0xC3 would be negative, fall
  // below 0x20 and be taken for a control byte.
  const unsigned char c = static_cast<unsigned char>(ch);
  return c < 0x20 || c == 0x7F;
}

bool http_url(const std::string& s) { return s.starts_with("https://") || s.starts_with("http://"); }

// Reads a little-endian word without a bounds check: the caller has to know that bytes at to at +
// 3 exist. Each byte is widened to 32 bits first, so shifting a high byte by 24 does not run into
// the sign bit of an int.
uint32_t le32(const ModBytes& b, uint64_t at) {
  return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 |
         uint32_t(b[at + 3]) << 24;
}

// LUI rt, imm followed by ORI rt, rt, imm at `at` (8 bytes must be there).
bool linked_lui_ori(const ModBytes& guard, uint64_t at) {
  // Worked example: the bytes 01 80 04 3C 34 12 84 34 give w0 = 0x3C048001 and w1 = 0x34841234.
  // Their top six bits are 15 (LUI) and 13 (ORI), the source field of the LUI is 0, and register 4
  // stands in the other three register fields, so the pair is linked.
  const uint32_t w0 = le32(guard, at), w1 = le32(guard, at + 4);
  const uint32_t rt = (w0 >> 16) & 31;
  // Register 0 is refused because writes to it are discarded on MIPS, so such a pair would load
  // nothing. The ORI must both read and write the LUI's register, otherwise the two halves would
  // not form one 32-bit value.
  return (w0 >> 26) == 15 && ((w0 >> 21) & 31) == 0 && rt != 0 && (w1 >> 26) == 13 &&
         ((w1 >> 21) & 31) == rt && ((w1 >> 16) & 31) == rt;
}

// The option's range shifted by the addend, without 64-bit overflow, fits
// the encoding.
bool option_range_fits_encoding(int64_t min, int64_t max, int64_t addend, ModValueEncoding e) {
  // Each bound is compared with the limit less the addend, so the sums in the last line are formed
  // only when they fit in 64 bits.
  if (addend > 0 && (min > INT64_MAX - addend || max > INT64_MAX - addend)) return false;
  if (addend < 0 && (min < INT64_MIN - addend || max < INT64_MIN - addend)) return false;
  // The cast of max + addend relies on min <= max, which read_option has checked: once the lower
  // sum is not negative, neither is the upper. For an encoding with a maximum of 255, the range -5
  // to 250 with addend 5 becomes 0 to 255 and fits, while addend 6 reaches 256 and does not.
  return min + addend >= 0 && static_cast<uint64_t>(max + addend) <= value_encoding_max(e);
}

// `width` bytes from `offset` lie inside a guard of `size` bytes.
bool within(uint64_t offset, uint64_t width, uint64_t size) {
  // The sum offset + width is never formed, so a huge offset cannot wrap round to a small one.
  // With offset 6, width 4 and size 8 the first test holds, but only 2 bytes remain and the result
  // is false.
  return offset <= size && size - offset >= width;
}

// (v - min) on the step grid, in unsigned arithmetic (v >= min).
bool on_step_grid(int64_t v, int64_t min, int64_t step) {
  // The step test comes first because a step of 0 would divide by zero. Unsigned subtraction is
  // exact even when the signed difference would overflow; with v = 5, min = -3 and step 4 it gives
  // 8, which is on the grid.
  return step >= 1 && (static_cast<uint64_t>(v) - static_cast<uint64_t>(min)) %
                              static_cast<uint64_t>(step) ==
                          0;
}

// A half-open span of guard bytes, end not included, so spans that only touch do not overlap.
struct Range {
  uint64_t begin, end;
};

// Reads one manifest into one package and is used once per read. It keeps references to the root
// and the package, so both must outlive it, and when it throws, the package is left filled up to
// the fault.
class ManifestReader {
 public:
  ManifestReader(const toml::value& root, ModPackage& p) : root_(root), p_(p) {}

  // The order of these calls is part of the behaviour. Options look up their feature, and
  // constraints, patches, overlays and plugins look up features and options, so those sections
  // come first. The directory has to be set before overlays and derived discs, whose files are
  // found relative to it. Moving a call also changes which fault is reported first.
  void read(const fs::path& manifest) {
    read_header();
    p_.directory = manifest.parent_path();
    check_header();
    read_targets();
    read_dependencies();
    read_conflicts();
    read_features();
    read_options();
    read_resources();
    read_constraints();
    read_patches();
    read_overlays();
    read_plugins();
    read_derived_discs();
  }

 private:
  const toml::value& root_;
  ModPackage& p_;
  // The version as written in the manifest, in full width. The format gates in the sections
  // compare this value and not the narrowed copy in the package.
  int64_t fv_ = 0;
  // True when the manifest has a feature key. read_features sets it; owner() and the overlay,
  // plugin and derived disc sections depend on it, so none of them may run earlier.
  bool feature_style_ = false;

  void read_header() {
    fv_ = required<int64_t>(root_, "format_version");
    // Versions outside 1 to 5 are stored as 0, so the narrowing cast only sees small values. A
    // version of 6 becomes 0 here and is refused by check_header once the rest of the header has
    // been read.
    p_.format_version = fv_ >= 1 && fv_ <= 5 ? static_cast<int32_t>(fv_) : 0;
    p_.id = required<std::string>(root_, "id");
    p_.version = required<std::string>(root_, "version");
    p_.name = required<std::string>(root_, "name");
    p_.author = strict<std::string>(root_, "author", "");
    if (root_.contains("author_link")) {
      for (const toml::value& e : array_of(root_, "author_link")) {
        ModAuthorLink link{required<std::string>(e, "name"), required<std::string>(e, "url")};
        // Names are compared with the links stored so far, and the new link is appended only after
        // its checks, so it cannot match itself.
        const bool seen = std::any_of(p_.author_links.begin(), p_.author_links.end(),
                                      [&](const ModAuthorLink& l) { return l.name == link.name; });
        if (link.name.empty() || seen) fail("empty or duplicate author link name");
        if (!http_url(link.url)) fail("author link URL must use http or https");
        p_.author_links.push_back(std::move(link));
      }
    }
    p_.description = strict<std::string>(root_, "description", "");
    p_.license = strict<std::string>(root_, "license", "");
    p_.source_name = strict<std::string>(root_, "source_name", "");
    p_.source_url = strict<std::string>(root_, "source_url", "");
    if (!p_.source_url.empty()) {
      // Checked only when a URL is given, since an empty one means there is no source. A URL
      // without a name gets a default label, while a name without a URL is kept as it is.
      if (!http_url(p_.source_url)) fail("source URL must use http or https");
      if (p_.source_name.empty()) p_.source_name = "Project page";
    }
    p_.resolver = strict<std::string>(root_, "resolver", "declarative");
    p_.save_compatibility = strict<std::string>(root_, "save_compatibility", "shared");
  }

  void check_header() {
    // These checks run after read_header, so a missing header key or a bad author link is reported
    // before an unsupported version.
    if (fv_ < 1 || fv_ > 5) fail("unsupported format_version");
    if (!valid_id(p_.id)) fail("invalid package id");
    if (!parse_semver(p_.version).valid) fail("invalid semantic version");
    if (p_.name.empty()) fail("package name is empty");
    if (p_.resolver != "declarative" && !p_.resolver.starts_with("builtin:"))
      fail("resolver must be declarative or builtin:<id>");
    if (p_.save_compatibility != "shared" && p_.save_compatibility != "isolated")
      fail("save_compatibility must be shared or isolated");
  }

  void read_targets() {
    if (root_.contains("target")) {
      for (const toml::value& e : array_of(root_, "target")) {
        // Both hashes are optional and stored as written. The form of the disc hash matters only
        // once the package has overlays, and read_overlays checks it then.
        ModTarget t{required<std::string>(e, "game_id"), strict<std::string>(e, "exe_sha256", ""),
                    strict<std::string>(e, "disc_sha256", "")};
        if (t.game_id.empty()) fail("target game_id is empty");
        p_.targets.push_back(std::move(t));
      }
    }
    // Catches a missing key as well as an empty array.
    if (p_.targets.empty()) fail("package has no [[target]] entries");
  }

  void read_dependencies() {
    if (!root_.contains("dependency")) return;
    for (const toml::value& e : array_of(root_, "dependency")) {
      ModRequirement r{required<std::string>(e, "id"), strict<std::string>(e, "version", "*")};
      if (!valid_id(r.id)) fail("invalid dependency id");
      p_.dependencies.push_back(std::move(r));
    }
  }

  void read_conflicts() {
    // A list of plain id strings, unlike the dependency tables. An entry that is not a string
    // makes the typed lookup throw before the ids are checked.
    p_.conflicts = strict<std::vector<std::string>>(root_, "conflicts", {});
    for (const std::string& id : p_.conflicts)
      if (!valid_id(id)) fail("invalid conflict id");
  }

  void read_features() {
    // The presence of the key decides, not its content: an empty feature array still makes the
    // package feature-style and then fails at the end of this method.
    feature_style_ = root_.contains("feature");
    if (!feature_style_) {
      ModFeature f;
      // This id has to match the one returned by owner() and the one read_derived_discs passes for
      // its conditions; otherwise lookups in a legacy-style package would find no feature.
      f.id = "legacy";
      f.name = p_.name;
      f.author = p_.author;
      f.description = p_.description;
      f.implicit = true;
      p_.features.push_back(std::move(f));
      return;
    }
    for (const toml::value& e : array_of(root_, "feature")) {
      ModFeature f;
      f.id = required<std::string>(e, "id");
      f.name = required<std::string>(e, "name");
      f.author = strict<std::string>(e, "author", "");
      f.description = strict<std::string>(e, "description", "");
      f.group = strict<std::string>(e, "group", "General");
      f.default_enabled = lenient_bool(e, "default_enabled", false);
      f.hidden = lenient_bool(e, "hidden", false);
      // The lookup sees only features already stored, so a match means a repeated id.
      if (!valid_id(f.id) || find_feature(p_, f.id)) fail("invalid or duplicate feature id");
      if (f.name.empty()) fail("feature name is empty");
      p_.features.push_back(std::move(f));
    }
    if (p_.features.empty()) fail("package has no [[feature]] entries");
  }

  // In a legacy-style package everything belongs to "legacy" and the key is
  // not read.
  std::string owner(const toml::value& e) const {
    return feature_style_ ? required<std::string>(e, "feature") : std::string("legacy");
  }

  // Gives null both for an unknown id and for an option of another type, so callers report the two
  // cases with one message. The pointer refers into the package's option list and must not be kept
  // while options are still being added.
  const ModOption* integer_option(const std::string& feature, const std::string& id) const {
    const ModOption* o = find_option(p_, feature, id);
    return o && o->type == ModOptionType::integer ? o : nullptr;
  }

  void read_options() {
    if (root_.contains("option")) {
      for (const toml::value& e : array_of(root_, "option")) read_option(e);
    }
    // Done after all options are stored, so disabled_by may name an option that stands later in
    // the manifest.
    for (const ModOption& o : p_.options) {
      if (o.disabled_by.empty()) continue;
      if (o.disabled_by == o.id) fail("option disabled_by references itself");
      const ModOption* b = find_option(p_, o.feature, o.disabled_by);
      if (!b || b->type != ModOptionType::boolean)
        fail("option disabled_by must name a boolean option in the same feature");
    }
  }

  void read_option(const toml::value& e) {
    ModOption o;
    o.feature = owner(e);
    o.id = required<std::string>(e, "id");
    o.label = required<std::string>(e, "label");
    o.description = strict<std::string>(e, "description", "");
    o.group = strict<std::string>(e, "group", "General");
    o.disabled_by = strict<std::string>(e, "disabled_by", "");
    const std::string type = required<std::string>(e, "type");
    if (!find_feature(p_, o.feature)) fail("option references unknown feature");
    // Option ids are unique within their feature only; two features may each have an option with
    // the same id.
    if (!valid_id(o.id) || find_option(p_, o.feature, o.id)) fail("invalid or duplicate option id");
    if (type == "boolean") {
      o.type = ModOptionType::boolean;
      o.default_value = lenient_str(e, "default", "false");
      if (o.default_value != "true" && o.default_value != "false")
        fail("boolean default must be true or false");
    } else if (type == "choice") {
      o.type = ModOptionType::choice;
      o.default_value = required<std::string>(e, "default");
      for (const toml::value& c : toml::find(e, "choice").as_array())
        o.choices.push_back({required<std::string>(c, "value"), required<std::string>(c, "label")});
      // Values appear unquoted in the canonical plan text: a line break there
      // could make two different plans print the same text.
      for (const ModChoice& c : o.choices)
        if (std::any_of(c.value.begin(), c.value.end(), control_byte))
          fail("choice value contains a control byte");
      // Runs after the type and the choices are filled in, because the default is checked against
      // this same option record.
      if (!valid_option_value(o, o.default_value)) fail("choice default is not declared");
    } else if (type == "integer") {
      o.type = ModOptionType::integer;
      o.min = required<int64_t>(e, "min");
      o.max = required<int64_t>(e, "max");
      o.step = lenient_int(e, "step", 1);
      const int64_t def = required<int64_t>(e, "default");
      // The tests are ordered: on_step_grid needs def >= min and a step of at least 1, and the
      // earlier conditions ensure both. With min 0, max 10 and step 4 a default of 8 is accepted,
      // while 10 is within the bounds but off the grid and fails.
      if (o.min > o.max || o.step < 1 || def < o.min || def > o.max ||
          !on_step_grid(def, o.min, o.step))
        fail("invalid integer bounds/default");
      // Defaults of all three option types are kept as text, so the integer is stored in decimal
      // form.
      o.default_value = std::to_string(def);
    } else {
      fail("unknown option type");
    }
    p_.options.push_back(std::move(o));
  }

  void read_resources() {
    if (!root_.contains("resource")) return;
    // Tested only when the key is present, so older formats stay readable as long as they do not
    // use the section.
    if (fv_ < 5) fail("resources require format_version 5");
    for (const toml::value& e : array_of(root_, "resource")) {
      ModResource r;
      r.feature = owner(e);
      r.id = required<std::string>(e, "id");
      r.label = required<std::string>(e, "label");
      r.description = lenient_str(e, "description", "");
      r.file_patterns = lenient_str(e, "file_patterns", "");
      r.file_description = lenient_str(e, "file_description", "");
      r.format = lenient_str(e, "format", "file");
      r.required = lenient_bool(e, "required", false);
      if (!find_feature(p_, r.feature)) fail("resource references unknown feature");
      // A resource is identified by feature and id together, so the same id may occur again under
      // another feature.
      const bool dup = std::any_of(p_.resources.begin(), p_.resources.end(), [&](auto& x) {
        return x.feature == r.feature && x.id == r.id;
      });
      if (!valid_id(r.id) || dup) fail("invalid or duplicate resource id");
      if (r.label.empty()) fail("resource label is empty");
      if (r.format != "file" && r.format != "directory" && r.format != "folder")
        fail("resource format must be file or directory");
      p_.resources.push_back(std::move(r));
    }
  }

  void read_constraints() {
    if (!root_.contains("constraint")) return;
    if (fv_ < 3) fail("constraints require format_version 3");
    for (const toml::value& e : array_of(root_, "constraint")) {
      ModConstraint c;
      // Read directly and not through owner(), so a legacy-style package has to write the key too,
      // and "legacy" is the only name known there.
      c.feature = required<std::string>(e, "feature");
      const std::string kind = required<std::string>(e, "kind");
      if (!find_feature(p_, c.feature)) fail("constraint references unknown feature");
      if (kind == "ordered_integer")
        read_ordered(e, c);
      else if (kind == "requires_feature")
        read_requires(e, c);
      else
        fail("unknown constraint kind");
      p_.constraints.push_back(std::move(c));
    }
  }

  void read_ordered(const toml::value& e, ModConstraint& c) {
    c.kind = ModConstraintKind::ordered_integer;
    const std::string direction = required<std::string>(e, "direction");
    c.options = required<std::vector<std::string>>(e, "options");
    if (direction == "nondecreasing")
      c.direction = ModOrderDirection::nondecreasing;
    else if (direction == "nonincreasing")
      c.direction = ModOrderDirection::nonincreasing;
    else
      fail("ordered_integer direction must be nondecreasing or nonincreasing");
    if (c.options.size() < 2) fail("ordered_integer requires at least two options");
    for (size_t i = 0; i < c.options.size(); ++i) {
      // Every listed id has to be found here, because the default lookup below uses the result of
      // find_option without a null test.
      if (!integer_option(c.feature, c.options[i]))
        fail("ordered_integer must reference same-feature integer options");
      // Searches only the entries before i. Finding nothing returns the end of that part, so any
      // other result is an earlier copy of the same id.
      if (std::find(c.options.begin(), c.options.begin() + i, c.options[i]) !=
          c.options.begin() + i)
        fail("ordered_integer contains a duplicate option");
    }
    std::string why;
    auto default_of = [&](const std::string& id) {
      return find_option(p_, c.feature, id)->default_value;
    };
    // The order must already hold for the defaults, so a package whose untouched settings would
    // break its own constraint is refused.
    if (!constraint_satisfied(p_, c, default_of, &why)) fail("constraint defaults are invalid: " + why);
  }

  void read_requires(const toml::value& e, ModConstraint& c) {
    c.kind = ModConstraintKind::requires_feature;
    if (fv_ < 4) fail("requires_feature constraints require format_version 4");
    c.requires_feature = required<std::string>(e, "requires_feature");
    if (!find_feature(p_, c.requires_feature)) fail("requires_feature references unknown feature");
    c.requires_option = lenient_str(e, "requires_option", "");
    c.requires_value = lenient_str(e, "requires_value", "");
    // Either both keys are given or neither; an empty text counts as not given. With neither, the
    // constraint asks for the feature alone and the method ends below.
    if (c.requires_option.empty() != c.requires_value.empty())
      fail("requires_feature option constraint requires both requires_option and requires_value");
    if (c.requires_option.empty()) return;
    // Looked up in the feature that is required, not in the one that carries the constraint.
    const ModOption* o = find_option(p_, c.requires_feature, c.requires_option);
    if (!o) fail("requires_feature references unknown option");
    if (!valid_option_value(*o, c.requires_value))
      fail("requires_feature references invalid option value");
  }

  ModConditions read_conditions(const toml::value& e, const std::string& feature,
                                const std::string& kind) const {
    ModConditions out;
    // Merges two spellings of the same thing: the single pair when_option and when_value, and the
    // table "when" with any number of pairs. Both end up in one map from option to value.
    const std::string when_option = strict<std::string>(e, "when_option", "");
    const std::string when_value = strict<std::string>(e, "when_value", "");
    if (when_option.empty() != when_value.empty())
      fail(kind + " condition requires both when_option and when_value");
    if (!when_option.empty()) out[when_option] = when_value;
    if (e.contains("when")) {
      for (const auto& [key, value] : required<std::map<std::string, std::string>>(e, "when")) {
        auto [it, added] = out.emplace(key, value);
        // Naming an option in both spellings is allowed when the values agree. With when_option =
        // "mode" and when_value = "a", a table entry mode = "a" changes nothing, while mode = "b"
        // fails.
        if (!added && it->second != value) fail(kind + " has conflicting conditions for " + key);
      }
    }
    for (const auto& [key, value] : out) {
      // Conditions can only name options of the same feature, and the value must be one that the
      // option accepts.
      const ModOption* o = find_option(p_, feature, key);
      if (!o) fail(kind + " references unknown option");
      if (!valid_option_value(*o, value)) fail(kind + " condition has invalid option value");
    }
    return out;
  }

  // Copies the first condition into the single-pair fields of a record. Without conditions those
  // fields keep what they had.
  static void first_condition(const ModConditions& c, std::string& option, std::string& value) {
    if (c.empty()) return;
    option = c.begin()->first;
    value = c.begin()->second;
  }

  void read_patches() {
    if (!root_.contains("patch")) return;
    const toml::array& patches = array_of(root_, "patch");
    for (size_t i = 0; i < patches.size(); ++i) read_patch(patches[i], static_cast<int64_t>(i));
  }

  // `index` is the position in the manifest and serves as the default order. The target, address
  // and guard bytes have to be set before the replacement is read, because the helpers check
  // against them.
  void read_patch(const toml::value& e, int64_t index) {
    ModPatch p;
    p.feature = owner(e);
    if (!find_feature(p_, p.feature)) fail("patch references unknown feature");
    const std::string target = required<std::string>(e, "target");
    int64_t where;
    if (target == "main_exe") {
      p.target = ModPatchTarget::main_exe;
      where = required<int64_t>(e, "address");
      if (where < 0) fail("patch address is negative");
    } else if (target == "disc_raw" || target == "disc" || target == "disc_user") {
      p.target = target == "disc_user" ? ModPatchTarget::disc_user : ModPatchTarget::disc_raw;
      where = required<int64_t>(e, "offset");
      if (where < 0) fail("patch offset is negative");
    } else {
      fail("patch target must be main_exe, disc_raw, or disc_user");
    }
    // The negative case was refused in each branch above, so the cast keeps the value.
    p.address = static_cast<uint64_t>(where);
    // The length of these guard bytes bounds everything that follows: a full replacement must
    // match it, and option values and sparse fields must lie inside it.
    if (!parse_hex_bytes(required<std::string>(e, "expected"), p.expected) || p.expected.empty())
      fail("patch expected must be non-empty hex");
    // Each contains() counts as 0 or 1, so the sum tells none, one and several apart.
    const int kinds = e.contains("replace") + e.contains("replace_from") + e.contains("fields");
    if (kinds != 1) fail("patch requires exactly one of replace, replace_from, or fields");
    if (e.contains("replace")) {
      if (!parse_hex_bytes(required<std::string>(e, "replace"), p.replace) ||
          p.replace.size() != p.expected.size())
        fail("patch expected/replace must be equal-length non-empty hex");
    } else if (e.contains("replace_from")) {
      read_replace_from(toml::find(e, "replace_from"), p);
    } else {
      read_fields(toml::find(e, "fields"), p);
    }
    check_patch_range(p);
    p.order = lenient_int(e, "order", index);
    p.conditions = read_conditions(e, p.feature, "patch");
    first_condition(p.conditions, p.when_option, p.when_value);
    if (e.contains("when_integer")) read_when_integer(toml::find(e, "when_integer"), p);
    p_.patches.push_back(std::move(p));
  }

  void read_replace_from(const toml::value& t, ModPatch& p) {
    if (fv_ < 2) fail("replace_from requires format_version 2");
    check_keys(t, {"option", "encoding", "offset", "addend", "omit_when_default"},
               "replace_from has unknown field: ");
    p.option = required<std::string>(t, "option");
    const std::string encoding = required<std::string>(t, "encoding");
    const int64_t offset = lenient_int(t, "offset", 0);
    if (offset < 0) fail("replace_from offset must not be negative");
    p.offset = static_cast<uint64_t>(offset);
    p.addend = lenient_int(t, "addend", 0);
    p.omit_when_default = lenient_bool(t, "omit_when_default", false);
    if (!parse_value_encoding(encoding, p.encoding)) fail("replace_from encoding is unsupported");
    // This encoding is treated apart because it spreads one value over the immediates of two
    // instructions, so the rules at the end of the method apply to it alone.
    const bool mips = p.encoding == ModValueEncoding::mips_lui_ori_u32;
    if ((mips || p.omit_when_default) && fv_ < 3)
      fail("typed MIPS encodings and omit_when_default require format_version 3");
    const ModOption* o = integer_option(p.feature, p.option);
    if (!o) fail("replace_from must reference a same-feature integer option");
    // The value may cover part of the guard. In an 8-byte guard a value of width 4 may start at
    // offset 4 but not at 5.
    if (!within(p.offset, value_encoding_width(p.encoding), p.expected.size()))
      fail("replace_from value exceeds expected byte range");
    if (!option_range_fits_encoding(o->min, o->max, p.addend, p.encoding))
      fail("replace_from option range/addend does not fit encoding");
    if (!mips) return;
    // The guard must be the instruction pair and nothing else, on a word boundary as MIPS
    // instructions are. The size test also ensures the 8 bytes that linked_lui_ori reads without
    // checking.
    if (p.target != ModPatchTarget::main_exe || p.expected.size() != 8 || p.addend != 0 ||
        p.address % 4 != 0 || p.offset != 0)
      fail("typed MIPS LUI/ORI encoding requires one aligned complete main_exe instruction pair "
           "at offset zero without an addend");
    if (!linked_lui_ori(p.expected, 0))
      fail("typed MIPS encoding guard is not a linked LUI/ORI register pair");
  }

  void read_fields(const toml::value& t, ModPatch& p) {
    if (fv_ < 4) fail("sparse patch fields require format_version 4");
    const toml::array& fields = t.as_array();
    if (fields.empty()) fail("sparse patch fields must not be empty");
    // Spans taken by the fields read so far. Each new field is compared with all of them, so the
    // fields need not be sorted by offset.
    std::vector<Range> written;
    for (const toml::value& f : fields) {
      ModPatchField field;
      check_keys(f, {"offset", "option", "replace", "encoding", "addend"},
                 "sparse patch field has unknown field: ");
      const int64_t offset = lenient_int(f, "offset", 0);
      if (offset < 0) fail("sparse patch field offset must not be negative");
      field.offset = static_cast<uint64_t>(offset);
      const bool literal = f.contains("replace");
      // Any one of the three keys makes the field dynamic, so an addend beside a literal replace
      // is refused and not ignored.
      const bool dynamic = f.contains("option") || f.contains("encoding") || f.contains("addend");
      // Equal flags mean that the field has both kinds or neither.
      if (literal == dynamic)
        fail("sparse patch field requires exactly one of literal replace or option encoding");
      std::vector<Range> ranges =
          dynamic ? read_dynamic_field(f, p, field) : read_literal_field(f, p, field);
      for (const Range& r : ranges)
        for (const Range& w : written)
          if (r.begin < w.end && w.begin < r.end) fail("sparse patch fields overlap");
      written.insert(written.end(), ranges.begin(), ranges.end());
      p.fields.push_back(std::move(field));
    }
  }

  std::vector<Range> read_dynamic_field(const toml::value& f, const ModPatch& p,
                                        ModPatchField& field) {
    if (!f.contains("option") || !f.contains("encoding"))
      fail("sparse dynamic field requires option and encoding");
    field.option = required<std::string>(f, "option");
    if (!parse_value_encoding(required<std::string>(f, "encoding"), field.encoding))
      fail("sparse dynamic field encoding is unsupported");
    field.addend = lenient_int(f, "addend", 0);
    const ModOption* o = integer_option(p.feature, field.option);
    if (!o) fail("sparse dynamic field must reference a same-feature integer option");
    if (!option_range_fits_encoding(o->min, o->max, field.addend, field.encoding))
      fail("sparse dynamic field option range/addend does not fit encoding");
    const uint64_t at = field.offset;
    if (field.encoding == ModValueEncoding::mips_lui_ori_u32) {
      // The alignment is that of the guest address, so the offset counts too: address 0x80010002
      // with offset 2 is aligned. The range test has to stand before linked_lui_ori, which reads 8
      // bytes unchecked.
      if (p.target != ModPatchTarget::main_exe || field.addend != 0 ||
          (p.address + at) % 4 != 0 || !within(at, 8, p.expected.size()) ||
          !linked_lui_ori(p.expected, at))
        fail("sparse typed MIPS field requires an aligned linked main_exe LUI/ORI guard without "
             "an addend");
      // Only the two 16-bit immediates are claimed. They are the low halves of the little-endian
      // words, so a field at offset 8 takes bytes 8 to 9 and 12 to 13 and leaves the opcode halves
      // free.
      return {{at, at + 2}, {at + 4, at + 6}};
    }
    const uint64_t width = value_encoding_width(field.encoding);
    if (!within(at, width, p.expected.size())) fail("sparse patch field exceeds expected guard");
    return {{at, at + width}};
  }

  std::vector<Range> read_literal_field(const toml::value& f, const ModPatch& p,
                                        ModPatchField& field) {
    if (!parse_hex_bytes(required<std::string>(f, "replace"), field.replace) ||
        field.replace.empty())
      fail("sparse patch literal field must be non-empty hex");
    // A literal may be shorter than the guard; the bytes no field covers are merely compared, not
    // replaced.
    if (!within(field.offset, field.replace.size(), p.expected.size()))
      fail("sparse patch field exceeds expected guard");
    return {{field.offset, field.offset + field.replace.size()}};
  }

  static void check_patch_range(const ModPatch& p) {
    const uint64_t n = p.expected.size();
    if (p.target == ModPatchTarget::main_exe) {
      // The end may equal 0x100000000 because it is exclusive: 4 bytes at 0xFFFFFFFC are accepted,
      // 8 bytes there are not.
      if (p.address > 0xFFFFFFFFull || p.address + n > 0x100000000ull)
        fail("main_exe patch exceeds 32-bit guest address space");
      return;
    }
    // Raw offsets count whole 2352-byte CD sectors, user offsets only the 2048 data bytes of each,
    // so the same number means different places for the two targets.
    const uint64_t sector = p.target == ModPatchTarget::disc_raw ? 2352 : 2048;
    // The remainder is the position within the sector. In a raw image 2 bytes at offset 2350 end
    // exactly at 2352 and pass, while 3 bytes would reach the next sector and fail.
    if (p.address % sector + n > sector) fail("disc patch may not cross a sector boundary");
    if (p.address / sector > 0xFFFFFFFFull) fail("disc patch LBA exceeds runtime index range");
  }

  void read_when_integer(const toml::value& t, ModPatch& p) {
    if (fv_ < 4) fail("when_integer requires format_version 4");
    check_keys(t, {"option", "op", "value"}, "when_integer has unknown field: ");
    p.when_integer_option = required<std::string>(t, "option");
    const std::string op = required<std::string>(t, "op");
    p.when_integer_value = required<int64_t>(t, "value");
    if (!parse_integer_predicate_op(op, p.when_integer_op))
      fail("when_integer op must be eq, ne, lt, le, gt, or ge");
    const ModOption* o = integer_option(p.feature, p.when_integer_option);
    if (!o) fail("when_integer must reference a same-feature integer option");
    const int64_t v = p.when_integer_value;
    // Bounds apply to every operator, and both ends are allowed.
    if (v < o->min || v > o->max) fail("when_integer value is outside option bounds");
    const bool equality =
        p.when_integer_op == ModIntegerPredicateOp::eq || p.when_integer_op == ModIntegerPredicateOp::ne;
    // Equality needs a value the user can select; ordering operators do not. With min 0 and step
    // 5, lt 7 still splits the values, but eq 7 could not match and ne 7 would always hold.
    if (equality && !on_step_grid(v, o->min, o->step))
      fail("when_integer equality value is not selectable");
    // Set last, after all checks. The flag is needed because a compared value of 0 is valid and
    // cannot stand for "no condition".
    p.has_when_integer = true;
  }

  // Manifest-relative names use either separator, as the archive installer
  // stores them.
  fs::path package_file(const std::string& name) const {
    std::string generic = name;
    std::replace(generic.begin(), generic.end(), '\\', '/');
    // Normalizing happens in text only and does not touch the disk. Callers pass the name through
    // safe_archive_name first, since this method does not check whether the result stays inside
    // the package folder.
    return p_.directory / fs::path(generic).lexically_normal();
  }

  void read_overlays() {
    if (!root_.contains("overlay")) return;
    if (!feature_style_) fail("disc overlays require explicit [[feature]] ownership");
    const toml::array& overlays = array_of(root_, "overlay");
    for (size_t i = 0; i < overlays.size(); ++i)
      read_overlay(overlays[i], static_cast<int64_t>(i));
    // The rule binds offsets to one image; an empty list has none.
    if (p_.overlays.empty()) return;
    for (const ModTarget& t : p_.targets)
      if (!lower_sha256(t.disc_sha256))
        fail("feature disc overlays require an exact disc_sha256 on every [[target]]");
  }

  void read_overlay(const toml::value& e, int64_t index) {
    ModOverlay o;
    o.feature = required<std::string>(e, "feature");
    if (!find_feature(p_, o.feature)) fail("overlay references unknown feature");
    const std::string target = required<std::string>(e, "target");
    if (target == "disc_raw")
      o.target = ModPatchTarget::disc_raw;
    else if (target == "disc_user")
      o.target = ModPatchTarget::disc_user;
    else
      fail("overlay target must be disc_raw or disc_user");
    const int64_t offset = required<int64_t>(e, "offset");
    if (offset < 0) fail("overlay offset is negative");
    o.offset = static_cast<uint64_t>(offset);
    const std::string file = required<std::string>(e, "file");
    // Must come before package_file and the read below, so that a refused name is never opened.
    if (!safe_archive_name(file)) fail("overlay file path is unsafe");
    o.file = package_file(file);
    o.sha256 = required<std::string>(e, "sha256");
    o.expected_sha256 = strict<std::string>(e, "expected_sha256", "");
    if (!lower_sha256(o.sha256) || (!o.expected_sha256.empty() && !lower_sha256(o.expected_sha256)))
      fail("overlay hashes must be lowercase SHA-256");
    // The payload is read whole just to check it and is dropped on return; the overlay keeps the
    // path, the hash and the size.
    std::vector<uint8_t> payload;
    std::string why;
    if (!read_file(o.file, payload, &why)) fail(why);
    if (payload.empty()) fail("overlay payload is empty");
    std::string_view bytes(reinterpret_cast<const char*>(payload.data()), payload.size());
    // Compared as text, which works because the declared hash was already required to be
    // lower-case hex.
    if (fingerprint_text(bytes) != o.sha256) fail("overlay payload checksum failed");
    o.size = payload.size();
    // Written as a subtraction so the test itself cannot wrap. Later code can then form offset +
    // size in 64 bits.
    if (o.offset > UINT64_MAX - o.size) fail("overlay range overflows");
    o.order = lenient_int(e, "order", index);
    o.conditions = read_conditions(e, o.feature, "overlay");
    if (e.contains("when_feature")) read_when_feature(toml::find(e, "when_feature"), o);
    p_.overlays.push_back(std::move(o));
  }

  // Ties the overlay to the on or off state of a feature named by package and id. Only the form of
  // the two ids is checked here; neither is looked up while the manifest is read.
  void read_when_feature(const toml::value& t, ModOverlay& o) {
    if (fv_ < 4) fail("overlay when_feature requires format_version 4");
    check_keys(t, {"package", "feature", "enabled"}, "overlay when_feature has unknown field: ");
    o.when_feature_package = required<std::string>(t, "package");
    o.when_feature_feature = required<std::string>(t, "feature");
    // Has no default: the state must be written out, and a value that is not a boolean throws.
    o.when_feature_enabled = required<bool>(t, "enabled");
    if (!valid_id(o.when_feature_package) || !valid_id(o.when_feature_feature))
      fail("overlay when_feature references an invalid id");
    o.has_when_feature = true;
  }

  void read_plugins() {
    if (!root_.contains("plugin")) return;
    if (!feature_style_) fail("plugins require explicit [[feature]] ownership");
    if (fv_ < 5) fail("plugins require format_version 5");
    const toml::array& plugins = array_of(root_, "plugin");
    // An index loop, since the position is the default order, as with patches and overlays.
    for (size_t i = 0; i < plugins.size(); ++i) {
      const toml::value& e = plugins[i];
      ModPlugin pl;
      pl.feature = required<std::string>(e, "feature");
      if (!find_feature(p_, pl.feature)) fail("plugin references unknown feature");
      pl.id = required<std::string>(e, "id");
      if (!valid_id(pl.id)) fail("invalid plugin id");
      pl.order = lenient_int(e, "order", static_cast<int64_t>(i));
      pl.conditions = read_conditions(e, pl.feature, "plugin");
      p_.plugins.push_back(std::move(pl));
    }
  }

  void read_derived_discs() {
    if (!root_.contains("derived_disc")) return;
    if (feature_style_)
      fail("derived_disc is a legacy conversion artifact and may not be used by feature-style "
           "packages");
    for (const toml::value& e : array_of(root_, "derived_disc")) {
      ModDerivedDisc d;
      d.kind = lenient_str(e, "kind", "vcdiff");
      const std::string patch = required<std::string>(e, "patch");
      d.patch_sha256 = required<std::string>(e, "patch_sha256");
      const int64_t size = required<int64_t>(e, "output_size");
      d.output_sha256 = required<std::string>(e, "output_sha256");
      if (d.kind != "vcdiff") fail("derived_disc kind must be vcdiff");
      if (!safe_archive_name(patch)) fail("derived_disc patch path is unsafe");
      if (!lower_sha256(d.patch_sha256) || !lower_sha256(d.output_sha256))
        fail("derived_disc hashes must be lowercase SHA-256");
      // The size is read as signed, so zero and negative values are refused before the cast to
      // unsigned.
      if (size < 1) fail("derived_disc output_size must be positive");
      d.output_size = static_cast<uint64_t>(size);
      d.patch = package_file(patch);
      // These entries carry no feature key, and the section is refused for feature-style packages,
      // so the implicit feature is the only possible owner.
      d.conditions = read_conditions(e, "legacy", "derived_disc");
      first_condition(d.conditions, d.when_option, d.when_value);
      std::error_code ec;
      // With the error code form a failed look-up gives false and does not throw, so it is
      // reported as a missing asset with the name from the manifest.
      if (!fs::is_regular_file(d.patch, ec)) fail("derived_disc patch asset is missing: " + patch);
      p_.derived_discs.push_back(std::move(d));
    }
  }
};

}  // namespace

// `manifest` is not opened here, but it is more than a label: its folder is where overlay payloads
// and derived disc patches are looked for, so it must be the real location of the package.
bool read_manifest_text(const std::string& text, const fs::path& manifest, ModPackage& package,
                        std::string* error) {
  try {
    // Parsed before the package is reset, so text that is not valid TOML leaves the caller's
    // package as it was. A fault found later leaves it partly filled, and callers should use it
    // only after a true result.
    const toml::value root = parse_toml_text(text, manifest.string());
    package = ModPackage{};
    ManifestReader(root, package).read(manifest);
    return true;
  } catch (const std::exception& e) {
    // The path is put in front here for every fault, so the messages passed to fail() do not need
    // to name the manifest.
    if (error) *error = manifest.string() + ": " + e.what();
    return false;
  }
}

bool ModPackageManager::read_manifest(const fs::path& manifest, ModPackage& package,
                                      std::string* error) {
  // Manifests are configuration text: capped like every other before reading.
  std::string text, why;
  // Covers a file that cannot be read as well as one above the cap; the package has not been
  // touched at that point.
  if (!platform::read_text_file_capped(manifest, kConfigFileMaxBytes, text, &why)) {
    if (error) *error = why;  // names the manifest path first
    return false;
  }
  // Works on the text just read, so the file is not opened a second time and the checked size
  // belongs to the text that is parsed.
  return read_manifest_text(text, manifest, package, error);
}

}  // namespace KorvalithV4
