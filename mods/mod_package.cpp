/*
 * Looks up features and options inside a ModPackage by linear search and translates between
 * manifest names and enum values through small constant tables. Parsing searches a table by name;
 * the width and maximum of an encoding are then read from the same table by enum number.
 */
#include "mods/mod_package.h"

namespace KorvalithV4 {

namespace {

struct EncodingRow {
  const char* name;
  ModValueEncoding value;
  uint64_t width;
  uint64_t max;
};
// Row order must follow the numbers of ModValueEncoding, because the width and maximum lookups
// index by value: u32le is 2, so it reads the third row, 4 bytes. The lui/ori pair spans two
// 4-byte instructions but still carries one 32-bit value.
constexpr EncodingRow kEncodings[] = {
    {"u8", ModValueEncoding::u8, 1, 0xFFu},
    {"u16le", ModValueEncoding::u16le, 2, 0xFFFFu},
    {"u32le", ModValueEncoding::u32le, 4, 0xFFFFFFFFu},
    {"mips_lui_ori_u32", ModValueEncoding::mips_lui_ori_u32, 8, 0xFFFFFFFFu},
};

struct PredicateRow {
  const char* name;
  ModIntegerPredicateOp value;
};
constexpr PredicateRow kPredicates[] = {
    {"eq", ModIntegerPredicateOp::eq}, {"ne", ModIntegerPredicateOp::ne},
    {"lt", ModIntegerPredicateOp::lt}, {"le", ModIntegerPredicateOp::le},
    {"gt", ModIntegerPredicateOp::gt}, {"ge", ModIntegerPredicateOp::ge},
};

}  // namespace

const ModFeature* find_feature(const ModPackage& package, const std::string& feature_id) {
  // The result points into package.features, so it lasts only while that vector is unchanged.
  for (const ModFeature& f : package.features)
    if (f.id == feature_id) return &f;
  return nullptr;
}

const ModOption* find_option(const ModPackage& package, const std::string& feature_id,
                             const std::string& option_id) {
  for (const ModOption& o : package.options)
    if (o.feature == feature_id && o.id == option_id) return &o;
  return nullptr;
}

bool parse_value_encoding(const std::string& name, ModValueEncoding& out) {
  for (const EncodingRow& r : kEncodings) {
    if (name == r.name) {
      out = r.value;
      return true;
    }
  }
  // An unknown name leaves out untouched.
  return false;
}

bool parse_integer_predicate_op(const std::string& name, ModIntegerPredicateOp& out) {
  for (const PredicateRow& r : kPredicates) {
    if (name == r.name) {
      out = r.value;
      return true;
    }
  }
  return false;
}

uint64_t value_encoding_width(ModValueEncoding e) {
  // The mask keeps the index within the four rows; a fifth encoding would wrap to u8 unless the
  // mask grows.
  return kEncodings[static_cast<uint32_t>(e) & 3].width;
}

uint64_t value_encoding_max(ModValueEncoding e) {
  return kEncodings[static_cast<uint32_t>(e) & 3].max;
}

const char* patch_target_name(ModPatchTarget t) {
  switch (t) {
    case ModPatchTarget::main_exe:
      return "main_exe";
    case ModPatchTarget::disc_raw:
      return "disc_raw";
    case ModPatchTarget::disc_user:
      return "disc_user";
  }
  return "main_exe";
}

}  // namespace KorvalithV4
