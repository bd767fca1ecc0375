// Values written with a unit (120ms, 2.4kHz, -6dB, +7st, 1/16, A4) and what the raw values
// of an input mean in units. Each input has a role, and each role one forward map from the
// raw value to its meaning, computed by the engine's own code; a value with a unit becomes
// the single whose forward mapping lands closest to it. Which input takes which units is
// said by the node types' descriptors.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "engine/node_types.h"

namespace exemusic::patchlang {

// An input's role is the unit its node type's descriptor gives it.
using Role = InputUnit;

// A number with its unit as written: "ms", "s", "Hz", "kHz", "dB", "st", "ct", "note"
// (a note name, amount = its note number) or "/" (a note value, amount = its length in
// whole notes).
struct Quantity {
  std::string unit;
  double amount = 0.0;
};

// Reads "120ms", "2.4kHz", "-6dB", "+7st", "1/16", "3/8"; nullopt for a bare number.
// Throws std::invalid_argument naming an unknown unit.
std::optional<Quantity> ParseQuantity(const std::string& text);
// Reads a note name: C4 = 60, A4 = 69, Bb3, C#5, Fs2 (s for sharp), C-1 = 0.
std::optional<int> ParseNoteName(const std::string& text);

// The role of input `input` of a node of type `type` with parameter value `params`.
Role InputRole(int type, int input, std::uint32_t params);
// "ms, s" for the units a role takes; empty when it takes none.
std::string RoleUnits(Role role);

// The raw single for a quantity on an input of this role; nullopt and *error when the
// role takes no such unit or the value is out of its range.
std::optional<float> ToRaw(Role role, const Quantity& q, std::string* error);
// What a raw value means through the role's forward map, in seconds, hertz, decibels,
// semitones or whole notes (for the tempo-synchronised rate: the length of one cycle).
double Measure(Role role, float raw);
// The meaning of a raw value, "100.0 ms"; empty for a role without units.
std::string Meaning(Role role, float raw);

}  // namespace exemusic::patchlang
