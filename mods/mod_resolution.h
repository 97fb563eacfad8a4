// The resolved mod plan: what the mod runtime applies to the running game,
// named by the SHA-256 of its canonical text.
#pragma once
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "mods/mod_package.h"

namespace KorvalithV4 {

struct ModResolution {
  struct Write {
    struct Field {
      uint64_t offset = 0;  // from the write's address
      ModBytes bytes;
    };
    ModPatchTarget target = ModPatchTarget::main_exe;
    uint64_t address = 0;
    ModBytes expected;        // guard, never empty
    ModBytes replacement;     // literal write; empty for a sparse one
    std::vector<Field> fields;  // sparse write, ascending, inside the guard
    std::string package_id;
    std::string feature_id;
  };
  struct Overlay {
    ModPatchTarget target = ModPatchTarget::disc_raw;
    uint64_t offset = 0;
    ModBytes data;
    std::string sha256;
    std::string expected_sha256;
    std::string package_id;
    std::string feature_id;
  };
  struct DerivedDisc {
    std::string kind;
    std::filesystem::path patch;
    std::string patch_sha256;
    uint64_t output_size = 0;
    std::string output_sha256;
    std::string package_id;
  };
  struct Plugin {
    std::string id;
    std::string package_id;
    std::string feature_id;
  };
  struct Resource {
    std::string package_id;
    std::string feature_id;
    std::string resource_id;
    std::filesystem::path path;
  };
  // A refused plan item and the item already in the plan it collided with.
  struct Diagnostic {
    std::string message;
    std::string resource;
    std::string package_id;
    std::string feature_id;
    std::string other_package_id;
    std::string other_feature_id;
  };

  bool ok = false;
  std::string fingerprint;
  // Active packages in dependency order; they point into the manager's
  // table and stay valid until it is rebuilt.
  std::vector<const ModPackage*> packages;
  std::vector<Write> writes;
  std::vector<Overlay> overlays;
  std::vector<DerivedDisc> derived_discs;
  std::vector<Plugin> plugins;
  std::vector<Resource> resources;
  std::vector<Diagnostic> diagnostics;
  std::vector<std::string> resolver_messages;  // the error list; empty when ok
};

// The canonical plan text: the source disc, every package with its feature
// states and option values, then every write, overlay, derived disc, plugin
// and resource, one per line. Its SHA-256 (fingerprint_text) names the plan.
// A stored option value or resource path holding a control byte is named in
// `refusals` (the plan must then be refused).
std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const ModSelectionMap& selections,
                                 const std::vector<ModResolution::Write>& writes,
                                 const std::vector<ModResolution::Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources,
                                 const std::string& disc_sha256,
                                 std::vector<std::string>* refusals = nullptr);

// Both writes own a byte at the same address of the same target.
bool writes_overlap(const ModResolution::Write& a, const ModResolution::Write& b);
// The first shared owned address where guard or replacement bytes differ,
// walking a's spans in order.
bool write_overlap_mismatch(const ModResolution::Write& a, const ModResolution::Write& b,
                            uint64_t& address);
// "<target>:0x<larger start>-0x<smaller end>".
std::string overlap_resource(ModPatchTarget target, uint64_t start_a, uint64_t length_a,
                             uint64_t start_b, uint64_t length_b);
// Keeps the plugins, writes and overlays that agree with everything kept
// before them; drops repeats silently and reports every disagreement.
void check_plan_collisions(ModResolution& plan);

// What a built-in resolver sees of the resolution under way.
struct ModBuiltinResolverContext {
  const std::map<std::string, const ModPackage*>& packages;  // active packages by id
  const ModSelectionMap& selections;
};

using ModBuiltinResolver =
    std::function<bool(const ModPackage&, const ModSelection&, const ModBuiltinResolverContext&,
                       std::vector<ModResolution::Write>&, std::vector<std::string>&)>;

// The process-wide registry of built-in resolvers, empty until registered.
std::map<std::string, ModBuiltinResolver>& builtin_resolvers();
// False for an invalid id, an empty callable or an id already registered.
bool mod_register_builtin_resolver(const std::string& id, ModBuiltinResolver resolver);
void mod_clear_builtin_resolvers_for_tests();

}  // namespace KorvalithV4
