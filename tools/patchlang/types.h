// What the patch language knows about each node type: the names of its inputs and of the
// fields packed into its parameter words. This is the one table the parser, the compiler,
// the decompiler and the graph drawing read; the engine's type table supplies the type
// names and the number of parameter words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace exemusic::patchlang {

struct EnumName {
  const char* name;
  std::uint32_t value;
};

enum class FieldKind {
  kNumber,     // unsigned integer of `width` bits
  kFlag,       // one bit; written as the bare name
  kEnum,       // a name from `names`, or a number
  kRange,      // low..high: two fields of width/2 bits each, low first
  kPolyphony,  // 64, 32, 16 or 8 voices, stored as the shift code 0..3
  kPattern,    // an arpeggiator pattern, by its name or number
};

struct FieldDef {
  const char* name;
  int shift;
  int width;
  FieldKind kind;
  std::vector<EnumName> names = {};
  std::uint32_t defaultValue = 0;  // the field's value when it is not written

  std::uint32_t Mask() const {
    return (width >= 32 ? 0xFFFFFFFFu : ((1u << width) - 1u)) << shift;
  }
};

struct TypeLang {
  std::vector<int> numbers;          // the type numbers this entry describes
  std::vector<const char*> roles;    // input names, by input position
  std::vector<FieldDef> fields;      // parameter fields
  // For names shared by several numbers (VoiceParam): the attribute that picks one.
  const char* selector = nullptr;
  std::vector<EnumName> selectorValues = {};
};

// The language entry of a type number; null for numbers that are not node types.
const TypeLang* LangFor(int type);

// The type number a node of this engine type name has when no `type:` attribute picks
// another one; -1 for an unknown name.
int DefaultTypeNumber(const std::string& name);
// The engine's name of a type number, or null.
const char* TypeName(int type);
int ParamWords(int type);

// Input position of a role name, or -1.
int RoleIndex(const TypeLang& lang, const std::string& role);
// Name of input k (a role, or "input k" past the named ones).
std::string RoleName(int type, int k);

const FieldDef* FindField(const TypeLang& lang, const std::string& name);
const char* EnumNameOf(const std::vector<EnumName>& names, std::uint32_t value);
std::optional<std::uint32_t> EnumValueOf(const std::vector<EnumName>& names, const std::string& name);

// Field values a parameter value holds: (field, value) for every field that differs from
// its default, in table order, plus the bits that no field covers.
struct DecodedParams {
  std::vector<std::pair<const FieldDef*, std::uint32_t>> fields;
  std::uint32_t looseBits = 0;
};
DecodedParams DecodeParams(const TypeLang& lang, std::uint32_t params);
// The parameter value of a node whose fields are all at their defaults.
std::uint32_t DefaultParams(const TypeLang& lang);

// Every type's inputs and fields, as `exemusic-patch types` prints them.
std::string TypeReference();

// Arpeggiator step lengths (bits 6..7 of a step word).
extern const std::vector<EnumName> kStepLengths;

}  // namespace exemusic::patchlang
