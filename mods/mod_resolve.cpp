// Resolution: the installed packages and the user's selections become one
// checked plan. Every problem is a message and resolution goes on, so one
// run lists them all; two stops then discard a plan that has any.
#include <algorithm>
#include <set>

#include "mods/mod_archive.h"
#include "mods/mod_packages.h"
#include "mods/mod_rules.h"
#include "mods/mod_runtime.h"

namespace KorvalithV4 {

namespace {

using Write = ModResolution::Write;
using ActiveMap = std::map<std::string, const ModPackage*>;

// Turns installed packages and selections into a plan in three stages that share the Resolver's
// active_ map and the plan's message list. The first picks the active packages, checks them and
// orders them by dependency. Only if that leaves no message are writes, overlays, plugins and
// resources gathered, because gathering relies on a sound package set. The gathered items are then
// checked against each other, and a plan that still has no message is spelled as text and hashed.
// selection_uses_disc_digest answers a smaller question from the same tables without building a
// plan.
bool targets_this_game(const ModPackage& p, const std::string& game, const std::string& exe,
                       const std::string& disc) {
  // One target has to match on all three points; a game match from one and a hash match from
  // another do not add up. An empty hash accepts any image, and a package without targets matches
  // nothing.
  return std::any_of(p.targets.begin(), p.targets.end(), [&](const ModTarget& t) {
    return (t.game_id == "*" || t.game_id == game) &&
           (t.exe_sha256.empty() || t.exe_sha256 == exe) &&
           (t.disc_sha256.empty() || t.disc_sha256 == disc);
  });
}

// The option value plus its addend as the encoding carries it, without
// 64-bit overflow and inside the encoding's range.
bool encodable(const std::string& text, int64_t addend, ModValueEncoding e, uint32_t& out) {
  int64_t v = 0, sum = 0;
  // The negative test comes before the cast, which would turn -1 into a huge unsigned value. Text
  // "5" with addend -6 gives -1 and is refused. `out` is written only on success.
  if (!parse_canonical_int64(text, v) || __builtin_add_overflow(v, addend, &sum) || sum < 0 ||
      static_cast<uint64_t>(sum) > value_encoding_max(e))
    return false;
  out = static_cast<uint32_t>(sum);
  return true;
}

// Little-endian bytes of the plain encodings.
ModBytes le_bytes(uint32_t v, uint64_t width) {
  ModBytes b(width);
  // 0x1234 with width 2 becomes 34 12. The width must not exceed 4, since shifting a 32-bit value
  // by 32 or more is undefined.
  for (uint64_t i = 0; i < width; ++i) b[i] = static_cast<uint8_t>(v >> (8 * i));
  return b;
}

// LUI carries bits 16-31 in its immediate (guard bytes 0-1), ORI bits 0-15
// (bytes 4-5); ORI zero-extends, so the pair loads exactly the value.
ModBytes lui_immediate(uint32_t v) { return {uint8_t(v >> 16), uint8_t(v >> 24)}; }
// For 0x80123456 the LUI half is 12 80 and the ORI half 56 34. No carry correction is needed, as
// it would be with a sign-extending ADDIU.
ModBytes ori_immediate(uint32_t v) { return {uint8_t(v), uint8_t(v >> 8)}; }

bool integer_test(ModIntegerPredicateOp op, int64_t v, int64_t value) {
  switch (op) {
    case ModIntegerPredicateOp::eq: return v == value;
    case ModIntegerPredicateOp::ne: return v != value;
    case ModIntegerPredicateOp::lt: return v < value;
    case ModIntegerPredicateOp::le: return v <= value;
    case ModIntegerPredicateOp::gt: return v > value;
    case ModIntegerPredicateOp::ge: return v >= value;
  }
  // Reached only with a value outside the enum, which then selects nothing.
  return false;
}

template <typename Entry>
void sort_by_order(std::vector<const Entry*>& entries) {
  // Stable, so entries with equal order keep their order in the package and the same input gives
  // the same plan text.
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry* a, const Entry* b) { return a->order < b->order; });
}

