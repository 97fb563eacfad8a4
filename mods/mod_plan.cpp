// The plan's canonical text and the checks that keep its items from
// disagreeing about the same bytes or plugin.
#include <fmt/format.h>

#include <algorithm>

#include "mods/mod_archive.h"
#include "mods/mod_resolution.h"
#include "mods/mod_rules.h"

namespace KorvalithV4 {

namespace {

using Write = ModResolution::Write;
using Overlay = ModResolution::Overlay;

// Checks a plan's plugins, writes and overlays against each other and spells the finished plan as
// text. CollisionCheck works on the plan's own lists: each pass moves the items it accepts into a
// new list and compares a newcomer with those already there, so the earlier item wins. Writes go
// before overlays because overlays are compared with the writes that were kept. Disagreements land
// in the plan's resolver_messages, which the resolver reads to decide whether the plan stands.
// canonical_resolution comes last, over lists that passed, and the order of its lines is part of
// the result.
std::string hex(uint64_t v) { return fmt::format("{:x}", v); }

// One stretch of bytes a write owns: its guard and replacement bytes.
struct Span {
  uint64_t start;
  uint64_t length;
  // Both pointers borrow from the Write the span was made from and are indexed from `start`, so a
  // span is usable only while that Write is alive and unchanged.
  const uint8_t* guard;
  const uint8_t* replacement;
};

// Reduces literal and sparse writes to one form, so the overlap code needs no second case. The
// write must be well formed: for a literal one the length comes from the replacement, and the
// guard is then read over the same length.
std::vector<Span> owned_spans(const Write& w) {
  if (w.fields.empty())
    return {{w.address, w.replacement.size(), w.expected.data(), w.replacement.data()}};
  std::vector<Span> spans;
  // A write at 0x1000 with a 2-byte field at offset 4 gives the span 0x1004 to 0x1006; the guard
  // bytes around it are expected but not owned.
  for (const Write::Field& f : w.fields)
    spans.push_back({w.address + f.offset, f.bytes.size(), w.expected.data() + f.offset,
                     f.bytes.data()});
  return spans;
}

// [lo, hi) shared by two ranges; empty when lo >= hi.
void intersect(uint64_t a, uint64_t a_len, uint64_t b, uint64_t b_len, uint64_t& lo,
               uint64_t& hi) {
  // Ranges 0x100+8 and 0x104+8 give 0x104 and 0x108, while ranges that only touch give lo == hi.
  // The sums must not wrap, which well_formed ensures for writes.
  lo = std::max(a, b);
  hi = std::min(a + a_len, b + b_len);
}

std::string who(const std::string& package, const std::string& feature) {
  return package + "/" + feature;
}

// Builtin resolvers can emit anything; declarative patches always pass.
bool well_formed(const Write& w) {
  // The second test catches a range that wraps past 64 bits; its end would look smaller than its
  // start and intersect would miss real overlaps.
  if (w.expected.empty() || w.address + w.expected.size() < w.address) return false;
  if (w.fields.empty()) return w.replacement.size() == w.expected.size();
  // owned_spans ignores the replacement once there are fields, so a write that carries both is
  // refused.
  if (!w.replacement.empty()) return false;
  uint64_t previous_end = 0;
  for (const Write::Field& f : w.fields) {
    // Fields may touch but not overlap or go backwards. The offset is compared with the guard size
    // before the subtraction, which could otherwise wrap. With an 8-byte guard, 2 bytes at offset
    // 6 fit, but at offset 7 they do not, since 8 - 7 = 1.
    if (f.bytes.empty() || f.offset < previous_end || f.offset > w.expected.size() ||
        w.expected.size() - f.offset < f.bytes.size())
      return false;
    previous_end = f.offset + f.bytes.size();
  }
  return true;
}

// Compares neither the target, which the caller has already matched, nor the owners, so two
// features that emit the same write count as one.
bool same_write(const Write& a, const Write& b) {
  if (a.address != b.address || a.expected != b.expected || a.replacement != b.replacement ||
      a.fields.size() != b.fields.size())
    return false;
  for (size_t i = 0; i < a.fields.size(); ++i)
    if (a.fields[i].offset != b.fields[i].offset || a.fields[i].bytes != b.fields[i].bytes)
      return false;
  return true;
}

bool guard_mismatch(const Write& a, const Write& b, uint64_t& address) {
  uint64_t lo, hi;
  intersect(a.address, a.expected.size(), b.address, b.expected.size(), lo, hi);
  // Walks the full guards, including bytes a sparse write does not own: two writes that expect
  // different original bytes at one address cannot both match the image.
  for (uint64_t x = lo; x < hi; ++x) {
    if (a.expected[x - a.address] != b.expected[x - b.address]) {
      address = x;
      return true;
    }
  }
  return false;
}

class CollisionCheck {
 public:
  explicit CollisionCheck(ModResolution& plan) : plan_(plan) {}

