// A picture of the song over time: short-term loudness above, the five band levels below,
// the sections marked and named. Written as PNG.
#pragma once

#include <string>
#include <vector>

#include "tools/check/analysis.h"

namespace exemusic::check {

bool DrawPicture(const Song& song, const std::vector<Section>& sections, const std::string& path, std::string* error);

}  // namespace exemusic::check
