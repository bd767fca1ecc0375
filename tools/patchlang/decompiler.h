// Turns a valid patch image into patch text that compiles back to the same image, word
// for word.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/song.h"

namespace exemusic::patchlang {

// False (with *error) when the image does not pass the validator.
bool DecompileImage(const std::vector<std::uint16_t>& image, const PatchHeader& header, std::string* text,
                    std::string* error);

// The shortest decimal text that reads back as the same single ("0.3", "-0", "inf");
// a NaN is written by its bits.
std::string FormatFloat(float value);

}  // namespace exemusic::patchlang
