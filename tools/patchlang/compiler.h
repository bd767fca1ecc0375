// Compiles patch text into a patch image and its header. Every rule of the image is
// checked by the engine's validator; its findings are reported at the place in the text
// that wrote the word concerned.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/song.h"

namespace exemusic::patchlang {

struct CompiledPatch {
  std::vector<std::uint16_t> image;
  PatchHeader header;
  std::map<std::uint32_t, std::string> names;      // node word -> name as written
  std::map<std::uint32_t, std::string> templates;  // voice node word -> its template
};

// On failure *error is "file:line:col: message" and *out is left alone.
bool CompilePatchFile(const std::string& path, CompiledPatch* out, std::string* error);
bool CompilePatchText(const std::string& text, const std::string& path, CompiledPatch* out, std::string* error);

// "CS,SCS,CE", as the header file holds it.
std::string HeaderText(const PatchHeader& header);

}  // namespace exemusic::patchlang