class Resolver {
 public:
  Resolver(const ModPackageTable& packages, const ModSelectionMap& selections,
           ModResolution& plan)
      : packages_(packages), selections_(selections), plan_(plan) {}

  void run(const std::string& game, const std::string& exe, const std::string& disc) {
    activate(game, exe, disc);
    // All checks run before any ordering, so messages about the packages come ahead of those about
    // cycles.
    for (const auto& [id, p] : active_) check_package(*p);
    for (const auto& [id, p] : active_) visit(id);
    // First stop: no items exist yet, so the package list is all there is to clear. Overlay
    // payloads are not read for a package set that cannot work.
    if (!plan_.resolver_messages.empty()) {
      plan_.packages.clear();
      return;
    }
    // plan_.packages is in dependency order by now, so a package's items come after those of the
    // packages it needs, and on a collision the dependency's item is the one kept.
    for (const ModPackage* p : plan_.packages) add_items(*p);
    check_derived_discs();
    // Needs the items of all packages in place, since collisions are mostly a matter between
    // packages.
    check_plan_collisions(plan_);
    if (!plan_.resolver_messages.empty()) {
      drop_items();
      return;
    }
    std::vector<std::string> refusals;
    const std::string text =
        canonical_resolution(plan_.packages, selections_, plan_.writes, plan_.overlays,
                             plan_.derived_discs, plan_.plugins, plan_.resources, disc, &refusals);
    // Control bytes come to light only while the text is built, so this stop follows the text and
    // precedes the hash.
    if (!refusals.empty()) {
      for (const std::string& r : refusals) message(r);
      drop_items();
      return;
    }
    plan_.fingerprint = fingerprint_text(text);
    plan_.ok = true;
  }

 private:
  enum class Visit { visiting, done };

  // The resolver borrows its inputs and the plan, so all three must outlive it.
  const ModPackageTable& packages_;
  const ModSelectionMap& selections_;
  ModResolution& plan_;
  // Ordered by id, which fixes the order of messages and of the dependency walk from run to run.
  ActiveMap active_;
  std::map<std::string, Visit> visits_;

  void message(const std::string& m) { plan_.resolver_messages.push_back(m); }

  // Leaves messages and diagnostics in place, so the caller gets an empty plan together with the
  // reasons.
  void drop_items() {
    plan_.packages.clear();
    plan_.writes.clear();
    plan_.overlays.clear();
    plan_.derived_discs.clear();
    plan_.plugins.clear();
    plan_.resources.clear();
  }
  const ModSelection& selection(const std::string& id) const {
    return selection_or_default(selections_, id);
  }
  bool enabled(const ModPackage& p, const std::string& feature) const {
    // A feature the package does not have counts as disabled.
    const ModFeature* f = find_feature(p, feature);
    return f && is_feature_enabled(p, selection(p.id), *f);
  }

  void activate(const std::string& game, const std::string& exe, const std::string& disc) {
    for (const auto& [id, versions] : packages_) {
      // Tells a package the user chose, whose missing version is an error, from one that was
      // merely never selected.
      const bool selected = selections_.count(id) != 0;
      const ModPackage* p = find_selected(packages_, id, selection(id));
      if (!p) {
        if (selected) message("selected package/version is not installed: " + id);
        continue;
      }
      // Comes before the target check, so a package for another game is no error while nothing in
      // it is switched on.
      if (!has_enabled_feature(*p, selection(id))) continue;
      if (!targets_this_game(*p, game, exe, disc)) {
        message("package does not target this game/image: " + id);
        continue;
      }
      // Stores a pointer into the package table, not a copy; the plan later passes the same
      // pointer on.
      active_[id] = p;
    }
  }

