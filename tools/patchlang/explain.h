// `exemusic-patch explain`: every input of a node with its raw value and what that value
// means in units ("attack  0.21924135  100.0 ms").
#pragma once

#include <string>

#include "image_model.h"

namespace exemusic::patchlang {

// All nodes, in word order, or only the one whose name (full, or inside its template) is
// `node`; false and *error when no node has that name.
bool ExplainPatch(const ImageModel& model, const std::string& node, std::string* text, std::string* error);

}  // namespace exemusic::patchlang
