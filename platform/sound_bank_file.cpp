#include "sound_bank_file.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string_view>

#define OV_EXCLUDE_STATIC_CALLBACKS  // the decoder reads from memory only
#include <vorbis/vorbisfile.h>

#include "../engine/format.h"
#include "files.h"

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

bool IsChunkId(const char* p) {
  for (int i = 0; i < 4; ++i)
    if (static_cast<unsigned char>(p[i]) < 0x20 || static_cast<unsigned char>(p[i]) > 0x7E) return false;
  return true;
}

bool FileExists(const char* path) {
  std::error_code ec;
  if (!std::filesystem::is_regular_file(path, ec)) return false;
  std::ifstream f(path, std::ios::binary);
  return f.good();
}

struct Chunk {
  std::uint64_t offset = 0;  // of the chunk's data
  std::uint32_t size = 0;    // cut to the end of what holds it
  std::uint32_t announced = 0;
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
    if (std::memcmp(head, id, 4) == 0) return Chunk{data, static_cast<std::uint32_t>(stop - data), size, true};
    if (listForm && std::memcmp(head, "LIST", 4) == 0 && size >= 4 && in.read(head + 8, 4) &&
        std::memcmp(head + 8, listForm, 4) == 0) {
      Chunk inner = FindChunk(in, data + 4, stop, nullptr, id);
      if (inner.found) return inner;
    }
    at = data + size;
    // An odd size is followed by a pad byte, which some writers leave out: then the next
    // chunk's id starts right here.
    char next[4];
    in.clear();
    in.seekg(static_cast<std::streamoff>(at));
    if ((size & 1u) && !(in.read(next, 4) && next[0] != 0 && IsChunkId(next))) ++at;
  }
  return Chunk{};
}

// A memory region as a stream for the Vorbis decoder.
struct OggSource {
  const char* data;
  std::size_t size, pos;
};

std::size_t OggRead(void* to, std::size_t size, std::size_t count, void* source) {
  auto& s = *static_cast<OggSource*>(source);
  const std::size_t n = size == 0 ? 0 : std::min(count, (s.size - s.pos) / size);
  if (n == 0) return 0;  // an empty stream has no data pointer to copy from
  std::memcpy(to, s.data + s.pos, n * size);
  s.pos += n * size;
  return n;
}

