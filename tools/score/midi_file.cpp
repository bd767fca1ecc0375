/*
 * Parses Standard MIDI File bytes into a MidiFile's tracks of events and writes a MidiFile back to
 * bytes. ReadMidiFile resets the file and runs a Reader, which checks the MThd header, walks the
 * chunks and decodes each MTrk into events with absolute ticks. It then adds warnings about events
 * found after an early End of Track. Reading stops at the first error, and the error names its
 * byte offset. WriteMidiFile sorts each track by tick, turns the ticks back into delta times and
 * ends each track with one End of Track; ChannelEvent and TempoEvent build events to write.
 */
#include "midi_file.h"

#include <algorithm>
#include <cstdio>

#include "platform/files.h"

namespace exemusic::score {

namespace {

// Two uppercase hex digits, so 9 gives "0x09".
std::string HexByte(std::uint8_t b) {
  char buf[8];
  std::snprintf(buf, sizeof buf, "0x%02X", b);
  return buf;
}

// Keeps a reference to the bytes, which must outlive the Reader, and writes the first error to
// *error_. late_ collects data across all tracks for the warnings that Run adds at the end.
class Reader {
 public:
  Reader(const std::string& bytes, std::string* error) : b_(bytes), error_(error) {}

  bool Run(MidiFile* file) {
    // Needs at least the 4-byte id and the 4-byte length.
    if (b_.size() < 8 || b_.compare(0, 4, "MThd") != 0) return Fail(0, "not a Standard MIDI File (it does not start with MThd)");
    std::uint32_t headerLength = U32(4);
    if (headerLength < 6) return Fail(4, "the MThd chunk holds " + std::to_string(headerLength) + " bytes; it needs 6");
    if (headerLength > b_.size() - 8) return Fail(4, "the MThd chunk runs past the end of the file");
    file->format = U16(8);
    std::uint32_t tracks = U16(10);
    // With the top bit clear, the division is ticks per quarter note; with it set, the high byte
    // is minus the SMPTE frames per second and the low byte is ticks per frame.
    file->division = static_cast<std::uint16_t>(U16(12));
    if (file->format > 2) return Fail(8, "unknown MIDI file format " + std::to_string(file->format));
    if (file->format == 0 && tracks != 1) return Fail(10, "a format 0 file holds one track, not " + std::to_string(tracks));
    if (file->division == 0) return Fail(12, "the time division is 0 ticks per quarter note");
    if ((file->division & 0x8000) && (file->division & 0xFF) == 0) return Fail(13, "the SMPTE division has 0 ticks per frame");
    if (file->division & 0x8000) {
      // For division 0xE728, the high byte 0xE7 read as int8 is -25, so fps is 25.
      int fps = -static_cast<std::int8_t>(file->division >> 8);
      if (fps != 24 && fps != 25 && fps != 29 && fps != 30) return Fail(12, "unknown SMPTE frame rate " + std::to_string(fps));
    }
    // A header longer than 6 bytes has its extra bytes skipped.
    std::size_t pos = 8 + headerLength;
    while (pos < b_.size()) {
      if (b_.size() - pos < 8) return Fail(pos, "a chunk header is cut off by the end of the file");
      std::uint32_t length = U32(pos + 4);
      const std::string id = b_.substr(pos, 4);
      // Written as a subtraction from the bytes left, so that a huge length cannot wrap around.
      if (length > b_.size() - pos - 8)
        return Fail(pos + 4, "the chunk \"" + PrintableBytes(id) + "\" announces " + std::to_string(length) + " bytes but only " +
                                 std::to_string(b_.size() - pos - 8) + " follow");
      if (id == "MTrk") {
        file->tracks.emplace_back();
        // Track numbers for messages start at 1, since they are taken after emplace_back.
        if (!Track(pos + 8, pos + 8 + length, file->tracks.size(), &file->tracks.back())) return false;
      }  // other chunk types are skipped, as the format asks
      pos += 8 + length;
    }
    // Only MTrk chunks are counted against the header's track count.
    if (file->tracks.size() != tracks)
      return Fail(10, "the header announces " + std::to_string(tracks) + " tracks but the file holds " +
                          std::to_string(file->tracks.size()));
    Warn(file);
    return true;
  }