  void check_package(const ModPackage& p) {
    for (const ModRequirement& d : p.dependencies) {
      // The dependency must be active, not just installed, and the version compared is the
      // selected one.
      auto dep = active_.find(d.id);
      if (dep == active_.end())
        message(p.id + " requires enabled package " + d.id);
      else if (!version_satisfies(dep->second->version, d.version))
        message(p.id + " requires " + d.id + " " + d.version);
    }
    // A conflict listed on one side is enough, because the list of each active package is checked.
    // If both packages list each other, two messages result.
    for (const std::string& other : p.conflicts)
      if (active_.count(other)) message(p.id + " conflicts with " + other);
    std::string feature, why;
    if (!package_constraints_satisfied(p, selection(p.id), &feature, &why))
      message(p.id + "/" + feature + ": " + why);
    check_stored_values(p);
    if (p.resolver.starts_with("builtin:")) {
      // Skips the 8 characters of "builtin:"; run_builtin cuts the name the same way.
      const std::string name = p.resolver.substr(8);
      if (!builtin_resolvers().count(name))
        message(p.id + ": built-in resolver is unavailable: " + name);
    }
  }

  // Values stored for enabled features must still be valid for their options.
  void check_stored_values(const ModPackage& p) {
    auto it = selections_.find(p.id);
    // Without a stored selection nothing but defaults apply, and there is no stored value to
    // check.
    if (it == selections_.end()) return;
    const ModSelection& s = it->second;
    for (const ModOption& o : p.options) {
      const ModFeature* f = find_feature(p, o.feature);
      if (!f || !is_feature_enabled(p, s, *f)) continue;
      const std::map<std::string, std::string>* values = &s.values;
      // An implicit feature keeps its values directly in the selection, other features in their
      // own entry. A feature without an entry has stored nothing.
      if (!f->implicit) {
        auto fs = s.features.find(o.feature);
        if (fs == s.features.end()) continue;
        values = &fs->second.values;
      }
      auto v = values->find(o.id);
      if (v != values->end() && !valid_option_value(o, v->second))
        message(p.id + "/" + o.feature + ": invalid value for " + o.id);
    }
  }

  // Depth-first: every package follows the active packages it depends on.
  void visit(const std::string& id) {
    auto state = visits_.find(id);
    // Reaching a package that is still being visited means the walk came back to it: with A
    // needing B and B needing A, visit(A) enters B, which meets A again. A finished package
    // returns silently, so a shared dependency is listed once.
    if (state != visits_.end()) {
      if (state->second == Visit::visiting) message("dependency cycle includes " + id);
      return;
    }
    visits_[id] = Visit::visiting;
    const ModPackage* p = active_.at(id);
    // The set removes duplicates and sorts, so the order in which a manifest lists its
    // dependencies does not affect the plan. Inactive ones are left out, as check_package has
    // reported them and active_.at would throw.
    std::set<std::string> deps;
    for (const ModRequirement& d : p->dependencies)
      if (active_.count(d.id)) deps.insert(d.id);
    for (const std::string& d : deps) visit(d);
    visits_[id] = Visit::done;
    // Added only after the dependencies have returned, which is what puts them ahead of this
    // package.
    plan_.packages.push_back(p);
  }

  void add_items(const ModPackage& p) {
    // A built-in resolver replaces just the derived discs and patches; overlays, plugins and
    // resources come from the package either way.
    if (p.resolver == "declarative") {
      add_derived_discs(p);
      add_patches(p);
    } else {
      run_builtin(p);
    }
    add_overlays(p);
    add_plugins(p);
    add_resources(p);
  }

  void run_builtin(const ModPackage& p) {
    auto fn = builtin_resolvers().find(p.resolver.substr(8));
    if (fn == builtin_resolvers().end()) return;  // reported in the checks
    const ModBuiltinResolverContext context{active_, selections_};
    // The resolver appends straight to the plan's writes and messages. The general message is for
    // a failure that left the list empty, because an empty list would let the plan pass.
    if (!fn->second(p, selection(p.id), context, plan_.writes, plan_.resolver_messages) &&
        plan_.resolver_messages.empty())
      message(p.id + ": built-in resolver failed");
  }

