/*
 * Answers the patch language's questions about node types from the engine's type table. LangFor,
 * TypeName and ParamWords look a type number up through TypeInfo, and the role, field and enum
 * helpers scan a descriptor's lists in order, returning the first match. DecodeParams splits a
 * parameter value into its non-default fields plus uncovered bits, and DefaultParams builds the
 * value whose fields all sit at their defaults. TypeReference walks every type number and prints
 * each type's inputs, their units and its fields as text.
 */
#include "types.h"

#include <cstring>

#include "synth/node_list.h"
#include "units.h"

namespace exemusic::patchlang {

// Maps the names written in patch text to the two-bit step length values 0..3; EnumNameOf and
// EnumValueOf search it in either direction.
const std::vector<EnumName> kStepLengths = {{"third", 0}, {"half", 1}, {"twoThirds", 2}, {"whole", 3}};

const TypeLang* LangFor(int type) {
  const NodeTypeInfo* info = TypeInfo(type);
  // Constant has a type-info entry but no language entry, so it is turned away here along with
  // numbers TypeInfo does not know.
  if (!info || type == kConstantType) return nullptr;
  return info->descriptor;
}

int DefaultTypeNumber(const std::string& name) {
  // Constant is answered with -1 rather than its engine number, so it reads the same as a name
  // with no type.
  if (name == "Constant") return -1;
  return TypeByName(name.c_str());
}

const char* TypeName(int type) {
  const NodeTypeInfo* info = TypeInfo(type);
  return info ? info->name : nullptr;
}

int ParamWords(int type) {
  const NodeTypeInfo* info = TypeInfo(type);
  return info ? info->paramWords : 0;
}

int RoleIndex(const TypeLang& lang, const std::string& role) {
  for (std::size_t k = 0; k < lang.roles.size(); ++k)
    if (role == lang.roles[k]) return static_cast<int>(k);
  return -1;
}

std::string RoleName(int type, int k) {
  const TypeLang* lang = LangFor(type);
  // When the type has no descriptor, or k is past its named roles, the position names the input
  // instead: input 3 of a type with two roles gives "input 3".
  if (lang && k < static_cast<int>(lang->roles.size())) return lang->roles[k];
  return "input " + std::to_string(k);
}

const FieldDef* FindField(const TypeLang& lang, const std::string& name) {
  for (const FieldDef& f : lang.fields)
    if (name == f.name) return &f;
  return nullptr;
}

const char* EnumNameOf(std::span<const EnumName> names, std::uint32_t value) {
  for (const EnumName& e : names)
    if (e.value == value) return e.name;
  return nullptr;
}

std::optional<std::uint32_t> EnumValueOf(std::span<const EnumName> names, const std::string& name) {
  for (const EnumName& e : names)
    if (name == e.name) return e.value;
  return std::nullopt;
}

DecodedParams DecodeParams(const TypeLang& lang, std::uint32_t params) {
  DecodedParams d;
  std::uint32_t covered = 0;
  for (const FieldDef& f : lang.fields) {
    // Every field's mask joins covered whether or not its value is the default, so a field left at
    // its default is neither listed nor counted among the loose bits.
    covered |= f.Mask();
    std::uint32_t v = (params & f.Mask()) >> f.shift;
    if (v != f.defaultValue) d.fields.push_back({&f, v});
  }
  // With fields covering only bits 0..3, for example, params 0x35 leaves looseBits 0x30.
  d.looseBits = params & ~covered;
  return d;
}

namespace {

// The units input k takes with the default fields, and what each flag changes.
std::string InputUnits(const TypeLang& t, int k) {
  const std::uint32_t base = DefaultParams(t);
  const Role plain = InputRole(t.numbers[0].number, k, base);
  std::string out = RoleUnits(plain);
  // Asks for the role at the default fields, then with each flag set on its own, and appends only
  // the flags that change it; a flag whose role takes no units reads "raw only". Flags are never
  // tried together.
  for (const FieldDef& f : t.fields) {
    if (f.kind != FieldKind::kFlag) continue;
    const Role flagged = InputRole(t.numbers[0].number, k, base | f.Mask());
    if (flagged == plain) continue;
    std::string units = RoleUnits(flagged);
    out += (out.empty() ? "" : "; ") + std::string("with ") + f.name + ": " + (units.empty() ? "raw only" : units);
  }
  return out;
}

}  // namespace

std::string TypeReference() {
  std::string out;
  for (int type = 0; type < kTypeCount; ++type) {
    const TypeLang* lang = LangFor(type);
    if (!lang || lang->numbers[0].number != type) continue;  // each type once, at its first number
    const TypeLang& t = *lang;
    std::string head = t.name;
    head += " (";
    for (std::size_t k = 0; k < t.numbers.size(); ++k) head += (k ? ", " : "") + std::to_string(t.numbers[k].number);
    head += ")";
    // Pads the heading to 24 columns so the input list lines up with the indented unit and field
    // lines below; a heading of 24 characters or more gets a single space.
    out += head + std::string(head.size() < 24 ? 24 - head.size() : 1, ' ') + "inputs: ";
    if (t.roles.empty()) out += t.anyInputs ? "any number, by position" : "none";
    for (std::size_t k = 0; k < t.roles.size(); ++k) out += (k ? ", " : "") + std::string(t.roles[k]);
    out += "\n";
    for (std::size_t k = 0; k < t.roles.size(); ++k) {
      std::string units = InputUnits(t, static_cast<int>(k));
      if (!units.empty()) out += std::string(24, ' ') + "unit  " + t.roles[k] + ": " + units + "\n";
    }
    std::vector<std::string> fields;
    auto names = [](std::span<const EnumName> list) {
      std::string s;
      for (const EnumName& e : list) s += (s.empty() ? "" : ", ") + std::string(e.name);
      return s;
    };
    if (t.selector) fields.push_back(std::string(t.selector) + " (" + names(t.selectorValues) + ")");
    for (const FieldDef& f : t.fields) {
      std::string s = f.name;
      switch (f.kind) {
        case FieldKind::kFlag: s += " (flag, bit " + std::to_string(f.shift) + ")"; break;
        case FieldKind::kNumber:
          // A number field of width 3 at shift 4 prints as "(0..7, bits 4..6)".
          s += " (0.." + std::to_string((1u << f.width) - 1) + ", bits " + std::to_string(f.shift) + ".." +
               std::to_string(f.shift + f.width - 1) + ")";
          break;
        case FieldKind::kEnum: s += " (" + names(f.names) + ", or a number)"; break;
        case FieldKind::kRange: s += " (low..high, default 0..127)"; break;
        case FieldKind::kPolyphony: s += " (64, 32, 16 or 8 voices)"; break;
        case FieldKind::kPattern: s += " (a pattern's name or number 0..31)"; break;
      }
      fields.push_back(s);
    }
    for (const std::string& f : fields) out += std::string(24, ' ') + "field " + f + "\n";
  }
  return out;
}

std::uint32_t DefaultParams(const TypeLang& lang) {
  std::uint32_t v = 0;
  // Each field's default is shifted into place and ORed in; a type with no fields gets 0.
  for (const FieldDef& f : lang.fields) v |= f.defaultValue << f.shift;
  return v;
}

}  // namespace exemusic::patchlang
