/*
 * Turns a parsed MIDI file into the engine's event sequence, and lists such a sequence back as
 * text. ImportMidi merges all tracks into one tick-ordered list and builds a TimeMap from its
 * tempo events. It rounds each channel event to a block and pairs note-offs with note-ons. It then
 * checks block counters, per-period queue limits and the song length before handing everything to
 * SequenceBuilder and validating the result. Problems that still leave a playable song become
 * warnings; the rest end the import with a message in *error. DumpSequence validates a sequence
 * before it decodes the sequence's delta-coded track bytes.
 */
#include "score_import.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <deque>
#include <map>
#include <stdexcept>

#include "synth/validate.h"
#include "tools/score/time_map.h"
#include "tools/songkit/patch_builder.h"

namespace exemusic::score {

namespace {

using u128 = unsigned __int128;

// Equal to TimeMap::kSampleRate, so seconds derived here from its sample counts use the same rate.
constexpr std::uint32_t kDefaultTempo = 500000;  // microseconds per quarter note: 120 beats per minute
constexpr std::uint32_t kSampleRate = 44100;
// Samples per control period: the unit in which the voice manager's queue limit is checked below.
constexpr std::uint32_t kControlPeriod = 16;

// Seconds with millisecond precision for messages: 1.5 gives "1.500 s".
std::string Seconds(double s) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.3f s", s);
  return buf;
}

// An event placed on the merged time line. For a format 2 file, tick differs from event->tick by
// the lengths of the patterns before it. The pointer refers into the MidiFile's tracks, which must
// outlive the list.
struct Timed {
  std::uint64_t tick;
  const MidiEvent* event;
};

// Octave numbering puts note 60 at "C4" and 61 at "C#4" (60 % 12 = 0, 60 / 12 - 1 = 4); notes
// above 127 get an empty name.
std::string NoteName(int note) {
  static const char* names[12] = {"C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"};
  if (note > 127) return "";
  return std::string(names[note % 12]) + std::to_string(note / 12 - 1);
}

// Bars to quarter-note beats under the time signatures (meta event 0x58), 4/4 until the first.
double BarsToBeats(const std::vector<Timed>& events, std::uint16_t division, double bars) {
  double beatsPerBar = 4.0, from = 0.0;  // the signature in force, and the beat where it began
  for (const Timed& t : events) {
    const MidiEvent& e = *t.event;
    // Signatures with fewer than two data bytes or a numerator of 0 are skipped, and the one
    // before stays in force.
    if (e.status != 0xFF || e.metaType != 0x58 || e.data.size() < 2 || e.data[0] == 0) continue;
    const double at = static_cast<double>(t.tick) / division;
    const double barsBefore = (at - from) / beatsPerBar;
    // The target is reached before this signature change, so the signature in force counts the
    // remaining bars.
    if (bars <= barsBefore) break;
    bars -= barsBefore;
    from = at;
    // Numerator times 4, over 2 to the power of the denominator byte: 6/8 (bytes 6, 3) gives
    // ldexp(24, -3) = 3 quarter-note beats per bar.
    beatsPerBar = std::ldexp(4.0 * static_cast<std::uint8_t>(e.data[0]), -static_cast<std::uint8_t>(e.data[1]));
  }
  // A single 3/4 at tick 0 turns 2.5 bars into 0 + 2.5 * 3 = 7.5 beats.
  return from + bars * beatsPerBar;
}

}  // namespace