  void add_derived_discs(const ModPackage& p) {
    const ModSelection& s = selection(p.id);
    // Derived discs hang on the package's own enabled flag and the "legacy" conditions, not on a
    // named feature.
    if (!legacy_style(&p) || !s.enabled) return;
    for (const ModDerivedDisc& d : p.derived_discs)
      if (conditions_match(p, s, "legacy", d.conditions))
        plan_.derived_discs.push_back(
            {d.kind, d.patch, d.patch_sha256, d.output_size, d.output_sha256, p.id});
  }

  bool patch_selected(const ModPackage& p, const ModPatch& patch) const {
    const ModSelection& s = selection(p.id);
    if (!enabled(p, patch.feature) || !conditions_match(p, s, patch.feature, patch.conditions))
      return false;
    // Without an integer predicate the feature and its conditions decide. With one, a value that
    // is not a canonical integer leaves the patch out and adds no message.
    if (!patch.has_when_integer) return true;
    int64_t v = 0;
    return parse_canonical_int64(
               effective_option_value(p, s, patch.feature, patch.when_integer_option), v) &&
           integer_test(patch.when_integer_op, v, patch.when_integer_value);
  }

  void add_patches(const ModPackage& p) {
    std::vector<const ModPatch*> chosen;
    for (const ModPatch& patch : p.patches)
      if (patch_selected(p, patch)) chosen.push_back(&patch);
    // Sorted before the writes are made, since the collision check favours the earlier write.
    sort_by_order(chosen);
    for (const ModPatch* patch : chosen) {
      Write w{patch->target, patch->address, patch->expected, {}, {}, p.id, patch->feature};
      bool keep = true;
      // Exactly one source fills the write: literal bytes first, then an option's value, then the
      // list of fields.
      if (!patch->replace.empty())
        w.replacement = patch->replace;
      else if (!patch->option.empty())
        keep = replace_from(p, *patch, w);
      else
        keep = sparse(p, *patch, w);
      if (keep) plan_.writes.push_back(std::move(w));
    }
  }

  void encode_failure(const ModPackage& p, const ModPatch& patch, const char* kind,
                      const std::string& option) {
    message(p.id + "/" + patch.feature + ": could not encode " + kind + " option " + option);
  }

  bool replace_from(const ModPackage& p, const ModPatch& patch, Write& w) {
    const std::string value = effective_option_value(p, selection(p.id), patch.feature, patch.option);
    const ModOption* o = find_option(p, patch.feature, patch.option);
    // Compares the texts, and runs before encoding, so an omitted default is neither encoded nor
    // reported.
    if (patch.omit_when_default && o && value == o->default_value) return false;
    uint32_t v = 0;
    const bool mips = patch.encoding == ModValueEncoding::mips_lui_ori_u32;
    const uint64_t width = value_encoding_width(patch.encoding);
    // The reader placed the value inside the guard; checked again so that a
    // table changed since cannot write outside it.
    if (!encodable(value, patch.addend, patch.encoding, v) ||
        !(patch.offset <= patch.expected.size() && patch.expected.size() - patch.offset >= width)) {
      encode_failure(p, patch, "replace_from", patch.option);
      return false;
    }
    // Starting from the guard makes the replacement as long as the guard, which well_formed
    // demands, and writes the bytes around the value back unchanged. A 2-byte value at offset 4 of
    // an 8-byte guard changes bytes 4 and 5 only.
    w.replacement = patch.expected;
    const ModBytes bytes = mips ? ModBytes{uint8_t(v >> 16), uint8_t(v >> 24), w.replacement[2],
                                           w.replacement[3], uint8_t(v), uint8_t(v >> 8)}
                                : le_bytes(v, width);
    std::copy(bytes.begin(), bytes.end(), w.replacement.begin() + patch.offset);
    // A result equal to the guard is no change and is dropped silently. With omit_when_default it
    // is kept, as only the default value is left out there.
    return w.replacement != patch.expected || patch.omit_when_default;
  }