  void run() {
    plugins();
    writes();
    overlays();
  }

 private:
  ModResolution& plan_;

  void report(const std::string& what, const std::string& resource, const std::string& package,
              const std::string& feature, const std::string& other_package,
              const std::string& other_feature) {
    // The refused item is named first and the kept one second. The same text goes into both lists
    // below: the Diagnostic holds the parties as separate fields, while one entry in
    // resolver_messages is enough for the resolver to discard the plan.
    const std::string message =
        who(package, feature) + what + resource + " with " + who(other_package, other_feature);
    plan_.diagnostics.push_back(
        {message, resource, package, feature, other_package, other_feature});
    plan_.resolver_messages.push_back(message);
  }

  void plugins() {
    std::vector<ModResolution::Plugin> kept;
    for (ModResolution::Plugin& p : plan_.plugins) {
      // A repeat from the same package and feature vanishes silently; the same id from another
      // owner is a collision, and the first owner keeps it.
      auto same = std::find_if(kept.begin(), kept.end(), [&](auto& k) { return k.id == p.id; });
      if (same == kept.end()) {
        kept.push_back(std::move(p));
      } else if (same->package_id != p.package_id || same->feature_id != p.feature_id) {
        report(" collides at ", "plugin:" + p.id, p.package_id, p.feature_id, same->package_id,
               same->feature_id);
      }
    }
    plan_.plugins = std::move(kept);
  }

  // Stops at the first retained write that repeats or contradicts `w`.
  bool write_refused(const Write& w, const std::vector<Write>& kept) {
    for (const Write& k : kept) {
      if (k.target != w.target) continue;
      // Dropped without a message, and the plan goes on naming the first feature as the owner.
      if (same_write(k, w)) return true;
      uint64_t at = 0;
      const char* what = nullptr;
      // Guards are compared first, so by the second test shared bytes have equal guards and a
      // mismatch can only lie in the replacement bytes.
      if (guard_mismatch(k, w, at))
        what = " has an incompatible guard at ";
      else if (writes_overlap(k, w) && write_overlap_mismatch(k, w, at))
        what = " collides at ";
      // Partial overlaps that agree are both kept: AA BB at 0x10 and BB CC at 0x11, with matching
      // guards, put the same byte at 0x11.
      if (!what) continue;
      // Names the one differing byte, so a difference at 0x11 reads ":0x11-0x12" after the target
      // name.
      report(what, overlap_resource(w.target, at, 1, at, 1), w.package_id, w.feature_id,
             k.package_id, k.feature_id);
      return true;
    }
    return false;
  }

  void writes() {
    std::vector<Write> kept;
    for (Write& w : plan_.writes) {
      // Must come before write_refused, whose span and guard reads rely on the sizes checked here.
      // There is no second party to name, so this adds a message but no Diagnostic.
      if (!well_formed(w)) {
        plan_.resolver_messages.push_back(who(w.package_id, w.feature_id) +
                                          ": resolver emitted invalid write");
        continue;
      }
      if (!write_refused(w, kept)) kept.push_back(std::move(w));
    }
    plan_.writes = std::move(kept);
  }