 private:
  const std::string& b_;
  std::string* error_;

  bool Fail(std::size_t at, const std::string& message) {
    *error_ = "byte " + std::to_string(at) + ": " + message;
    return false;
  }
  std::uint8_t Byte(std::size_t p) const { return static_cast<std::uint8_t>(b_[p]); }
  // MIDI files store numbers big-endian.
  std::uint32_t U16(std::size_t p) const { return (Byte(p) << 8) | Byte(p + 1); }
  std::uint32_t U32(std::size_t p) const { return (U16(p) << 16) | U16(p + 2); }

  // Seven bits per byte, high bits first, with the top bit set on every byte but the last: 0x81
  // 0x00 gives 128. At most 4 bytes are read, so the largest value is 0x0FFFFFFF.
  bool Vlq(std::size_t* pos, std::size_t end, std::uint32_t* value) {
    *value = 0;
    for (int i = 0; i < 4; ++i) {
      if (*pos >= end) return Fail(*pos, "a variable-length number runs past the end of its track");
      std::uint8_t c = Byte((*pos)++);
      *value = (*value << 7) | (c & 0x7F);
      if (!(c & 0x80)) return true;
    }
    return Fail(*pos - 4, "a variable-length number is longer than 4 bytes");
  }

  // One event from *pos, its delta time added to *tick.
  bool Event(std::size_t* pos, std::size_t end, std::uint64_t* tick, std::uint8_t* running, MidiEvent* e) {
    std::uint32_t delta;
    if (!Vlq(pos, end, &delta)) return false;
    *tick += delta;
    e->tick = *tick;
    // The offset of the status byte, or of the first data byte under running status; error
    // messages and the End of Track position use it.
    e->offset = *pos;
    if (*pos >= end) return Fail(*pos, "the track ends after a delta time, before its event");
    std::uint8_t status = Byte(*pos);
    if (status >= 0x80) {
      ++*pos;
    } else if (*running) {
      // Under running status *pos is not advanced, so the byte is read below as the first data
      // byte.
      status = *running;  // running status: the data byte starts the event
    } else {
      return Fail(*pos, "data byte " + HexByte(status) + " without a status byte (running status has none to repeat)");
    }
    e->status = status;
    if (status == 0xFF || status == 0xF0 || status == 0xF7) {
      *running = 0;  // meta and system exclusive events cancel running status
      if (status == 0xFF) {
        if (*pos >= end) return Fail(e->offset, "a meta event is cut off");
        e->metaType = Byte((*pos)++);
      }
      std::uint32_t length;
      if (!Vlq(pos, end, &length)) return false;
      const char* what = status == 0xFF ? "a meta event" : "a system exclusive message";
      if (length > end - *pos)
        return Fail(e->offset, std::string(what) + " announces " + std::to_string(length) + " bytes, more than its track holds");
      e->data = b_.substr(*pos, length);
      *pos += length;
      // A tempo event holds 3 bytes, the big-endian layout that TempoEvent writes.
      if (status == 0xFF && e->metaType == 0x51 && length != 3)
        return Fail(e->offset, "a tempo event holds " + std::to_string(length) + " bytes, not 3");
      return true;
    }
    // Any other status byte from 0xF1 up is rejected.
    if (status >= 0xF0) return Fail(e->offset, "status " + HexByte(status) + " does not belong in a MIDI file");
    *running = status;
    // Program change (0xCn) and channel pressure (0xDn) take one data byte and leave data2 at 0;
    // every other channel message takes two.
    const int dataBytes = (status & 0xF0) == 0xC0 || (status & 0xF0) == 0xD0 ? 1 : 2;
    std::uint8_t data[2] = {0, 0};
    for (int k = 0; k < dataBytes; ++k) {
      if (*pos >= end) return Fail(e->offset, "a channel message is cut off by the end of its track");
      data[k] = Byte((*pos)++);
      if (data[k] & 0x80) return Fail(*pos - 1, "status byte " + HexByte(data[k]) + " where a data byte was expected");
    }
    e->data1 = data[0];
    e->data2 = data[1];
    return true;
  }