// Returns true with *result filled, or false with *error set; result->warnings may already hold
// entries when it fails.
bool ImportMidi(const MidiFile& file, const ImportOptions& options, ImportResult* result, std::string* error) {
  const std::uint32_t bs = options.blockSize;
  if (bs == 0 || bs > kMaxBlockSize) {
    *error = "the block size must be 1 to " + std::to_string(kMaxBlockSize) + " samples";
    return false;
  }
  // The reader's warnings come first, ahead of those added below.
  result->warnings = file.warnings;
  // The patterns of a format 2 file are independent: they play one after another, each
  // from the end of the one before.
  const bool patterns = file.format == 2 && file.tracks.size() > 1;
  std::vector<Timed> events;
  // Tick offset of the current pattern; it grows only for format 2 files with more than one track.
  std::uint64_t offset = 0;
  for (const auto& track : file.tracks) {
    for (const MidiEvent& e : track) events.push_back({e.tick + offset, &e});
    // A pattern's length is its last event's tick: patterns ending at 960 and 480 start the third
    // pattern at tick 1440.
    if (patterns && !track.empty()) offset += track.back().tick;
  }
  if (patterns)
    result->warnings.push_back("a format 2 file: its " + std::to_string(file.tracks.size()) +
                               " independent patterns are imported one after another");
  // Stable, so events at one tick keep file order, track by track. A note-off and a note-on at the
  // same tick therefore reach the pairing below in the order they were read.
  std::stable_sort(events.begin(), events.end(), [](const Timed& a, const Timed& b) { return a.tick < b.tick; });

  // Tempo: the one in force at the start goes into the sequence; later changes still
  // shape the event times.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> tempos;
  // Tempo meta events (0x51) taken in merged tick order, so the list is already sorted as TimeMap
  // requires.
  for (const Timed& t : events)
    if (t.event->status == 0xFF && t.event->metaType == 0x51) {
      const std::string& d = t.event->data;
      // Three big-endian bytes of microseconds per quarter note: 07 A1 20 gives 500000.
      std::uint32_t us = (std::uint8_t(d[0]) << 16) | (std::uint8_t(d[1]) << 8) | std::uint8_t(d[2]);
      // A zero tempo would make the bpm infinite, so it is refused with the event's byte offset.
      if (us == 0) {
        *error = "byte " + std::to_string(t.event->offset) + ": a tempo of 0 microseconds per quarter note";
        return false;
      }
      tempos.push_back({t.tick, us});
    }
  TimeMap time(file.division, tempos);
  std::uint32_t startTempo = kDefaultTempo;
  for (const auto& [tick, us] : tempos)
    if (tick == 0) startTempo = us;
  // 60000000 / 500000 gives the default 120 bpm.
  result->tempo = static_cast<float>(60000000.0 / startTempo);
  // Tempo changes after the start, in one line however many there are.
  std::vector<std::pair<std::uint64_t, std::uint32_t>> changes;
  std::uint32_t current = startTempo;
  for (const auto& [tick, us] : tempos) {
    // A repeat of the tempo in force is not a change, so the message counts only real changes.
    if (tick == 0 || us == current) continue;
    changes.push_back({tick, us});
    current = us;
  }
  if (!changes.empty()) {
    auto at = [&](std::uint64_t tick) {
      char buf[64];
      // For an SMPTE file Beats returns 0, so the beat part there reads 0.00.
      std::snprintf(buf, sizeof buf, "beat %.2f (%s)", time.Beats(tick), Seconds(time.Samples(tick) / double(kSampleRate)).c_str());
      return std::string(buf);
    };
    auto bpm = [](std::uint32_t us) { return 60000000.0 / us; };
    // The comparator orders by microseconds descending, which is bpm ascending, so the minimum is
    // the slowest tempo and the maximum the fastest.
    const auto [slowest, fastest] = std::minmax_element(changes.begin(), changes.end(),
                                                        [](const auto& a, const auto& b) { return a.second > b.second; });
    char buf[320];
    if (changes.size() == 1)
      std::snprintf(buf, sizeof buf, "tempo changes to %.3f bpm at %s", bpm(changes[0].second), at(changes[0].first).c_str());
    else
      std::snprintf(buf, sizeof buf, "%zu tempo changes from %s to %s, between %.3f and %.3f bpm", changes.size(),
                    at(changes.front().first).c_str(), at(changes.back().first).c_str(), bpm(slowest->second),
                    bpm(fastest->second));
    // Copied out because buf is reused for the second half of the line.
    const std::string line = buf;
    std::snprintf(buf, sizeof buf, "; event times follow them, the sequence keeps %.3f bpm for tempo-synced nodes",
                  double(result->tempo));
    result->warnings.push_back(line + buf);
  }

  // One channel event placed on a block. velocity holds the controller value for controller events
  // and 0 for note-offs.
  struct Note {
    std::uint64_t block;
    int channel, note, velocity;
  };
  std::vector<Note> ons, offs;
  std::map<std::pair<int, int>, std::vector<Note>> controls;  // (channel, controller) -> events
  // Indices into ons, oldest first, so a note-off ends the earliest still-sounding note of its
  // pitch.
  std::map<std::pair<int, int>, std::deque<std::size_t>> held;  // (channel, note) -> note-ons not yet ended
  int lengthened = 0, unmatchedOffs = 0;
  std::map<std::string, int> ignored;
  std::uint64_t lastTick = 0;
  for (const Timed& t : events) {
    const MidiEvent& e = *t.event;
    lastTick = std::max(lastTick, t.tick);
    // Meta and system exclusive events only move lastTick.
    if (e.status < 0x80 || e.status >= 0xF0) continue;
    int channel = e.status & 0x0F, kind = e.status & 0xF0;
    std::uint64_t block = time.Block(t.tick, bs);
    // A note-on with velocity 0 counts as a note-off, as the MIDI standard has it.
    if (kind == 0x90 && e.data2 > 0) {
      held[{channel, e.data1}].push_back(ons.size());
      ons.push_back({block, channel, e.data1, e.data2});
    } else if (kind == 0x80 || kind == 0x90) {
      auto& pending = held[{channel, e.data1}];
      if (pending.empty()) {
        // Counted for a warning, yet still added to offs below.
        ++unmatchedOffs;
      } else {
        // A note that would end in the block it starts would stay held: the engine
        // handles a block's note-offs before its note-ons.
        std::uint64_t onBlock = ons[pending.front()].block;
        pending.pop_front();
        // An on and an off both at block 10 end the note at block 11.
        if (block <= onBlock) {
          block = onBlock + 1;
          ++lengthened;
        }
      }
      offs.push_back({block, channel, e.data1, 0});
    } else if (kind == 0xB0) {
      controls[{channel, e.data1}].push_back({block, channel, e.data1, e.data2});
    } else {
      static const std::map<int, const char*> names = {
          {0xA0, "key pressure"}, {0xC0, "program change"}, {0xD0, "channel pressure"}, {0xE0, "pitch bend"}};
      // Only 0xA0, 0xC0, 0xD0 and 0xE0 reach this branch, so at() finds each of them.
      ++ignored[names.at(kind)];
    }
  }
  if (lengthened)
    result->warnings.push_back(std::to_string(lengthened) + " notes shorter than a block were lengthened to end one block later");
  if (unmatchedOffs) result->warnings.push_back(std::to_string(unmatchedOffs) + " note-offs end no sounding note");
  int unended = 0;
  // Note-ons still queued here never got a note-off.
  for (const auto& [key, pending] : held) unended += static_cast<int>(pending.size());
  if (unended) result->warnings.push_back(std::to_string(unended) + " notes have no note-off and sound to the end");
  bool triggers = false;  // the note-trigger controllers make notes too
  for (const auto& [key, list] : controls)
    for (const Note& n : list) triggers |= key.second >= 112 && n.velocity != 0;
  if (ons.empty() && !triggers) result->warnings.push_back("the file holds no notes: the sequence is silent");
  if (!ignored.empty()) {
    std::string line = "ignored";
    for (const auto& [what, count] : ignored)
      line += (line.size() > 7 ? ", " : " ") + std::to_string(count) + " " + what + (count == 1 ? "" : "s");
    result->warnings.push_back(line);
  }

  // The sequence counts blocks in 24 bits and samples in 32.
  auto tooLate = [&](const Note& n) {
    // With 128-sample blocks the 24-bit bound is met first, at block 16777216 (sample 2147483648).
    // Above 256 samples per block, the 32-bit sample bound decides.
    return n.block >= (1u << 24) || n.block * bs >= 0xFFFFFFFFull;
  };
  for (const auto* list : {&ons, &offs})
    for (const Note& n : *list)
      if (tooLate(n)) {
        *error = "an event of channel " + std::to_string(n.channel) + " at " + Seconds(double(n.block) * bs / kSampleRate) +
                 " lies beyond the sequence's block counter";
        return false;
      }
  for (const auto& [key, list] : controls)
    for (const Note& n : list)
      if (tooLate(n)) {
        *error = "a controller event of channel " + std::to_string(n.channel) + " at " +
                 Seconds(double(n.block) * bs / kSampleRate) + " lies beyond the sequence's block counter";
        return false;
      }

  // Each control period, a voice manager takes at most 32 note-ons and 32 note-offs; the
  // note-trigger controllers 112..127 make notes too.
  std::map<std::pair<int, std::uint64_t>, int> onsIn, offsIn;  // (channel, period)
  // The period holding the block's first sample, rounded up: with 100-sample blocks, block 1
  // starts at sample 100 and falls in period (100 + 15) / 16 = 7.
  auto period = [&](std::uint64_t block) { return (block * bs + kControlPeriod - 1) / kControlPeriod; };
  for (const Note& n : ons) ++onsIn[{n.channel, period(n.block)}];
  for (const Note& n : offs) ++offsIn[{n.channel, period(n.block)}];
  for (const auto& [key, list] : controls) {
    // A trigger controller sequence of 100, 90, 0 counts two ons and two offs: each value after a
    // nonzero one ends the note before it.
    if (key.second < 112) continue;
    int last = 0;
    for (const Note& n : list) {
      if (last != 0) ++offsIn[{n.channel, period(n.block)}];
      if (n.velocity != 0) ++onsIn[{n.channel, period(n.block)}];
      last = n.velocity;
    }
  }
  for (const auto* counts : {&onsIn, &offsIn})
    for (const auto& [key, count] : *counts)
      if (count > kQueueCapacity) {
        // The period index turned back into its first sample for the message.
        std::uint64_t sample = key.second * kControlPeriod;
        *error = "channel " + std::to_string(key.first) + " has " + std::to_string(count) + " note-" +
                 (counts == &onsIn ? "ons" : "offs") + " for the control period at sample " + std::to_string(sample) +
                 " (" + Seconds(double(sample) / kSampleRate) + "); a voice manager queues at most " +
                 std::to_string(kQueueCapacity) + " per 16 samples";
        return false;
      }

  // Default length: the last event's time plus kDefaultTail, 88200 samples or 2 s at 44100 Hz.
  std::uint64_t length = time.Samples(lastTick) + kDefaultTail;
  if (options.length) {
    length = *options.length;
  } else if (options.lengthBeats || options.lengthBars) {
    // The high bit marks SMPTE timing, where ticks carry no beat.
    if (file.division & 0x8000) {
      *error = "the score counts time in SMPTE frames, not beats, so its length cannot be given in beats or bars";
      return false;
    }
    double beats = options.lengthBeats ? *options.lengthBeats : BarsToBeats(events, file.division, *options.lengthBars);
    // At division 480, 1.5 beats give 720 ticks.
    const double ticks = std::round(beats * file.division);
    // The negated form refuses NaN as well. The bound 2^53 keeps the tick count exact in a double
    // and inside uint64_t.
    if (!(ticks >= 0 && ticks < 0x1p53)) {
      *error = "a length of " + std::to_string(beats) + " beats is out of range";
      return false;
    }
    // Samples follow the tempo map, so tempo changes before the end stretch or shrink the song.
    length = time.Samples(static_cast<std::uint64_t>(ticks));
  }
  // options.length already fits 32 bits; this check matters for the default and beat-based
  // lengths.
  if (length > 0xFFFFFFFFull) {
    *error = "the song is " + std::to_string(length) + " samples long, more than a 32-bit length can hold";
    return false;
  }
  int late = 0;
  for (const auto* list : {&ons, &offs})
    for (const Note& n : *list) late += n.block * bs >= length;
  if (late) result->warnings.push_back(std::to_string(late) + " note events come after the song's end at sample " +
                                       std::to_string(length) + " and are never played");

  // The cast keeps every bit, since length was checked against 32 bits above.
  SequenceBuilder builder(result->tempo, static_cast<std::uint32_t>(length), bs);
  for (const Note& n : ons) builder.NoteOn(n.channel, static_cast<std::uint32_t>(n.block), n.note, n.velocity);
  for (const Note& n : offs) builder.NoteOff(n.channel, static_cast<std::uint32_t>(n.block), n.note);
  for (const auto& [key, list] : controls)
    for (const Note& n : list) builder.Control(n.channel, key.second, static_cast<std::uint32_t>(n.block), n.velocity);
  // Only std::length_error is caught and reported as the per-track event limit; any other
  // exception reaches the caller.
  try {
    result->sequence = builder.Build();
  } catch (const std::length_error&) {
    *error = "a channel has more than 65535 events of one kind; a track cannot hold them";
    return false;
  }
  // The engine's own validator checks the builder's output before it is returned as a success.
  ValidationError v;
  if (!ValidateSequence(result->sequence.data(), result->sequence.size(), &v)) {
    *error = "the sequence is not valid: " + v.Text();
    return false;
  }
  return true;
}

