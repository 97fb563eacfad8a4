/*
 * Turns text and stored choices into decisions: whether an id, version or option value is
 * acceptable, which installed package a selection means, and whether that package's constraints
 * hold. The version functions build on parse_semver, and both version_satisfies and find_selected
 * order texts through compare_semver. On the selection side, is_feature_enabled and
 * effective_option_value lay the stored choices over the manifest defaults; conditions and runtime
 * constraints read through them, so a default counts just like an explicit choice. Nothing is
 * remembered between calls, and explanations go out through pointers that may be null.
 */
#include "mods/mod_rules.h"

#include <charconv>
#include <string_view>

namespace KorvalithV4 {

namespace {

// Compares against ASCII ranges directly, so the result does not depend on the locale. Uppercase
// is refused, so two valid ids cannot differ by case alone.
bool id_byte(unsigned char c) {
  return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_';
}

// A run of ASCII digits that fits a signed 64-bit number (leading zeros allowed).
bool parse_digits(std::string_view s, int64_t& out) {
  if (s.empty()) return false;
  // from_chars would accept a leading minus sign, so the characters are checked before it runs.
  for (char c : s)
    if (c < '0' || c > '9') return false;
  // A number above 9223372036854775807 comes back as an error with out unchanged, so it is refused
  // rather than wrapped.
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size();
}

// Dot-separated identifiers of [0-9A-Za-z-], none empty. This keeps a
// version usable as one folder name: no separators, no "." or "..".
bool valid_prerelease(std::string_view s) {
  if (s.empty()) return true;
  // Characters seen since the last dot. In "rc..1" it is 0 at the second dot, which is how an
  // empty identifier is caught.
  size_t ident = 0;
  for (char c : s) {
    if (c == '.') {
      if (ident == 0) return false;
      ident = 0;
      continue;
    }
    const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') ||
                    c == '-';
    if (!ok) return false;
    ++ident;
  }
  // A trailing dot leaves the count at 0, so "rc." fails here although no character in it was
  // refused.
  return ident != 0;
}

// string::compare may return any magnitude; this reduces it to -1, 0 or 1. For -7 the two tests
// give 0 - 1 = -1.
int sign_of(int c) { return (c > 0) - (c < 0); }

std::string option_name(const ModPackage& package, const std::string& feature,
                        const std::string& option_id) {
  const ModOption* o = find_option(package, feature, option_id);
  return o ? o->label : option_id;
}

}  // namespace

bool valid_id(const std::string& text) {
  // Refusing a dot at either end rules out "." and ".." as ids. Inner dots pass, even doubled ones
  // as in "a..b".
  if (text.empty() || text.size() > 96 || text.front() == '.' || text.back() == '.') return false;
  for (unsigned char c : text)
    if (!id_byte(c)) return false;
  return true;
}

SemanticVersion parse_semver(const std::string& text) {
  SemanticVersion v;
  // The first dash ends the numeric core, so later dashes belong to the pre-release: "1.2.3-rc-1"
  // splits into "1.2.3" and "rc-1".
  const size_t dash = text.find('-');
  std::string_view core(text);
  if (dash != std::string::npos) {
    core = core.substr(0, dash);
    v.prerelease = text.substr(dash + 1);
  }
  int64_t* parts[3] = {&v.major, &v.minor, &v.patch};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    const size_t dot = core.find('.', start);
    if ((i < 2) != (dot != std::string_view::npos)) return SemanticVersion{};
    const size_t end = i < 2 ? dot : core.size();
    if (!parse_digits(core.substr(start, end - start), *parts[i])) return SemanticVersion{};
    start = end + 1;
  }
  if (!valid_prerelease(v.prerelease)) return SemanticVersion{};
  v.valid = true;
  return v;
}

int compare_semver(const std::string& a, const std::string& b) {
  const SemanticVersion va = parse_semver(a);
  const SemanticVersion vb = parse_semver(b);
  // One unparsable side is enough to compare both whole texts byte by byte, so callers always get
  // an answer, even for odd version names.
  if (!va.valid || !vb.valid) return sign_of(a.compare(b));
  if (va.major != vb.major) return va.major < vb.major ? -1 : 1;
  if (va.minor != vb.minor) return va.minor < vb.minor ? -1 : 1;
  if (va.patch != vb.patch) return va.patch < vb.patch ? -1 : 1;
  // With equal numbers, a version without a pre-release ranks higher: 1.0.0 comes after
  // 1.0.0-rc.1.
  if (va.prerelease.empty() != vb.prerelease.empty()) return va.prerelease.empty() ? 1 : -1;
  return sign_of(va.prerelease.compare(vb.prerelease));
}

