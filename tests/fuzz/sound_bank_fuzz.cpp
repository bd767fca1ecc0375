// A sound bank from outside: the scan over the bytes as they are (a DLS bank or any
// file), then the same bytes as a SoundFont file, presented as "data" chunks and scanned
// in turn. Every presented chunk must come back as one wave of its own length.
#include <algorithm>
#include <cstring>
#include <sstream>
#include <string>

#include "engine/engine.h"
#include "engine/format.h"
#include "fuzz_target.h"
#include "fuzz_util.h"
#include "platform/platform.h"
#include "platform/sound_bank_file.h"
#include "samples/sample_bank.h"

using namespace exemusic;

namespace {

// Scans `bytes` into a fresh engine and checks that no wave claims more bytes than there are.
int Scan(const std::vector<std::uint8_t>& bytes, Engine& e) {
  FUZZ_CHECK(ScanSoundBank(e, bytes.data(), static_cast<std::uint32_t>(bytes.size())) == bytes.size());
  int waves = 0;
  while (waves < kDlsWaves && e.samples.waveData[waves]) {
    FUZZ_CHECK(e.samples.waveLength[waves] <= bytes.size());
    ++waves;
  }
  return waves;
}

}  // namespace

EXEMUSIC_FUZZ_TARGET(sound_bank) {
  const std::vector<std::uint8_t> raw(data, data + size);
  {
    Engine e(PlatformOptions(false, "none"));
    Scan(raw, e);
  }

  const std::string file(reinterpret_cast<const char*>(data), size);
  std::istringstream in(file);
  const std::vector<std::uint8_t> presented = PresentSoundFont(in);
  // Walk the chunks as written: "data", byte count, the samples, one zero byte.
  std::vector<std::uint32_t> sizes;
  std::size_t at = 0;
  while (at < presented.size()) {
    FUZZ_CHECK(at + 8 <= presented.size() && std::memcmp(&presented[at], "data", 4) == 0);
    const std::uint32_t n = ReadLE32(&presented[at + 4]);
    FUZZ_CHECK(n % 2 == 0 && at + 8 + n + 1 <= presented.size() && presented[at + 8 + n] == 0);
    sizes.push_back(n);
    at += 9 + std::size_t{n};
  }
  if (!presented.empty()) {
    Engine e(PlatformOptions(false, "none"));
    const int waves = Scan(presented, e);
    FUZZ_CHECK(waves == static_cast<int>(std::min<std::size_t>(sizes.size(), kDlsWaves)));
    for (int w = 0; w < waves; ++w) FUZZ_CHECK(e.samples.waveLength[w] == sizes[w]);
  }

  // A smaller limit cuts the presentation short, never past it.
  const std::size_t limit = size / 3;
  std::istringstream again(file);
  const std::vector<std::uint8_t> cut = PresentSoundFont(again, limit);
  FUZZ_CHECK(cut.size() <= limit);
  FUZZ_CHECK(cut.size() <= presented.size() && std::equal(cut.begin(), cut.end(), presented.begin()));
}
