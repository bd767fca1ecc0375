#include "sound_bank_file.h"

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>

#include "../engine/format.h"

namespace exemusic {

namespace {

// The platform's banks in order of preference. No DLS bank is packaged on Debian; one
// placed here wins. The SoundFont is the one of the timgm6mb-soundfont package, named
// directly because the default-GM link may lead to a compressed bank.
const char* const kPlatformBanks[] = {
    "/usr/share/sounds/dls/gm.dls",
    "/usr/share/sounds/sf2/TimGM6mb.sf2",
};

constexpr std::size_t kSampleHeaderBytes = 46;
constexpr std::uint16_t kRomSample = 0x8000;
constexpr std::uint16_t kCompressedSample = 0x0010;

bool FileExists(const char* path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream f(path, std::ios::binary);
  return f.good();
}

struct Chunk {
  std::uint64_t offset = 0;  // of the chunk's data
  std::uint32_t size = 0;
  bool found = false;
};

// Walks the chunks from `begin` to `end` (pad bytes after odd sizes) and finds `id`
// directly inside, or inside a LIST of form `listForm`.
Chunk FindChunk(std::istream& in, std::uint64_t begin, std::uint64_t end, const char* listForm, const char* id) {
  std::uint64_t at = begin;
  while (at + 8 <= end) {
    char head[12];
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if (!in.read(head, 8)) break;
    const std::uint32_t size = ReadLE32(head + 4);
    const std::uint64_t data = at + 8;
    const std::uint64_t stop = std::min<std::uint64_t>(data + size, end);
    if (std::memcmp(head, id, 4) == 0) return Chunk{data, static_cast<std::uint32_t>(stop - data), true};
    if (listForm && std::memcmp(head, "LIST", 4) == 0 && size >= 4 && in.read(head + 8, 4) &&
        std::memcmp(head + 8, listForm, 4) == 0) {
      Chunk inner = FindChunk(in, data + 4, stop, nullptr, id);
      if (inner.found) return inner;
    }
    at = data + size + (size & 1u);
  }
  return Chunk{};
}

void Append32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

}  // namespace

std::string ChooseSoundBank(const std::string& option) {
  if (option == "none") return "";
  if (!option.empty()) return option;
  for (const char* path : kPlatformBanks)
    if (FileExists(path)) return path;
  return "";
}

std::vector<std::uint8_t> PresentSoundFont(std::istream& in, std::size_t limit) {
  std::vector<std::uint8_t> out;
  char head[12];
  in.clear();
  in.seekg(0);
  if (!in.read(head, 12) || std::memcmp(head, "RIFF", 4) != 0 || std::memcmp(head + 8, "sfbk", 4) != 0) return out;
  // A RIFF size past the end of the file is cut to it: the sample headers are read whole,
  // and a hostile size would ask for gigabytes.
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  if (fileSize < 0) return out;
  const std::uint64_t end = std::min<std::uint64_t>(8 + std::uint64_t{ReadLE32(head + 4)}, static_cast<std::uint64_t>(fileSize));
  const Chunk smpl = FindChunk(in, 12, end, "sdta", "smpl");
  const Chunk shdr = FindChunk(in, 12, end, "pdta", "shdr");
  if (!smpl.found || !shdr.found) return out;

  std::vector<char> headers(shdr.size);
  in.clear();
  in.seekg(static_cast<std::streamoff>(shdr.offset));
  in.read(headers.data(), static_cast<std::streamsize>(headers.size()));
  headers.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  const std::size_t records = headers.size() / kSampleHeaderBytes;
  const std::uint32_t frames = smpl.size / 2;
  // The last record only ends the list.
  for (std::size_t r = 0; r + 1 < records && out.size() < limit; ++r) {
    const char* h = headers.data() + r * kSampleHeaderBytes;
    std::uint16_t type;
    std::memcpy(&type, h + 44, 2);
    std::uint32_t start = std::min(ReadLE32(h + 20), frames);
    std::uint32_t stop = std::min(ReadLE32(h + 24), frames);
    if (stop < start || (type & (kRomSample | kCompressedSample))) stop = start;
    const std::size_t bytes = std::size_t{stop - start} * 2;
    out.insert(out.end(), {'d', 'a', 't', 'a'});
    Append32(out, static_cast<std::uint32_t>(bytes));
    const std::size_t take = std::min(bytes, limit > out.size() ? limit - out.size() : 0);
    const std::size_t at = out.size();
    out.resize(at + take);
    in.clear();
    in.seekg(static_cast<std::streamoff>(smpl.offset + std::uint64_t{start} * 2));
    in.read(reinterpret_cast<char*>(out.data() + at), static_cast<std::streamsize>(take));
    // The scan resumes one byte after a chunk's samples, so chunks back to back would
    // hide every second wave; a RIFF file has the next chunk's header there.
    out.push_back(0);
  }
  if (out.size() > limit) out.resize(limit);
  return out;
}

std::vector<std::uint8_t> ReadSoundBank(const std::string& path, std::size_t limit) {
  std::vector<std::uint8_t> out;
  if (path.empty()) return out;
  std::ifstream in(path, std::ios::binary);
  if (!in) return out;
  char head[12] = {};
  in.read(head, 12);
  if (in.gcount() == 12 && std::memcmp(head, "RIFF", 4) == 0 && std::memcmp(head + 8, "sfbk", 4) == 0)
    return PresentSoundFont(in, limit);
  in.clear();
  in.seekg(0);
  out.resize(limit);
  in.read(reinterpret_cast<char*>(out.data()), static_cast<std::streamsize>(limit));
  out.resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  return out;
}

bool SoundBankReadable(const std::string& option, std::string* error) {
  if (option.empty() || option == "none") return true;
  if (FileExists(option.c_str())) return true;
  if (error) *error = "cannot read the sound bank '" + option + "'";
  return false;
}

}  // namespace exemusic