bool version_satisfies(const std::string& version, const std::string& constraint) {
  if (constraint.empty() || constraint == "*") return true;
  auto rest = [&](size_t n) { return constraint.substr(n); };
  // The two-character operators must be tested before ">" and "<"; otherwise ">=1.0.0" would be
  // taken as ">" followed by the text "=1.0.0".
  if (constraint.starts_with(">=")) return compare_semver(version, rest(2)) >= 0;
  if (constraint.starts_with("<=")) return compare_semver(version, rest(2)) <= 0;
  if (constraint.starts_with(">")) return compare_semver(version, rest(1)) > 0;
  if (constraint.starts_with("<")) return compare_semver(version, rest(1)) < 0;
  if (constraint.starts_with("^")) {
    const SemanticVersion v = parse_semver(version);
    const SemanticVersion r = parse_semver(rest(1));
    // Stays within one major version: "^1.2.0" accepts 1.9.3 but refuses 1.1.9 and 2.0.0. Both
    // sides must parse, so the byte-wise fallback of compare_semver is not reached from here.
    return v.valid && r.valid && v.major == r.major && compare_semver(version, rest(1)) >= 0;
  }
  // Plain text equality, so "01.0.0" does not match "1.0.0" although both parse to the same
  // numbers.
  return version == constraint;
}

bool parse_canonical_int64(const std::string& text, int64_t& value) {
  int64_t v = 0;
  auto r = std::from_chars(text.data(), text.data() + text.size(), v);
  if (r.ec != std::errc() || r.ptr != text.data() + text.size()) return false;
  // from_chars also reads "01" and "-0"; printing the number back gives "1" and "0", which differ
  // from the input. One value therefore has one spelling, and value is written only after this
  // test passes.
  if (std::to_string(v) != text) return false;
  value = v;
  return true;
}

bool valid_option_value(const ModOption& option, const std::string& value) {
  switch (option.type) {
    case ModOptionType::boolean:
      return value == "true" || value == "false";
    case ModOptionType::choice:
      for (const ModChoice& c : option.choices)
        if (c.value == value) return true;
      return false;
    case ModOptionType::integer: {
      int64_t v = 0;
      // The step is tested here because the remainder below would divide by zero. The range test
      // must also come first, since the subtraction relies on v not being below min.
      if (!parse_canonical_int64(value, v) || v < option.min || v > option.max || option.step <= 0)
        return false;
      // Exact in unsigned arithmetic because v >= min.
      const uint64_t diff = static_cast<uint64_t>(v) - static_cast<uint64_t>(option.min);
      // Steps count from min, not from zero: with min 3 and step 5, 13 passes (10 % 5 = 0) and 10
      // fails (7 % 5 = 2).
      return diff % static_cast<uint64_t>(option.step) == 0;
    }
  }
  return false;
}

const ModSelection& selection_or_default(const ModSelectionMap& selections, const std::string& id) {
  // Static because a reference to it is returned and must outlive the call. A reference to a
  // stored selection lasts only as long as its map entry.
  static const ModSelection kDefault;
  auto it = selections.find(id);
  return it == selections.end() ? kDefault : it->second;
}

bool legacy_style(const ModPackage* package) {
  return package && package->features.size() == 1 && package->features[0].implicit;
}

const ModPackage* find_selected(const ModPackageTable& packages, const std::string& id,
                                const ModSelection& selection) {
  auto it = packages.find(id);
  if (it == packages.end() || it->second.empty()) return nullptr;
  const auto& versions = it->second;
  if (!selection.version.empty()) {
    auto v = versions.find(selection.version);
    // A pinned version that is not installed gives null; it does not fall back to another version.
    // The returned pointer leads into the table, so it must not outlive that entry.
    return v == versions.end() ? nullptr : &v->second;
  }
  const ModPackage* best = nullptr;
  for (const auto& [key, package] : versions)
    if (!best || compare_semver(key, best->version) > 0) best = &package;
  return best;
}

bool is_feature_enabled(const ModPackage&, const ModSelection& selection,
                        const ModFeature& feature) {
  // An implicit feature follows the package-level switch. Other features ignore that switch and
  // use their own stored choice if has_enabled is set, else the manifest default.
  if (feature.implicit) return selection.enabled;
  auto it = selection.features.find(feature.id);
  if (it != selection.features.end() && it->second.has_enabled) return it->second.enabled;
  return feature.default_enabled;
}

bool has_enabled_feature(const ModPackage& package, const ModSelection& selection) {
  for (const ModFeature& f : package.features)
    if (is_feature_enabled(package, selection, f)) return true;
  return false;
}

