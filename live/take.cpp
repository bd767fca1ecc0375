#include "take.h"

#include <sys/stat.h>

#include <cmath>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>

#include "live/song_folder.h"
#include "platform/wav_file.h"
#include "tools/score/midi_file.h"

namespace exemusic::live {

namespace {

using u128 = unsigned __int128;

constexpr std::uint32_t kDefaultMicrosPerBeat = 500000;

// File ticks to the nearest block start, exactly as the score importer computes it.
class BlockMap {
 public:
  BlockMap(std::uint16_t division, std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos, std::uint32_t blockSize)
      : division_(division), tempos_(std::move(tempos)), blockSize_(blockSize) {}

  std::uint64_t Block(std::uint64_t tick) const {
    u128 micro = 0;
    std::uint64_t at = 0;
    std::uint32_t tempo = kDefaultMicrosPerBeat;
    for (const auto& [t, us] : tempos_) {
      if (t >= tick) break;
      micro += u128{t - at} * tempo;
      at = t;
      tempo = us;
    }
    micro += u128{tick - at} * tempo;
    const u128 num = micro * kSampleRate;
    const u128 den = u128{division_} * 1000000u;
    return static_cast<std::uint64_t>((2 * num + den * blockSize_) / (2 * den * blockSize_));
  }

  // The last tick rounded to `block` (or, where ticks are coarser than blocks, the last
  // tick before it).
  std::uint64_t LastTickOf(std::uint64_t block) const {
    std::uint64_t lo = 0, hi = 1;
    while (Block(hi) <= block) hi *= 2;
    while (hi - lo > 1) {  // Block(lo) <= block < Block(hi)
      const std::uint64_t mid = lo + (hi - lo) / 2;
      (Block(mid) <= block ? lo : hi) = mid;
    }
    return lo;
  }

 private:
  std::uint16_t division_;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos_;
  std::uint32_t blockSize_;
};

}  // namespace

std::string TakeMidi(const std::vector<TakeEvent>& events, const std::string& scoreMidi, float tempo,
                     std::uint32_t blockSize) {
  score::MidiFile score, take;
  std::string error;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos;
  std::vector<score::MidiEvent> conductor;
  take.format = 1;
  if (!scoreMidi.empty() && score::ReadMidiFile(scoreMidi, &score, &error) && !(score.division & 0x8000)) {
    take.division = score.division;
    for (const auto& track : score.tracks)
      for (const score::MidiEvent& e : track)
        if (e.status == 0xFF && e.metaType == 0x51 && e.data.size() == 3) {
          const std::uint32_t us = (std::uint8_t(e.data[0]) << 16) | (std::uint8_t(e.data[1]) << 8) | std::uint8_t(e.data[2]);
          if (us == 0) continue;
          tempos.push_back({e.tick, us});
          conductor.push_back(score::TempoEvent(e.tick, us));
        }
    std::stable_sort(tempos.begin(), tempos.end(), [](auto& a, auto& b) { return a.first < b.first; });
  } else {
    take.division = 960;
    const auto us = static_cast<std::uint32_t>(std::lround(60000000.0 / (tempo > 0 ? tempo : 120.0f)));
    tempos.push_back({0, us});
    conductor.push_back(score::TempoEvent(0, us));
  }
  const BlockMap map(take.division, tempos, blockSize);
  std::vector<score::MidiEvent> notes;
  for (const TakeEvent& e : events)
    notes.push_back(score::ChannelEvent(map.LastTickOf(e.sample / blockSize), e.message.status, e.message.data1,
                                        e.message.data2));
  take.tracks.push_back(conductor);
  take.tracks.push_back(notes);
  return score::WriteMidiFile(take);
}

bool SaveTake(const std::string& songDir, const std::string& bytes, std::string* path, std::string* error) {
  const std::string dir = songDir + "/takes";
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  for (int n = 1;; ++n) {
    *path = dir + "/take-" + std::to_string(n) + ".mid";
    struct stat st;
    if (stat(path->c_str(), &st) == 0) continue;
    return WriteFileAtomically(*path, nullptr, 0, bytes.data(), bytes.size(), error);
  }
}

}  // namespace exemusic::live
