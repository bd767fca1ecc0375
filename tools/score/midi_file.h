// Standard MIDI Files, formats 0, 1 and 2: a reader that checks every length and status
// byte and reports the byte offset of what it cannot read, and a small writer for tests
// and song scripts.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace exemusic::score {

struct MidiEvent {
  std::uint64_t tick = 0;   // absolute, in the file's ticks
  std::uint8_t status = 0;  // 0x80..0xEF channel messages; 0xFF meta; 0xF0 or 0xF7 system exclusive
  std::uint8_t data1 = 0, data2 = 0;
  std::uint8_t metaType = 0;
  std::string data;         // meta and system exclusive bytes
  std::size_t offset = 0;   // byte offset of the event in the file
};

struct MidiFile {
  int format = 1;
  std::uint16_t division = 480;  // ticks per quarter note, or SMPTE (high bit set)
  std::vector<std::vector<MidiEvent>> tracks;
  std::vector<std::string> warnings;  // what the reader read on past or skipped, summarised
};

// On failure *error is "byte N: what is wrong".
bool ReadMidiFile(const std::string& bytes, MidiFile* file, std::string* error);

// Writes every status byte (no running status) and ends each track with one End of Track.
std::string WriteMidiFile(const MidiFile& file);

// Convenience for writers: a channel message, a tempo in microseconds per quarter note.
MidiEvent ChannelEvent(std::uint64_t tick, std::uint8_t status, std::uint8_t data1, std::uint8_t data2 = 0);
MidiEvent TempoEvent(std::uint64_t tick, std::uint32_t microsecondsPerQuarter);

}  // namespace exemusic::score