  // True for an empty range as well.
  bool ZeroBytes(std::size_t pos, std::size_t end) const {
    for (; pos < end; ++pos)
      if (Byte(pos) != 0) return false;
    return true;
  }

  // The chunk's end ends the track, with or without End of Track. Events after an early
  // End of Track are read on (files whose writers ended a track twice lose no notes);
  // bytes there that are not events are skipped. Both are tallied for one warning.
  bool Track(std::size_t pos, std::size_t end, std::size_t number, std::vector<MidiEvent>* events) {
    // Each track's delta times count from tick 0, and running status does not carry over between
    // tracks.
    std::uint64_t tick = 0;
    std::uint8_t running = 0;
    std::size_t endOfTrack = 0, before = 0;
    bool early = false;
    while (pos < end) {
      // Once End of Track has come early, a rest of the chunk that is all zero bytes counts as
      // padding and is not read as events.
      if (early && ZeroBytes(pos, end)) break;  // padding
      MidiEvent e;
      const std::size_t start = pos;
      // Before an early End of Track, a bad event fails the whole file. After one, the rest of the
      // chunk counts as skipped, and the error is moved into firstSkip and cleared, so the track
      // still succeeds.
      if (!Event(&pos, end, &tick, &running, &e)) {
        if (!early) return false;
        if (late_.skippedBytes == 0) late_.firstSkip = "track " + std::to_string(number) + ", " + *error_;
        late_.skippedBytes += end - start;
        error_->clear();
        break;
      }
      const bool isEnd = e.status == 0xFF && e.metaType == 0x2F;
      events->push_back(std::move(e));
      // End of Track at the exact end of the chunk is normal; only the first one followed by more
      // bytes marks the track as early.
      if (isEnd && !early && pos < end) {
        early = true;
        endOfTrack = events->back().offset;
        // before is the index just past the early End of Track, so the events counted as late
        // start there.
        before = events->size();
      }
    }
    // A track followed only by padding adds nothing to the tally.
    if (early && events->size() > before) {
      if (late_.tracks++ == 0) late_.first = "track " + std::to_string(number) + ", byte " + std::to_string(endOfTrack);
      for (std::size_t i = before; i < events->size(); ++i) {
        const MidiEvent& e = (*events)[i];
        ++late_.events;
        // A note-on with velocity 0 is not counted as a note.
        late_.notes += (e.status & 0xF0) == 0x90 && e.data2 > 0;
      }
    }
    return true;
  }

  struct LateEvents {
    std::size_t tracks = 0, events = 0, notes = 0, skippedBytes = 0;
    std::string first, firstSkip;
  } late_;