  // First address where a write's replacement and the overlay's data differ.
  static bool write_overlay_mismatch(const Write& w, const Overlay& o, uint64_t& address) {
    // Only owned bytes count: an overlay may differ from the guard bytes that a sparse write
    // leaves alone.
    for (const Span& s : owned_spans(w)) {
      uint64_t lo, hi;
      intersect(s.start, s.length, o.offset, o.data.size(), lo, hi);
      for (uint64_t x = lo; x < hi; ++x) {
        if (s.replacement[x - s.start] != o.data[x - o.offset]) {
          address = x;
          return true;
        }
      }
    }
    return false;
  }

  bool overlay_refused(const Overlay& o, const std::vector<Overlay>& kept) {
    uint64_t at = 0;
    // By now plan_.writes holds just the kept writes. An overlay that agrees with them byte for
    // byte stays in the plan beside them.
    for (const Write& w : plan_.writes) {
      if (w.target != o.target || !write_overlay_mismatch(w, o, at)) continue;
      report(" collides at ", overlap_resource(o.target, at, 1, at, 1), o.package_id,
             o.feature_id, w.package_id, w.feature_id);
      return true;
    }
    for (const Overlay& k : kept) {
      uint64_t lo, hi;
      intersect(k.offset, k.data.size(), o.offset, o.data.size(), lo, hi);
      if (k.target != o.target || lo >= hi) continue;
      // A full repeat is dropped silently. When only expected_sha256 differs, the loop below finds
      // no differing byte and both overlays stay.
      if (k.offset == o.offset && k.data == o.data && k.expected_sha256 == o.expected_sha256)
        return true;
      for (uint64_t x = lo; x < hi; ++x) {
        if (k.data[x - k.offset] != o.data[x - o.offset]) {
          report(" collides at ", overlap_resource(o.target, x, 1, x, 1), o.package_id,
                 o.feature_id, k.package_id, k.feature_id);
          return true;
        }
      }
    }
    return false;
  }

