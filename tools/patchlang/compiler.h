// Compiles patch text into a patch image and its header. Every rule of the image is
// checked by the engine's validator; its findings are reported at the place in the text
// that wrote the word concerned.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/song.h"

namespace exemusic {
class SongPaths;
}

namespace exemusic::patchlang {

struct CompiledPatch {
  std::vector<std::uint16_t> image;
  PatchHeader header;
  std::map<std::uint32_t, std::string> names;      // node word -> name as written
  std::map<std::uint32_t, std::string> templates;  // voice node word -> its template
  std::vector<std::string> files;                  // every file read, resolved
};

// On failure *error is "file:line:col: message" and *out is left alone. Every file the
// patch names must lie inside its song's folder: `paths`, or the patch's own folder.
bool CompilePatchFile(const std::string& path, CompiledPatch* out, std::string* error);
bool CompilePatchFile(const std::string& path, const SongPaths& paths, CompiledPatch* out, std::string* error);
bool CompilePatchText(const std::string& text, const std::string& path, CompiledPatch* out, std::string* error);

// "CS,SCS,CE", as the header file holds it.
std::string HeaderText(const PatchHeader& header);

}  // namespace exemusic::patchlang
