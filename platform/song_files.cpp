/*
 * Loads a song from its three inputs and validates it. LoadSongFiles parses the header text first,
 * reads the image and copies its bytes into 16-bit words, reads the sequence bytes, and finally
 * passes a view of all three to ValidateSong, stopping at the first failure with *error naming the
 * source.
 */
#include "song_files.h"

#include <cstring>

#include "../synth/validate.h"
#include "files.h"

namespace exemusic {

SongData SongFiles::View() const { return SongView(image, sequence, header); }

bool ReadBinaryFile(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error) {
  std::string data, why;
  if (!ReadWholeFile(path, &data, &why)) {
    *error = path + ": " + why;
    return false;
  }
  bytes->assign(data.begin(), data.end());
  return true;
}

bool CheckSong(const SongData& song, const std::string& imageName, const std::string& sequenceName,
               std::string* error) {
  return ValidateSong(song, imageName, sequenceName, error);
}

bool LoadSongFiles(const std::string& imagePath, const std::string& sequencePath, const std::string& headerText,
                   SongFiles* song, std::string* error) {
  std::string why;
  if (!ParsePatchHeader(headerText, &song->header, &why)) {
    *error = "--header: " + why;
    return false;
  }
  std::vector<std::uint8_t> bytes;
  if (!ReadBinaryFile(imagePath, &bytes, error)) return false;
  if (bytes.size() % 2 != 0) {
    *error = imagePath + ": byte " + std::to_string(bytes.size() - 1) +
             ": the image must be a whole number of 16-bit words (it has an odd byte count)";
    return false;
  }
  song->image.resize(bytes.size() / 2);
  // The bytes are copied as they lie, so each word takes the host's byte order; the copy is
  // skipped for an empty image.
  if (!bytes.empty()) std::memcpy(song->image.data(), bytes.data(), bytes.size());
  if (!ReadBinaryFile(sequencePath, &song->sequence, error)) return false;
  // Validation runs only once all three parts have loaded.
  return CheckSong(song->View(), imagePath, sequencePath, error);
}

}  // namespace exemusic
