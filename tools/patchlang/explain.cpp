/*
 * Builds the text of the explain command. ExplainPatch picks every node, or those whose full or
 * local name matches, and prefixes the sample-rate note. ExplainNode writes one line per input:
 * either the node it is wired from, or its constant with the unit meaning that the input's role
 * gives it.
 */
#include "explain.h"

#include <cstdio>
#include <cstring>

#include "types.h"
#include "units.h"

namespace exemusic::patchlang {

namespace {

std::string Raw(float v) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

std::string Pad(std::string s, std::size_t width) {
  if (s.size() < width) s.append(width - s.size(), ' ');
  return s + " ";
}

std::string ExplainNode(const ImageModel& model, const ModelNode& n) {
  std::string out = n.name + " = " + (TypeName(n.type) ? TypeName(n.type) : "type " + std::to_string(n.type)) + "\n";
  for (std::size_t k = 0; k < n.inputs.size(); ++k) {
    const std::uint32_t w = n.inputs[k];
    const Role role = InputRole(n.type, static_cast<int>(k), n.params);
    out += "  " + Pad(RoleName(n.type, static_cast<int>(k)), 10);
    if (!model.IsConstantWord(w)) {
      const ModelNode* from = model.NodeAt(w);
      out += "<- " + (from ? from->name : "word " + std::to_string(w));
      if (role != Role::kNone) out += "  (" + RoleUnits(role) + ")";
      out += "\n";
      continue;
    }
    const float left = model.ConstantValue(w, 0), right = model.ConstantValue(w, 1);
    // The lanes are compared by bits, not with ==, so 0 and -0 count as a stereo pair, while a NaN
    // copied to both lanes counts as mono.
    const bool stereo = std::memcmp(&left, &right, sizeof left) != 0;
    std::string raw = stereo ? "(" + Raw(left) + ", " + Raw(right) + ")" : Raw(left);
    std::string meaning = Meaning(role, left);
    if (stereo && !meaning.empty()) meaning += ", " + Meaning(role, right);
    // A role with no unit meaning gives an empty string, so such inputs show only the raw value,
    // unpadded.
    out += (meaning.empty() ? raw : Pad(raw, 14) + "= " + meaning) + "\n";
  }
  return out;
}

}  // namespace

bool ExplainPatch(const ImageModel& model, const std::string& node, std::string* text, std::string* error) {
  text->clear();
  for (const auto& [word, n] : model.nodes)
    if (node.empty() || n.name == node || n.local == node) *text += ExplainNode(model, n);
  if (text->empty() && !node.empty()) {
    *error = "no node is named '" + node + "'";
    return false;
  }
  // Times and frequencies depend on the sample rate; note values are in whole notes.
  *text = "# meanings at 44100 Hz\n" + *text;
  return true;
}

}  // namespace exemusic::patchlang