// Decodes one Ogg Vorbis stream and appends its first channel as 16-bit little-endian
// samples, at most `maxBytes` of them. False when the bytes are not such a stream.
// The stream is read front to back, never seeked: opening a seekable stream walks every
// chained stream's headers first, and the decoder library leaks what it read there when a
// later one is damaged.
bool DecodeVorbis(const std::vector<char>& ogg, std::size_t maxBytes, std::vector<std::uint8_t>* out) {
  OggSource source{ogg.data(), ogg.size(), 0};
  OggVorbis_File vf;
  if (ov_open_callbacks(&source, &vf, nullptr, 0, ov_callbacks{OggRead, nullptr, nullptr, nullptr}) != 0) return false;
  const int channels = ov_info(&vf, -1)->channels;
  const long serial = ov_serialnumber(&vf, -1);
  bool ok = true;
  char buf[4096];
  for (std::size_t taken = 0; taken < maxBytes;) {
    int section = 0;
    const long n = ov_read(&vf, buf, sizeof buf, 0, 2, 1, &section);
    if (n == 0) break;
    if (n == OV_HOLE) continue;  // a gap in the stream: decoding goes on after it
    if (n < 0) {
      ok = false;
      break;
    }
    // Another stream chained behind: not this sample's. Its headers are read before any
    // of its sound comes out, so the serial number has changed by the first such block.
    if (ov_serialnumber(&vf, -1) != serial) break;
    for (long at = 0; at + 1 < n && taken < maxBytes; at += 2 * channels, taken += 2)
      out->insert(out->end(), buf + at, buf + at + 2);
  }
  ov_clear(&vf);
  return ok;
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

std::vector<std::uint8_t> PresentSoundFont(std::istream& in, std::size_t limit, std::string* problem) {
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
    const std::uint16_t type = ReadLE16(h + 44);
    if ((type & kCompressedSample) && !(type & kRomSample)) {
      // Its start and end are the byte offsets of its Ogg Vorbis stream in the sample chunk.
      const std::uint32_t from = std::min(ReadLE32(h + 20), smpl.size), to = std::min(ReadLE32(h + 24), smpl.size);
      std::vector<char> ogg(to > from ? to - from : 0);
      in.clear();
      in.seekg(static_cast<std::streamoff>(smpl.offset + from));
      in.read(ogg.data(), static_cast<std::streamsize>(ogg.size()));
      std::vector<std::uint8_t> pcm;
      // Decoded whole (up to the scan's own limit), so that a smaller limit only cuts.
      if (!DecodeVorbis(ogg, kSoundBankLimit, &pcm)) {
        pcm.clear();
        if (problem && problem->empty())
          *problem = "its sample " + std::to_string(r) + " (\"" + PrintableBytes(std::string_view(h, strnlen(h, 20))) +
                     "\") is not an Ogg Vorbis stream";
      }
      out.insert(out.end(), {'d', 'a', 't', 'a'});
      Append32(out, static_cast<std::uint32_t>(pcm.size()));
      const std::size_t take = std::min(pcm.size(), limit > out.size() ? limit - out.size() : 0);
      out.insert(out.end(), pcm.begin(), pcm.begin() + static_cast<std::ptrdiff_t>(take));
      out.push_back(0);
      continue;
    }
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

namespace {

// Why the SoundFont in `in` (whose RIFF chunk ends at `end`) cannot be used, or "".
std::string SoundFontProblem(std::istream& in, std::uint64_t end) {
  const Chunk smpl = FindChunk(in, 12, end, "sdta", "smpl");
  const Chunk shdr = FindChunk(in, 12, end, "pdta", "shdr");
  for (const auto& [chunk, id] : {std::pair{smpl, "smpl"}, std::pair{shdr, "shdr"}}) {
    if (!chunk.found) return std::string("it is a SoundFont without a \"") + id + "\" chunk";
    if (chunk.size < chunk.announced)
      return std::string("it is cut short: its \"") + id + "\" chunk announces " + std::to_string(chunk.announced) +
             " bytes, " + std::to_string(chunk.size) + " follow";
  }
  const std::size_t records = shdr.size / kSampleHeaderBytes;
  if (records < 2) return "it is a SoundFont without samples (its \"shdr\" chunk holds no sample header)";
  return "";
}

// Why the file in `in` of `fileSize` bytes cannot be used as a bank, or "".
std::string BankProblem(std::istream& in, std::uint64_t fileSize) {
  char head[12] = {};
  in.read(head, 12);
  if (fileSize == 0) return "it is empty";
  if (fileSize < 12) return "it is " + std::to_string(fileSize) + " bytes long, too short for a sound bank";
  if (std::memcmp(head, "RIFF", 4) != 0)
    return "it is not a sound bank: it starts with \"" + PrintableBytes(std::string_view(head, 4)) +
           "\", not \"RIFF\"";
  const std::string_view form(head + 8, 4);
  if (form != "sfbk" && form != "DLS ")
    return "it is a RIFF file of form \"" + PrintableBytes(form) + "\", neither a DLS bank nor a SoundFont";
  const std::uint64_t riffEnd = 8 + std::uint64_t{ReadLE32(head + 4)};
  if (riffEnd > fileSize)
    return "it is cut short: its RIFF header announces " + std::to_string(riffEnd - 8) + " bytes, " +
           std::to_string(fileSize - 8) + " follow";
  return form == "sfbk" ? SoundFontProblem(in, riffEnd) : "";
}

}  // namespace

bool ReadSoundBank(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error, std::size_t limit) {
  bytes->clear();
  if (path.empty()) return true;
  auto fail = [&](const std::string& reason) {
    bytes->clear();
    *error = "the sound bank '" + path + "' cannot be used: " + reason;
    return false;
  };
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (std::filesystem::is_directory(status)) return fail("it is a folder, not a file");
  if (std::filesystem::exists(status) && !std::filesystem::is_regular_file(status))
    return fail("it is not a regular file");
  std::ifstream in(path, std::ios::binary);
  if (!in) return fail(std::string("cannot open: ") + std::strerror(errno));
  in.seekg(0, std::ios::end);
  const std::streamoff fileSize = in.tellg();
  in.seekg(0);
  if (fileSize < 0) return fail("cannot read it");
  const std::string problem = BankProblem(in, static_cast<std::uint64_t>(fileSize));
  if (!problem.empty()) return fail(problem);

  in.clear();
  in.seekg(8);
  char form[4] = {};
  in.read(form, 4);
  if (std::memcmp(form, "sfbk", 4) == 0) {
    std::string undecodable;
    *bytes = PresentSoundFont(in, limit, &undecodable);
    return undecodable.empty() || fail(undecodable);
  }
  in.clear();
  in.seekg(0);
  bytes->resize(limit);
  in.read(reinterpret_cast<char*>(bytes->data()), static_cast<std::streamsize>(limit));
  bytes->resize(static_cast<std::size_t>(std::max<std::streamsize>(in.gcount(), 0)));
  static const char kData[] = "data";
  if (std::search(bytes->begin(), bytes->end(), kData, kData + 4) == bytes->end())
    return fail("it is a DLS bank without waves (no \"data\" chunk)");
  return true;
}

bool SoundBankReadable(const std::string& option, std::string* error) {
  if (option.empty() || option == "none") return true;
  std::vector<std::uint8_t> bytes;
  return ReadSoundBank(option, &bytes, error);
}

}  // namespace exemusic
