// Reading a song from raw files (image words, sequence bytes, header text) and checking it.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "../engine/song.h"

namespace exemusic {

struct SongFiles {
  std::vector<std::uint16_t> image;
  std::vector<std::uint8_t> sequence;
  PatchHeader header;
  SongData View() const;
};

bool ReadBinaryFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error);

// Reads and validates; on failure *error names the file, the place and the rule broken.
bool LoadSongFiles(const std::string& imagePath, const std::string& sequencePath, const std::string& headerText,
                   SongFiles* song, std::string* error);

// Validates a song already in memory; `imageName` and `sequenceName` prefix the messages.
bool CheckSong(const SongData& song, const std::string& imageName, const std::string& sequenceName,
               std::string* error);

}  // namespace exemusic
