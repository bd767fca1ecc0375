// What the patch language knows about each node type: the names of its inputs and of the
// fields packed into its parameter words, read from the node types' descriptors by the
// parser, the compiler, the decompiler and the graph drawing.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <span>
#include <vector>

#include "engine/node_types.h"

namespace exemusic::patchlang {

// A type's language entry is its descriptor: input roles, parameter fields, selector.
using TypeLang = NodeDescriptor;
using FieldDef = ParamField;
using exemusic::EnumName;
using exemusic::FieldKind;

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
const char* EnumNameOf(std::span<const EnumName> names, std::uint32_t value);
std::optional<std::uint32_t> EnumValueOf(std::span<const EnumName> names, const std::string& name);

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