  bool sparse(const ModPackage& p, const ModPatch& patch, Write& w) {
    std::vector<Write::Field> pieces;
    for (const ModPatchField& f : patch.fields) {
      if (f.option.empty()) {
        pieces.push_back({f.offset, f.replace});
        continue;
      }
      uint32_t v = 0;
      const std::string value = effective_option_value(p, selection(p.id), patch.feature, f.option);
      // One option that cannot be encoded drops the whole write, not just its field.
      if (!encodable(value, f.addend, f.encoding, v)) {
        encode_failure(p, patch, "sparse field", f.option);
        return false;
      }
      if (f.encoding == ModValueEncoding::mips_lui_ori_u32) {
        // Two separate pieces, so the instruction bytes between the immediates stay unowned. At
        // offset 0, 0x80123456 gives 12 80 at offset 0 and 56 34 at offset 4.
        pieces.push_back({f.offset, lui_immediate(v)});
        pieces.push_back({f.offset + 4, ori_immediate(v)});
      } else {
        pieces.push_back({f.offset, le_bytes(v, value_encoding_width(f.encoding))});
      }
    }
    // A piece that writes what is already there is no change.
    std::erase_if(pieces, [&](const Write::Field& f) {
      // The bounds come first, so std::equal cannot read past the guard. A piece that does not fit
      // is left in, and well_formed refuses the write later. A removed piece is no longer owned,
      // though its bytes are still guarded.
      return f.offset <= patch.expected.size() &&
             patch.expected.size() - f.offset >= f.bytes.size() &&
             std::equal(f.bytes.begin(), f.bytes.end(), patch.expected.begin() + f.offset);
    });
    // well_formed accepts only ascending fields, while a package may list them in any order.
    std::stable_sort(pieces.begin(), pieces.end(),
                     [](const auto& a, const auto& b) { return a.offset < b.offset; });
    w.fields = std::move(pieces);
    // With no piece left there is nothing to write, and that is no error.
    return !w.fields.empty();
  }

  // The named feature's state in its own package; a package that is not
  // active, or has no such feature, counts as disabled.
  bool when_feature_holds(const ModOverlay& o) const {
    // Starting from false means an overlay that asks for a disabled feature also applies when the
    // named package is not active.
    bool state = false;
    auto named = active_.find(o.when_feature_package);
    if (named != active_.end()) state = enabled(*named->second, o.when_feature_feature);
    return state == o.when_feature_enabled;
  }

  void add_overlays(const ModPackage& p) {
    std::vector<const ModOverlay*> chosen;
    for (const ModOverlay& o : p.overlays)
      if (enabled(p, o.feature) && conditions_match(p, selection(p.id), o.feature, o.conditions) &&
          (!o.has_when_feature || when_feature_holds(o)))
        chosen.push_back(&o);
    sort_by_order(chosen);
    for (const ModOverlay* o : chosen) {
      ModResolution::Overlay item{o->target, o->offset, {}, o->sha256, o->expected_sha256, p.id,
                                  o->feature};
      std::string why;
      // The payload is read on every resolution, so the plan holds the bytes that were checked and
      // does not depend on the file afterwards.
      if (!read_file(o->file, item.data, &why)) {
        message(p.id + "/" + o->feature + ": " + why);
        continue;
      }
      const std::string_view bytes(reinterpret_cast<const char*>(item.data.data()),
                                   item.data.size());
      // The size is compared first, which spares hashing a payload of the wrong length.
      // expected_sha256 is only carried along here.
      if (item.data.size() != o->size || fingerprint_text(bytes) != o->sha256) {
        message(p.id + "/" + o->feature + ": overlay payload changed after installation");
        continue;
      }
      // `bytes` views item.data, so the move must come after its last use.
      plan_.overlays.push_back(std::move(item));
    }
  }