std::string effective_option_value(const ModPackage& package, const ModSelection& selection,
                                   const std::string& feature_id, const std::string& option_id) {
  if (const ModFeature* f = find_feature(package, feature_id)) {
    const std::map<std::string, std::string>* values = nullptr;
    // Values of an implicit feature sit directly on the selection, those of a declared one under
    // its feature entry. The stored text is returned as it is, without a check against the
    // option's type or range.
    if (f->implicit) {
      values = &selection.values;
    } else if (auto fs = selection.features.find(feature_id); fs != selection.features.end()) {
      values = &fs->second.values;
    }
    if (values) {
      if (auto v = values->find(option_id); v != values->end()) return v->second;
    }
  }
  const ModOption* o = find_option(package, feature_id, option_id);
  return o ? o->default_value : std::string();
}

std::filesystem::path effective_resource_path(const ModPackage& package,
                                              const ModSelection& selection,
                                              const std::string& feature_id,
                                              const std::string& resource_id) {
  const ModFeature* f = find_feature(package, feature_id);
  // An empty path means no file was chosen; implicit features have no resource choices to look up.
  if (!f || f->implicit) return {};
  auto fs = selection.features.find(feature_id);
  if (fs == selection.features.end()) return {};
  auto r = fs->second.resources.find(resource_id);
  if (r == fs->second.resources.end()) return {};
  return std::filesystem::path(r->second);
}

bool conditions_match(const ModPackage& package, const ModSelection& selection,
                      const std::string& feature_id, const ModConditions& conditions) {
  for (const auto& [option, required] : conditions)
    if (effective_option_value(package, selection, feature_id, option) != required) return false;
  return true;
}

bool constraint_satisfied(const ModPackage& package, const ModConstraint& constraint,
                          const ModValueLookup& value_of, std::string* message) {
  if (constraint.kind != ModConstraintKind::ordered_integer) return false;
  const auto& ids = constraint.options;
  // Comparing neighbours is enough to order the whole list: 10, 20, 15 nondecreasing passes the
  // first pair and fails at 20 <= 15. A list with fewer than two options holds trivially.
  for (size_t i = 1; i < ids.size(); ++i) {
    int64_t a = 0, b = 0;
    if (!parse_canonical_int64(value_of(ids[i - 1]), a) ||
        !parse_canonical_int64(value_of(ids[i]), b)) {
      if (message) *message = "constraint references a non-integer value";
      return false;
    }
    const bool up = constraint.direction == ModOrderDirection::nondecreasing;
    if (up ? a <= b : a >= b) continue;
    if (message)
      *message = option_name(package, constraint.feature, ids[i - 1]) +
                 (up ? " must be less than or equal to " : " must be greater than or equal to ") +
                 option_name(package, constraint.feature, ids[i]);
    return false;
  }
  return true;
}

bool runtime_constraint_satisfied(const ModPackage& package, const ModSelection& selection,
                                  const ModConstraint& constraint, std::string* message) {
  const ModFeature* own = find_feature(package, constraint.feature);
  // A constraint binds only while its own feature is on, so one on a disabled or unknown feature
  // counts as satisfied.
  if (!own || !is_feature_enabled(package, selection, *own)) return true;
  switch (constraint.kind) {
    case ModConstraintKind::ordered_integer:
      return constraint_satisfied(
          package, constraint,
          [&](const std::string& option) {
            return effective_option_value(package, selection, constraint.feature, option);
          },
          message);
    case ModConstraintKind::requires_feature: {
      const ModFeature* req = find_feature(package, constraint.requires_feature);
      const std::string display =
          req && !req->name.empty() ? req->name : constraint.requires_feature;
      if (req && is_feature_enabled(package, selection, *req)) {
        // Without a named option, having the other feature enabled is all that is asked.
        if (constraint.requires_option.empty()) return true;
        if (effective_option_value(package, selection, req->id, constraint.requires_option) ==
            constraint.requires_value)
          return true;
        const ModOption* o = find_option(package, req->id, constraint.requires_option);
        const std::string option =
            o && !o->label.empty() ? o->label : constraint.requires_option;
        if (message)
          *message = "requires " + display + " " + option + " = " + constraint.requires_value;
        return false;
      }
      if (message) *message = "requires " + display + " to be enabled";
      return false;
    }
  }
  if (message) *message = "unsupported constraint kind";
  return false;
}

bool package_constraints_satisfied(const ModPackage& package, const ModSelection& selection,
                                   std::string* failed_feature, std::string* message) {
  for (const ModConstraint& c : package.constraints) {
    // Collected locally so the caller's strings change only when a constraint fails.
    std::string why;
    if (runtime_constraint_satisfied(package, selection, c, &why)) continue;
    if (failed_feature) *failed_feature = c.feature;
    if (message) *message = why;
    return false;
  }
  return true;
}

}  // namespace KorvalithV4