  void overlays() {
    std::vector<Overlay> kept;
    for (Overlay& o : plan_.overlays)
      if (!overlay_refused(o, kept)) kept.push_back(std::move(o));
    plan_.overlays = std::move(kept);
  }
};

}  // namespace

bool writes_overlap(const Write& a, const Write& b) {
  if (a.target != b.target) return false;
  // Each field of a sparse write is a range of its own, so the spans are compared pair by pair.
  // Two sparse writes with overlapping guards still give false when their fields sit on different
  // bytes.
  for (const Span& sa : owned_spans(a)) {
    for (const Span& sb : owned_spans(b)) {
      uint64_t lo, hi;
      intersect(sa.start, sa.length, sb.start, sb.length, lo, hi);
      if (lo < hi) return true;
    }
  }
  return false;
}

bool write_overlap_mismatch(const Write& a, const Write& b, uint64_t& address) {
  if (a.target != b.target) return false;
  for (const Span& sa : owned_spans(a)) {
    for (const Span& sb : owned_spans(b)) {
      uint64_t lo, hi;
      intersect(sa.start, sa.length, sb.start, sb.length, lo, hi);
      for (uint64_t x = lo; x < hi; ++x) {
        // Guards are compared here too, so the answer is complete without a call to guard_mismatch
        // first.
        if (sa.guard[x - sa.start] != sb.guard[x - sb.start] ||
            sa.replacement[x - sa.start] != sb.replacement[x - sb.start]) {
          address = x;
          return true;
        }
      }
    }
  }
  return false;
}

std::string overlap_resource(ModPatchTarget target, uint64_t start_a, uint64_t length_a,
                             uint64_t start_b, uint64_t length_b) {
  // The end is exclusive: 0x100 and 0x104, both of length 8, give 0x104-0x108. The ranges must
  // overlap for the text to name a real stretch.
  return std::string(patch_target_name(target)) + ":0x" + hex(std::max(start_a, start_b)) +
         "-0x" + hex(std::min(start_a + length_a, start_b + length_b));
}

void check_plan_collisions(ModResolution& plan) { CollisionCheck(plan).run(); }

std::string canonical_resolution(const std::vector<const ModPackage*>& packages,
                                 const ModSelectionMap& selections,
                                 const std::vector<Write>& writes,
                                 const std::vector<Overlay>& overlays,
                                 const std::vector<ModResolution::DerivedDisc>& derived_discs,
                                 const std::vector<ModResolution::Plugin>& plugins,
                                 const std::vector<ModResolution::Resource>& resources,
                                 const std::string& disc_sha256,
                                 std::vector<std::string>* refusals) {
  // A control byte (a line feed above all) in a stored value could make two
  // different plans spell the same text.
  const auto refuse_control = [refusals](const std::string& text, const std::string& what) {
    // One refusal per value is enough, so the scan stops at the first hit. The text is built all
    // the same, and with a null `refusals` the finding is lost.
    for (unsigned char c : text) {
      if (c < 0x20 || c == 0x7F) {
        if (refusals) refusals->push_back(what + " holds a control byte");
        return;
      }
    }
  };
  std::string t = "source_disc=" + disc_sha256 + "\n";
  for (const ModPackage* p : packages) {
    t += p->id + "@" + p->version + "\n";
    // No selection reads as the default one: every feature at its default.
    const ModSelection& s = selection_or_default(selections, p->id);
    for (const ModFeature& f : p->features) {
      // Disabled features are spelled too, along with their option values, so switching one off
      // changes the text and with it the fingerprint.
      t += "feature:" + f.id + "=" + (is_feature_enabled(*p, s, f) ? "enabled" : "disabled") + "\n";
      for (const ModOption& o : p->options)
        if (o.feature == f.id) {
          const std::string value = effective_option_value(*p, s, f.id, o.id);
          refuse_control(value, p->id + "/" + f.id + ": option " + o.id + " value");
          t += "feature:" + f.id + ":" + o.id + "=" + value + "\n";
        }
    }
  }
  for (const Write& w : writes) {
    const std::string target = patch_target_name(w.target);
    // A literal write lists guard and replacement, a sparse one its guard once and then
    // offset=bytes for its fields; the prefix keeps the two apart. Addresses and offsets are
    // unpadded hex, so 2048 appears as 800.
    if (w.fields.empty()) {
      t += target + "@" + hex(w.address) + ":" + hex_bytes(w.expected) + ">" +
           hex_bytes(w.replacement);
    } else {
      t += "sparse_" + target + "@" + hex(w.address) + ":guard=" + hex_bytes(w.expected) +
           ":owned=";
      for (const Write::Field& f : w.fields) t += hex(f.offset) + "=" + hex_bytes(f.bytes) + ",";
    }
    t += ":" + w.package_id + ":" + w.feature_id + "\n";
  }
  // The hash stands for the payload bytes; add_overlays has compared it with the data before an
  // overlay gets here.
  for (const Overlay& o : overlays)
    t += std::string(o.target == ModPatchTarget::disc_raw ? "disc_raw_overlay" : "disc_user_overlay") +
         "@" + hex(o.offset) + ":" + o.sha256 + ":" + o.expected_sha256 + ":" + o.package_id +
         ":" + o.feature_id + "\n";
  // The patch file's path is left out because its hash identifies the content, so a mere move of
  // the file keeps the fingerprint.
  for (const auto& d : derived_discs)
    t += "derived_disc:" + d.kind + ":" + d.patch_sha256 + ":" + std::to_string(d.output_size) +
         ":" + d.output_sha256 + ":" + d.package_id + "\n";
  for (const auto& p : plugins) t += "plugin:" + p.id + ":" + p.package_id + ":" + p.feature_id + "\n";
  for (const auto& r : resources) {
    // A resource is named by its path alone, so new content behind the same path gives the same
    // text.
    refuse_control(r.path.string(), r.package_id + "/" + r.feature_id + ": resource " +
                                        r.resource_id + " path");
    t += "resource:" + r.package_id + ":" + r.feature_id + ":" + r.resource_id + "=" +
         r.path.string() + "\n";
  }
  return t;
}

}  // namespace KorvalithV4