  void add_plugins(const ModPackage& p) {
    std::vector<const ModPlugin*> chosen;
    for (const ModPlugin& pl : p.plugins)
      if (enabled(p, pl.feature) && conditions_match(p, selection(p.id), pl.feature, pl.conditions))
        chosen.push_back(&pl);
    sort_by_order(chosen);
    for (const ModPlugin* pl : chosen) {
      // Registration has to be complete before resolving: an unknown id is an error here, whereas
      // running it would silently do nothing.
      if (mod_plugin_registered(pl->id))
        plan_.plugins.push_back({pl->id, p.id, pl->feature});
      else
        message(p.id + "/" + pl->feature + ": trusted plugin is unavailable: " + pl->id);
    }
  }

  void add_resources(const ModPackage& p) {
    for (const ModResource& r : p.resources) {
      if (!enabled(p, r.feature)) continue;
      const std::filesystem::path path = effective_resource_path(p, selection(p.id), r.feature, r.id);
      // A missing optional resource leaves no trace in the plan; the plugin that wants it must
      // cope, as the built-in bezel plugin does by printing a note.
      if (!path.empty())
        plan_.resources.push_back({p.id, r.feature, r.id, path});
      else if (r.required)
        message(p.id + "/" + r.feature + ": required resource not selected: " + r.id);
    }
  }

  void check_derived_discs() {
    // Counts discs, not packages: two matching entries in one package are refused as well, and its
    // id is then listed twice.
    if (plan_.derived_discs.size() < 2) return;
    std::string ids;
    for (const auto& d : plan_.derived_discs) ids += (ids.empty() ? "" : ", ") + d.package_id;
    message("more than one derived-disc provider is active: " + ids);
  }
};

}  // namespace

bool ModPackageManager::selection_uses_disc_digest() const {
  for (const auto& [id, versions] : packages) {
    const ModSelection& s = selection_or_default(selections, id);
    const ModPackage* p = find_selected(packages, id, s);
    // As the resolver: a package with nothing switched on is not looked at.
    if (!p || !has_enabled_feature(*p, s)) continue;
    const auto chosen = [&](const std::string& feature) {
      const ModFeature* f = find_feature(*p, feature);
      return f && is_feature_enabled(*p, s, *f);
    };
    // True as soon as one target names a disc, even if another target of the package would fit
    // without it.
    for (const ModTarget& t : p->targets)
      if (!t.disc_sha256.empty()) return true;
    // Conditions and integer predicates are not evaluated, so the answer can be true for a patch
    // that resolve leaves out. That costs a needless disc read but does not miss a needed one.
    for (const ModPatch& w : p->patches)
      if (w.target != ModPatchTarget::main_exe && chosen(w.feature)) return true;
    for (const ModOverlay& o : p->overlays)
      if (chosen(o.feature)) return true;
    // Asks neither for conditions nor for the feature, for the same reason.
    if (!p->derived_discs.empty()) return true;
  }
  return false;
}

ModResolution ModPackageManager::resolve(const std::string& game_id, const std::string& exe_sha256,
                                         const std::string& disc_sha256) const {
  // Declared outside the try block so that the handler can still reach the messages gathered
  // before the exception.
  ModResolution plan;
  try {
    Resolver(packages, selections, plan).run(game_id, exe_sha256, disc_sha256);
  } catch (const std::exception& e) {
    // Only allocation can fail here (payloads are read whole).
    ModResolution failed;
    // Only the reports move over. `failed` keeps ok == false and empty item lists, so a half-built
    // plan does not get out.
    failed.diagnostics = std::move(plan.diagnostics);
    failed.resolver_messages = std::move(plan.resolver_messages);
    failed.resolver_messages.push_back(std::string("resolution failed: ") + e.what());
    return failed;
  }
  return plan;
}

}  // namespace KorvalithV4