  // One warning for late events and one for skipped bytes, each naming the first place it
  // happened.
  void Warn(MidiFile* file) const {
    if (late_.tracks)
      file->warnings.push_back("End of Track comes before more events in " + std::to_string(late_.tracks) +
                               (late_.tracks == 1 ? " track" : " tracks") + " (the first: " + late_.first +
                               "); read on: " + std::to_string(late_.events) + " events, " +
                               std::to_string(late_.notes) + " of them notes");
    if (late_.skippedBytes)
      file->warnings.push_back("skipped " + std::to_string(late_.skippedBytes) +
                               " bytes after End of Track that are not events (the first: " + late_.firstSkip + ")");
  }
};

// Collects the 7-bit groups from the lowest up, with the continuation bit set on all but the
// lowest, and emits them in reverse: 200 gives 0x81 0x48. Ten bytes are enough for a 64-bit value.
void PutVlq(std::string& out, std::uint64_t v) {
  std::uint8_t buf[10];
  int n = 0;
  buf[n++] = static_cast<std::uint8_t>(v & 0x7F);
  while (v >>= 7) buf[n++] = static_cast<std::uint8_t>(0x80 | (v & 0x7F));
  while (n) out.push_back(static_cast<char>(buf[--n]));
}

// Big-endian, most significant byte first.
void Put32(std::string& out, std::uint32_t v) {
  for (int s = 24; s >= 0; s -= 8) out.push_back(static_cast<char>((v >> s) & 0xFF));
}

}  // namespace

bool ReadMidiFile(const std::string& bytes, MidiFile* file, std::string* error) {
  *file = MidiFile{};
  return Reader(bytes, error).Run(file);
}

std::string WriteMidiFile(const MidiFile& file) {
  std::string out = "MThd";
  Put32(out, 6);
  // The format is written as a zero high byte followed by its low byte.
  out.push_back(0);
  out.push_back(static_cast<char>(file.format));
  out.push_back(static_cast<char>(file.tracks.size() >> 8));
  out.push_back(static_cast<char>(file.tracks.size() & 0xFF));
  out.push_back(static_cast<char>(file.division >> 8));
  out.push_back(static_cast<char>(file.division & 0xFF));
  for (const auto& track : file.tracks) {
    std::vector<MidiEvent> events = track;
    // A stable sort keeps events with the same tick in their original order, and the deltas below
    // are then never negative.
    std::stable_sort(events.begin(), events.end(), [](const MidiEvent& a, const MidiEvent& b) { return a.tick < b.tick; });
    std::string body;
    std::uint64_t last = 0;
    bool ended = false;
    for (const MidiEvent& e : events) {
      // One End of Track, at the end: one that came early in a file read is left out.
      if (e.status == 0xFF && e.metaType == 0x2F && &e != &events.back()) continue;
      PutVlq(body, e.tick - last);
      last = e.tick;
      // Every channel event writes its own status byte, so the output uses no running status.
      body.push_back(static_cast<char>(e.status));
      if (e.status == 0xFF) {
        body.push_back(static_cast<char>(e.metaType));
        PutVlq(body, e.data.size());
        body += e.data;
        ended = e.metaType == 0x2F;
        if (ended) break;
      } else if (e.status == 0xF0 || e.status == 0xF7) {
        PutVlq(body, e.data.size());
        body += e.data;
      } else {
        body.push_back(static_cast<char>(e.data1));
        if ((e.status & 0xF0) != 0xC0 && (e.status & 0xF0) != 0xD0) body.push_back(static_cast<char>(e.data2));
      }
    }
    // A delta of 0 followed by the End of Track meta event with length 0.
    if (!ended) body += std::string("\x00\xFF\x2F\x00", 4);
    out += "MTrk";
    Put32(out, static_cast<std::uint32_t>(body.size()));
    out += body;
  }
  return out;
}

MidiEvent ChannelEvent(std::uint64_t tick, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  MidiEvent e;
  e.tick = tick;
  e.status = status;
  e.data1 = data1;
  e.data2 = data2;
  return e;
}

// Tempo in microseconds per quarter note, stored as three big-endian bytes: 500000 is written as
// 07 A1 20.
MidiEvent TempoEvent(std::uint64_t tick, std::uint32_t us) {
  MidiEvent e;
  e.tick = tick;
  e.status = 0xFF;
  e.metaType = 0x51;
  e.data = {static_cast<char>(us >> 16), static_cast<char>((us >> 8) & 0xFF), static_cast<char>(us & 0xFF)};
  return e;
}

}  // namespace exemusic::score