bool DumpSequence(const std::vector<std::uint8_t>& s, std::string* text, std::string* error) {
  ValidationError v;
  // Validation comes first, and the reads below take their counts and offsets from bytes it
  // accepted.
  if (!ValidateSequence(s.data(), s.size(), &v)) {
    *error = v.Text();
    return false;
  }
  SequenceHeader h = ReadSequenceHeader(s.data());
  std::vector<std::uint8_t> d(s.begin() + kSequenceHeaderBytes, s.begin() + kSequenceHeaderBytes + h.byteCount);
  std::uint8_t running = 0;
  // Stored bytes are differences from the byte before, and a running sum restores them: 5, 3, 250
  // become 5, 8, 2 (mod 256).
  for (auto& b : d) b = running = static_cast<std::uint8_t>(running + b);
  // Samples per beat at the stored tempo: 22050 at 120 bpm.
  const double beatSamples = 60.0 * kSampleRate / h.tempo;
  char buf[256];
  std::string out;
  std::snprintf(buf, sizeof buf,
                "tempo %g bpm, %u samples (%.3f s, %.3f beats) in blocks of %u samples, %u track bytes\n", h.tempo,
                h.totalSamples, h.totalSamples / double(kSampleRate), h.totalSamples / beatSamples, h.blockSize,
                h.byteCount);
  out += buf;
  std::size_t pos = 0;
  // Tracks follow one another until the bytes run out, each led by a 4-byte little-endian head.
  for (int track = 0; pos < d.size(); ++track) {
    const TrackHead fields = ReadTrackHead(ReadLE32(&d[pos]));
    const std::uint32_t n = fields.count, kind = fields.kind;
    const int controller = fields.controller, channel = fields.channel;
    std::string what = kind == 1 ? "note-on" : kind == 3 ? "controller " + std::to_string(controller) : "note-off";
    std::snprintf(buf, sizeof buf, "track %d: channel %d %s, %u events\n", track, channel, what.c_str(), n);
    out += buf;
    const std::uint8_t* p = &d[pos + 4];
    for (std::uint32_t i = 0; i < n; ++i) {
      // Events are stored in planes of n bytes each: the low, middle and high bytes of the 24-bit
      // count in tick, which times blockSize gives the sample, then the values, then velocities
      // for note-ons.
      std::uint32_t tick = p[i] | (p[n + i] << 8) | (p[2 * n + i] << 16);
      std::uint32_t sample = tick * h.blockSize;
      int value = p[3 * n + i];
      std::string event;
      if (kind == 3) {
        event = "value " + std::to_string(value);
      } else {
        event = "note " + std::to_string(value) + " " + NoteName(value);
        // Only note-ons carry the fifth plane, the velocities.
        if (kind == 1) event += " velocity " + std::to_string(p[4 * n + i]);
      }
      std::snprintf(buf, sizeof buf, "  sample %10u  beat %10.3f  %10.3f s  %s\n", sample, sample / beatSamples,
                    sample / double(kSampleRate), event.c_str());
      out += buf;
    }
    // Skips the head and this track's planes to reach the next head.
    pos += 4 + fields.PlaneBytes();
  }
  *text = out;
  return true;
}

}  // namespace exemusic::score
