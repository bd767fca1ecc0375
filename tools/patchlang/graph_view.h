// Views of a patch for people: counts of what it holds, and a Graphviz drawing of its
// graph with one cluster per channel and per voice template.
#pragma once

#include <string>

#include "image_model.h"

namespace exemusic::patchlang {

std::string PatchStats(const ImageModel& model);
std::string PatchDot(const ImageModel& model, const std::string& title);

}  // namespace exemusic::patchlang
