/*
 * Writes a session's keyboard events as a two-track Standard MIDI File: a conductor track of tempo
 * events, then a note track. Each event's sample is turned into a block index, and the block into
 * a tick through the score's tempo map. SaveTake then stores the bytes under the first unused take
 * number in the song's takes folder.
 */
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
#include "tools/score/time_map.h"

namespace exemusic::live {

namespace {

// The last tick that rounds to block `block` (or, where ticks are coarser than blocks,
// the last tick before it): the importer then places it at that block.
std::uint64_t LastTickOf(const score::TimeMap& map, std::uint64_t block, std::uint32_t blockSize) {
  // Doubling hi until its block passes the target, then bisecting, finds the largest tick whose
  // block is still at or before it. This relies on Block never decreasing as ticks grow.
  std::uint64_t lo = 0, hi = 1;
  while (map.Block(hi, blockSize) <= block) hi *= 2;
  while (hi - lo > 1) {  // Block(lo) <= block < Block(hi)
    const std::uint64_t mid = lo + (hi - lo) / 2;
    (map.Block(mid, blockSize) <= block ? lo : hi) = mid;
  }
  return lo;
}

}  // namespace

std::string TakeMidi(const std::vector<TakeEvent>& events, const std::string& scoreMidi, float tempo,
                     std::uint32_t blockSize) {
  score::MidiFile score, take;
  std::string error;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos;
  std::vector<score::MidiEvent> conductor;
  take.format = 1;
  // A division with the top bit set counts SMPTE time rather than ticks per beat. That score, an
  // empty one or one that fails to read all take the fixed-tempo branch.
  if (!scoreMidi.empty() && score::ReadMidiFile(scoreMidi, &score, &error) && !(score.division & 0x8000)) {
    take.division = score.division;
    for (const auto& track : score.tracks)
      for (const score::MidiEvent& e : track)
        if (e.status == 0xFF && e.metaType == 0x51 && e.data.size() == 3) {
          // A set-tempo meta event holds microseconds per beat as three big-endian bytes. A value
          // of zero is skipped.
          const std::uint32_t us = (std::uint8_t(e.data[0]) << 16) | (std::uint8_t(e.data[1]) << 8) | std::uint8_t(e.data[2]);
          if (us == 0) continue;
          tempos.push_back({e.tick, us});
          conductor.push_back(score::TempoEvent(e.tick, us));
        }
    // A stable sort keeps tempo changes on the same tick in the order the tracks gave them.
    std::stable_sort(tempos.begin(), tempos.end(), [](auto& a, auto& b) { return a.first < b.first; });
  } else {
    take.division = 960;
    // At 120 bpm this is 60000000 / 120 = 500000 microseconds per beat.
    const auto us = static_cast<std::uint32_t>(std::lround(60000000.0 / (tempo > 0 ? tempo : 120.0f)));
    tempos.push_back({0, us});
    conductor.push_back(score::TempoEvent(0, us));
  }
  const score::TimeMap map(take.division, tempos);
  std::vector<score::MidiEvent> notes;
  for (const TakeEvent& e : events)
    notes.push_back(score::ChannelEvent(LastTickOf(map, e.sample / blockSize, blockSize), e.message.status, e.message.data1,
                                        e.message.data2));
  take.tracks.push_back(conductor);
  take.tracks.push_back(notes);
  return score::WriteMidiFile(take);
}

bool SaveTake(const std::string& songDir, const std::string& bytes, std::string* path, std::string* error) {
  const std::string dir = songDir + "/takes";
  // A takes folder that already exists is fine; any other mkdir failure is reported with the
  // folder's path.
  if (mkdir(dir.c_str(), 0777) != 0 && errno != EEXIST) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  // Numbers are tried from 1 upward, and the first take-N.mid that stat cannot find is the one
  // written.
  for (int n = 1;; ++n) {
    *path = dir + "/take-" + std::to_string(n) + ".mid";
    struct stat st;
    if (stat(path->c_str(), &st) == 0) continue;
    return WriteFileAtomically(*path, nullptr, 0, bytes.data(), bytes.size(), error);
  }
}

}  // namespace exemusic::live
