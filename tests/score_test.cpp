/*
 * Exercises the code that reads and writes Standard MIDI Files, imports them into the engine's
 * packed sequence, dumps that sequence as text, and runs it through the command-line tool. Many
 * tests build a MidiFile in memory, pass it through WriteMidiFile and ReadMidiFile, import it with
 * a total length and a block size, and decode the resulting bytes with Tracks. They then check
 * track order, event times in blocks, values and warning text. Other tests feed raw byte strings
 * to the reader to pin its error messages and byte offsets, and the last one runs the built tool
 * as a child process in a temporary directory.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <fstream>

#include "engine/song.h"
#include "process_util.h"
#include "test_util.h"
#include "tools/score/midi_file.h"
#include "tools/score/score_import.h"

namespace exemusic::score {
namespace {

// One decoded track of a sequence.
struct Track {
  int channel, kind, controller;
  std::vector<std::uint32_t> ticks;
  std::vector<int> values, velocities;
};

// Decodes the bytes after the sequence header into tracks. Each track is a 32-bit head holding
// channel (top 4 bits), kind (next 4), controller (next 8) and event count n (low 16), followed by
// planar arrays of n entries each. Note-on tracks (kind 1) carry 5 bytes per event and every other
// kind carries 4, which is how pos skips to the next head.
std::vector<Track> Tracks(const std::vector<std::uint8_t>& s) {
  SequenceHeader h = ReadSequenceHeader(s.data());
  std::vector<std::uint8_t> d(s.begin() + kSequenceHeaderBytes, s.begin() + kSequenceHeaderBytes + h.byteCount);
  std::uint8_t running = 0;
  // The stored bytes are deltas modulo 256, so a running sum restores them. For example, the
  // stored bytes 5, 3, 250 decode to 5, 8, 2.
  for (auto& b : d) b = running = static_cast<std::uint8_t>(running + b);
  std::vector<Track> out;
  for (std::size_t pos = 0; pos < d.size();) {
    std::uint32_t head;
    // memcpy reads the head in host byte order without any alignment requirement.
    std::memcpy(&head, &d[pos], 4);
    std::uint32_t n = head & 0xFFFF;
    Track t{int(head >> 28), int((head >> 24) & 0xF), int((head >> 16) & 0xFF), {}, {}, {}};
    const std::uint8_t* p = &d[pos + 4];
    for (std::uint32_t i = 0; i < n; ++i) {
      // A time is split into three byte planes (low, middle, high), so it holds 24 bits. The value
      // plane follows them, and the velocity plane comes last and exists only for note-on tracks.
      t.ticks.push_back(p[i] | (p[n + i] << 8) | (p[2 * n + i] << 16));
      t.values.push_back(p[3 * n + i]);
      if (t.kind == 1) t.velocities.push_back(p[4 * n + i]);
    }
    out.push_back(t);
    pos += 4 + (t.kind == 1 ? 5u : 4u) * n;
  }
  return out;
}

// 480 ticks per quarter note at 100 beats per minute: one beat is 26460 samples.
MidiFile Song(std::vector<MidiEvent> notes, std::vector<MidiEvent> tempo = {TempoEvent(0, 600000)}) {
  MidiFile f;
  f.format = 1;
  f.division = 480;
  f.tracks = {tempo, notes};
  return f;
}

// Writing the file and reading it back means every test that imports this way also covers the
// writer and the reader. Failures are non-fatal EXPECTs, so a failed import returns a default
// ImportResult.
ImportResult Import(const MidiFile& f, ImportOptions options = {}) {
  std::string bytes = WriteMidiFile(f), error;
  MidiFile read;
  EXPECT_TRUE(ReadMidiFile(bytes, &read, &error)) << error;
  ImportResult r;
  EXPECT_TRUE(ImportMidi(read, options, &r, &error)) << error;
  return r;
}

TEST(ScoreImport, TracksFollowTheEngineOrderWithTimesInBlocks) {
  // Channel 3 before channel 0 in the file; controllers 7 and 1; a note-on of velocity 0
  // that ends a note; note-trigger controller 112.
  MidiFile f = Song({
      ChannelEvent(0, 0x93, 50, 80),
      ChannelEvent(480, 0x93, 50, 0),          // a note-off written as a note-on
      ChannelEvent(240, 0xB0, 7, 100),
      ChannelEvent(0, 0xB0, 1, 10),
      ChannelEvent(960, 0xB0, 112, 64),
      ChannelEvent(0, 0x90, 60, 90),
      ChannelEvent(0, 0x90, 64, 91),
      ChannelEvent(960, 0x80, 60, 0),
      ChannelEvent(960, 0x80, 64, 0),
      ChannelEvent(0, 0xC0, 5),                // ignored
  });
  // The options are the total length in samples and the block size. 529200 samples are 20 beats at
  // 100 bpm.
  ImportResult r = Import(f, {529200, 128});
  EXPECT_FLOAT_EQ(r.tempo, 100.0f);
  SequenceHeader h = ReadSequenceHeader(r.sequence.data());
  EXPECT_EQ(h.totalSamples, 529200u);
  EXPECT_EQ(h.blockSize, 128u);
  std::vector<Track> t = Tracks(r.sequence);
  // Seven tracks are expected: a note-off track and a note-on track for each of the two channels
  // that play notes, plus one track for each of controllers 1, 7 and 112 on channel 0. The program
  // change produces no track.
  ASSERT_EQ(t.size(), 7u);
  struct Want {
    int channel, kind, controller;
  } want[] = {{0, 0, 0}, {0, 1, 0}, {0, 3, 1}, {0, 3, 7}, {0, 3, 112}, {3, 0, 0}, {3, 1, 0}};
  for (std::size_t i = 0; i < 7; ++i) {
    EXPECT_EQ(t[i].channel, want[i].channel) << "track " << i;
    EXPECT_EQ(t[i].kind, want[i].kind) << "track " << i;
    EXPECT_EQ(t[i].controller, want[i].controller) << "track " << i;
  }
  // Two beats are 52920 samples, 413.4 blocks: the nearest block is 413. Half a beat is
  // 13230 samples, 103.36 blocks.
  EXPECT_EQ(t[0].ticks, (std::vector<std::uint32_t>{413, 413}));
  EXPECT_EQ(t[1].values, (std::vector<int>{60, 64}));
  EXPECT_EQ(t[1].velocities, (std::vector<int>{90, 91}));
  // Controller 7 at tick 240 is half a beat, 13230 samples, which is block 103.36 and rounds to
  // 103.
  EXPECT_EQ(t[3].ticks, (std::vector<std::uint32_t>{103}));
  EXPECT_EQ(t[4].values, (std::vector<int>{64}));
  EXPECT_EQ(t[5].ticks, (std::vector<std::uint32_t>{207}));  // one beat: 26460 / 128 = 206.7
  bool ignoredProgram = false;
  for (const std::string& w : r.warnings) ignoredProgram |= w.find("program change") != std::string::npos;
  EXPECT_TRUE(ignoredProgram);
}

TEST(ScoreImport, TempoChangesShapeTimesAndAreReported) {
  // 120 bpm for one beat, then 60 bpm: beat 2 falls at 0.5 s + 1 s.
  MidiFile f = Song({ChannelEvent(960, 0x90, 60, 100), ChannelEvent(1440, 0x80, 60, 0)},
                    {TempoEvent(0, 500000), TempoEvent(480, 1000000)});
  // A block size of 1 makes the stored times plain sample counts.
  ImportResult r = Import(f, {{}, 1});
  // The reported tempo is the first one in the file, not the later one.
  EXPECT_FLOAT_EQ(r.tempo, 120.0f);
  std::vector<Track> t = Tracks(r.sequence);
  ASSERT_EQ(t.size(), 2u);
  // The note-on at tick 960 is beat 2: 0.5 s at 120 bpm plus 1 s at 60 bpm is 1.5 s, which is
  // 66150 samples.
  EXPECT_EQ(t[1].ticks[0], 66150u);
  // The note-off at tick 1440 is beat 3, at 2.5 s or 110250 samples.
  EXPECT_EQ(t[0].ticks[0], 110250u);
  // Without a length the song ends 2 s after the last event.
  EXPECT_EQ(ReadSequenceHeader(r.sequence.data()).totalSamples, 110250u + kDefaultTail);
  ASSERT_FALSE(r.warnings.empty());
  EXPECT_NE(r.warnings[0].find("tempo changes to 60"), std::string::npos) << r.warnings[0];
  EXPECT_NE(r.warnings[0].find("1.00"), std::string::npos) << r.warnings[0];  // at beat 1, 0.5 s
}

TEST(ScoreImport, ANoteShorterThanABlockStillEnds) {
  // Note-on and note-off one tick (55 samples) apart fall into one block; the engine would
  // handle the note-off first and hold the note forever, so the note-off moves one block on.
  MidiFile f = Song({ChannelEvent(0, 0x90, 60, 100), ChannelEvent(1, 0x80, 60, 0)});
  // One tick is 26460 / 480 = 55.125 samples, so ticks 0 and 1 both fall in block 0 of 128
  // samples.
  ImportResult r = Import(f, {44100, 128});
  std::vector<Track> t = Tracks(r.sequence);
  EXPECT_EQ(t[1].ticks[0], 0u);
  EXPECT_EQ(t[0].ticks[0], 1u);
}

TEST(ScoreImport, SmpteTimesIgnoreTheTempo) {
  MidiFile f;
  f.format = 0;
  // A negative high byte in the division selects SMPTE time. Here it is 25 frames per second of 40
  // ticks each, which is 1000 ticks per second.
  f.division = static_cast<std::uint16_t>((static_cast<std::uint8_t>(-25) << 8) | 40);  // 25 frames of 40 ticks
  f.tracks = {{TempoEvent(0, 1000000), ChannelEvent(1000, 0x90, 60, 100)}};
  // The tempo event at tick 0 sets one second per beat but plays no part in SMPTE times.
  ImportResult r = Import(f, {44100, 1});
  EXPECT_EQ(Tracks(r.sequence)[0].ticks[0], 44100u);  // 1000 ticks are one second
}

TEST(ScoreImport, QueueLimitPerControlPeriod) {
  auto chord = [](int notes, int channel) {
    std::vector<MidiEvent> e;
    // All of these events share tick 480, so every note of the chord lands in one control period
    // on one channel.
    for (int n = 0; n < notes; ++n) e.push_back(ChannelEvent(480, static_cast<std::uint8_t>(0x90 | channel), static_cast<std::uint8_t>(30 + n), 100));
    return e;
  };
  std::string bytes = WriteMidiFile(Song(chord(32, 2))), error;
  MidiFile f;
  ASSERT_TRUE(ReadMidiFile(bytes, &f, &error));
  ImportResult r;
  EXPECT_TRUE(ImportMidi(f, {}, &r, &error)) << error;
  ASSERT_TRUE(ReadMidiFile(WriteMidiFile(Song(chord(33, 2))), &f, &error));
  // With 32 note-ons the import passes and with 33 it fails, so the limit is 32 per channel per
  // control period.
  EXPECT_FALSE(ImportMidi(f, {}, &r, &error));
  EXPECT_NE(error.find("channel 2 has 33 note-ons"), std::string::npos) << error;
  // Beat 1 is block 207 of 128 samples, which is sample 26496 or 0.601 s.
  EXPECT_NE(error.find("sample 26496 (0.601 s)"), std::string::npos) << error;  // beat 1: block 207
  // Blocks of 8 samples: the blocks at samples 8 and 16 both reach the managers at the
  // control tick of sample 16, so their notes add up. A tick is 22050 / 32767 samples.
  MidiFile split = Song({}, {TempoEvent(0, 500000)});
  // At 120 bpm with 32767 ticks per quarter note, tick 12 is 8.07 samples (block 1, sample 8) and
  // tick 24 is 16.15 samples (block 2, sample 16). With 8-sample blocks both groups of 20 reach
  // the managers together, giving 40.
  split.division = 32767;
  for (int n = 0; n < 20; ++n) split.tracks[1].push_back(ChannelEvent(12, 0x90, static_cast<std::uint8_t>(n), 1));
  for (int n = 0; n < 20; ++n) split.tracks[1].push_back(ChannelEvent(24, 0x90, static_cast<std::uint8_t>(40 + n), 1));
  ASSERT_TRUE(ReadMidiFile(WriteMidiFile(split), &f, &error));
  EXPECT_FALSE(ImportMidi(f, {{}, 8}, &r, &error));
  EXPECT_NE(error.find("channel 0 has 40 note-ons for the control period at sample 16"), std::string::npos) << error;
}

TEST(ScoreImport, BrokenFilesAreReportedWithTheirByteOffset) {
  const std::string good = WriteMidiFile(Song({ChannelEvent(0, 0x90, 60, 100)}));
  // Dropping the last three bytes leaves the MTrk chunk announcing more bytes than remain.
  std::string noEnd = good.substr(0, good.size() - 3);
  struct Case {
    const char* what;
    std::string bytes;
    const char* message;
  } cases[] = {
      {"empty", "", "byte 0: not a Standard MIDI File"},
      {"short header", std::string("MThd\0\0\0\x04\0\0\0\x01", 12), "byte 4: the MThd chunk holds 4 bytes"},
      {"format 3", std::string("MThd\0\0\0\x06\0\x03\0\x01\x01\xE0", 14), "byte 8: unknown MIDI file format 3"},
      {"missing track", std::string("MThd\0\0\0\x06\0\x01\0\x02\x01\xE0", 14), "byte 10: the header announces 2 tracks"},
      {"chunk past the end", noEnd, "the chunk \"MTrk\" announces"},
      {"running status without status",
       std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0MTrk\0\0\0\x04\0\x3C\x40\0", 26),
       "byte 23: data byte 0x3C without a status byte"},
      {"status byte among data", std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0MTrk\0\0\0\x04\0\x90\x90\x40", 26),
       "byte 24: status byte 0x90 where a data byte was expected"},
      {"long delta", std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0MTrk\0\0\0\x06\xFF\xFF\xFF\xFF\x7F\0", 28),
       "byte 22: a variable-length number is longer than 4 bytes"},
      {"meta past the track", std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0MTrk\0\0\0\x05\0\xFF\x01\x09\x41", 27),
       "byte 23: a meta event announces 9 bytes"},
      {"system common status", std::string("MThd\0\0\0\x06\0\0\0\x01\x01\xE0MTrk\0\0\0\x03\0\xF3\x01", 25),
       "byte 23: status 0xF3 does not belong in a MIDI file"},
      // A chunk id's bytes are shown as text: a zero byte must not cut the message off.
      {"chunk id of odd bytes", good + std::string("ute\0\0\0\x01\0", 8),
       "the chunk \"ute\\x00\" announces 256 bytes but only 0 follow"},
      {"chunk id of control bytes", good + std::string("\x1B[2J\0\0\0\x09", 8), "the chunk \"\\x1B[2J\" announces 9"},
  };
  for (const Case& c : cases) {
    MidiFile f;
    std::string error;
    EXPECT_FALSE(ReadMidiFile(c.bytes, &f, &error)) << c.what;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.what << ": " << error;
    // Error text has to be printable ASCII, so control and zero bytes in chunk ids must be
    // escaped, as the two chunk id cases expect.
    for (const char ch : error) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.what << ": unprintable byte in " << error;
  }
}

// A file as raw bytes: a header and one MTrk chunk per body, bodies taken as they are.
std::string RawFile(int format, const std::vector<std::string>& bodies) {
  // The chunk length is fixed at 6, and the trailing zero is the high byte of the format.
  std::string out("MThd\0\0\0\x06\0", 9);
  // The track count is written as one low byte with a zero high byte, so fewer than 256 bodies
  // fit. The division bytes 0x01 0xE0 make 480 ticks per quarter note.
  out += {static_cast<char>(format), 0, static_cast<char>(bodies.size()), 0x01, static_cast<char>(0xE0)};
  for (const std::string& body : bodies) {
    const auto n = static_cast<std::uint32_t>(body.size());
    out += "MTrk";
    // Chunk lengths are big-endian, as Standard MIDI Files require.
    out += {static_cast<char>(n >> 24), static_cast<char>(n >> 16), static_cast<char>(n >> 8), static_cast<char>(n)};
    out += body;
  }
  return out;
}

// Counts the events in all note-on tracks, which is the number of notes that survived the import.
int NoteOns(const std::vector<std::uint8_t>& sequence) {
  int n = 0;
  for (const Track& t : Tracks(sequence)) n += t.kind == 1 ? static_cast<int>(t.ticks.size()) : 0;
  return n;
}

// Joins warnings with a newline after each one, so a search can span one warning and the whole
// text can be compared exactly.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += l + "\n";
  return out;
}

TEST(ScoreImport, OddButValidFilesLoseNoNotesWithoutAWord) {
  const std::string note = std::string("\0\x90\x3C\x40\x60\x80\x3C\0", 8);  // C4 for 96 ticks
  const std::string end("\0\xFF\x2F\0", 4);
  // A tempo meta event that the later comment takes as 120 bpm.
  const std::string tempo("\0\xFF\x51\x03\x07\xA1\x20", 7);
  struct Case {
    const char* what;
    std::string file;
    int notes;
    std::vector<const char*> warnings;  // each must appear in the warnings; none: no warnings at all
  } cases[] = {
      {"plain", RawFile(1, {tempo + end, note + end}), 1, {}},
      {"End of Track before more notes, in two tracks",
       RawFile(1, {tempo + end, note + end + note + note + end, note + end + note}), 5,
       {"End of Track comes before more events in 2 tracks (the first: track 2, byte 50); "
        "read on: 7 events, 3 of them notes"}},
      {"zero bytes after End of Track are padding", RawFile(1, {tempo + end, note + end + std::string(5, '\0')}), 1, {}},
      {"bytes after End of Track that are not events",
       RawFile(1, {tempo + end, note + end + note + std::string("\0\xF3\x01", 3)}), 2,
       {"End of Track comes before more events in 1 track (the first: track 2, byte 50); read on: 2 events, 1 of them notes",
        "skipped 3 bytes after End of Track that are not events (the first: track 2, byte 62: status 0xF3"}},
      {"format 2 with one pattern is format 0", RawFile(2, {tempo + note + end}), 1, {}},
      {"format 2 patterns play one after another", RawFile(2, {tempo + note + end, note + note + end}), 3,
       {"a format 2 file: its 2 independent patterns are imported one after another"}},
      {"no notes", RawFile(0, {tempo + std::string("\0\xB0\x07\x64", 4) + end}), 0,
       {"the file holds no notes: the sequence is silent"}},
      {"a note-trigger controller is a note", RawFile(0, {std::string("\0\xB0\x70\x40", 4) + end}), 0, {}},
  };
  for (const Case& c : cases) {
    MidiFile f;
    std::string error;
    ASSERT_TRUE(ReadMidiFile(c.file, &f, &error)) << c.what << ": " << error;
    ImportResult r;
    ASSERT_TRUE(ImportMidi(f, {}, &r, &error)) << c.what << ": " << error;
    EXPECT_EQ(NoteOns(r.sequence), c.notes) << c.what;
    MidiFile again;  // written back, every note stays
    ImportResult back;
    ASSERT_TRUE(ReadMidiFile(WriteMidiFile(f), &again, &error)) << c.what << ": " << error;
    ASSERT_TRUE(ImportMidi(again, {}, &back, &error)) << c.what << ": " << error;
    EXPECT_EQ(NoteOns(back.sequence), c.notes) << c.what << ", written back";
    // An empty warning list in a case requires the import to produce no warnings at all, not
    // merely no matching ones.
    EXPECT_EQ(r.warnings.size(), c.warnings.size()) << c.what << ":\n" << Joined(r.warnings);
    for (const char* w : c.warnings) EXPECT_NE(Joined(r.warnings).find(w), std::string::npos) << c.what << ":\n" << Joined(r.warnings);
  }
  // The second pattern starts where the first ends: 96 ticks at 120 bpm, 4410 samples.
  MidiFile f;
  std::string error;
  ASSERT_TRUE(ReadMidiFile(RawFile(2, {tempo + note + end, note + end}), &f, &error)) << error;
  ImportResult r;
  ASSERT_TRUE(ImportMidi(f, {{}, 1}, &r, &error)) << error;
  // The second pattern's note starts after the first pattern's 96 ticks: 0.2 beat at 120 bpm is
  // 0.1 s, or 4410 samples with blocks of 1.
  EXPECT_EQ(Tracks(r.sequence)[1].ticks, (std::vector<std::uint32_t>{0, 4410}));
}

TEST(ScoreImport, ABusyFileGetsOneSummaryLinePerKind) {
  // A symphony's worth of tempo changes and controller traffic, and notes that end nothing.
  // The last change comes after 0.06 s at 100 bpm and 1500 steps of 0.05 s and 1499 of 0.075 s.
  MidiFile f = Song({}, {TempoEvent(0, 600000)});
  for (int i = 1; i <= 3000; ++i) {
    // Tempo changes every 48 ticks (0.1 beat), alternating between 120 bpm on odd i and 80 bpm on
    // even i. The first change is at beat 0.1, 0.06 s at 100 bpm. The last adds 1500 steps of 0.05
    // s and 1499 of 0.075 s, reaching 187.485 s.
    f.tracks[0].push_back(TempoEvent(i * 48, i % 2 ? 500000 : 750000));
    f.tracks[1].push_back(ChannelEvent(i * 48, 0xE0, 0, static_cast<std::uint8_t>(i % 128)));
    f.tracks[1].push_back(ChannelEvent(i * 48, 0xC1, static_cast<std::uint8_t>(i % 128)));
    // Note-offs on channel 2, which never has a note-on, so each of them ends no sounding note.
    f.tracks[1].push_back(ChannelEvent(i * 48, 0x82, 60, 0));
  }
  // The only note-on has no note-off, which produces the "sound to the end" warning.
  f.tracks[1].push_back(ChannelEvent(0, 0x90, 60, 100));
  ImportResult r = Import(f);
  // Each kind of event gets one summary line whatever its count, in the order checked here.
  EXPECT_EQ(Joined(r.warnings),
            "3000 tempo changes from beat 0.10 (0.060 s) to beat 300.00 (187.485 s), between 80.000 and 120.000 bpm; "
            "event times follow them, the sequence keeps 100.000 bpm for tempo-synced nodes\n"
            "3000 note-offs end no sounding note\n"
            "1 notes have no note-off and sound to the end\n"
            "ignored 3000 pitch bends, 3000 program changes\n");
}


TEST(ScoreDump, ListsEventsInSamplesBeatsAndSeconds) {
  // A length of 52920 samples is two beats at 100 bpm, or 1.2 s.
  ImportResult r = Import(Song({ChannelEvent(480, 0x91, 69, 100), ChannelEvent(960, 0x81, 69, 0)}), {52920, 128});
  std::string text, error;
  ASSERT_TRUE(DumpSequence(r.sequence, &text, &error)) << error;
  EXPECT_NE(text.find("tempo 100 bpm, 52920 samples (1.200 s, 2.000 beats) in blocks of 128 samples"), std::string::npos) << text;
  EXPECT_NE(text.find("track 1: channel 1 note-on, 1 events"), std::string::npos) << text;
  // One beat is 206.7 blocks, rounded to block 207: sample 26496.
  EXPECT_NE(text.find("sample      26496  beat      1.001       0.601 s  note 69 A4 velocity 100"), std::string::npos) << text;
  std::vector<std::uint8_t> broken = r.sequence;
  // Removing a byte is enough for DumpSequence to reject the sequence.
  broken.pop_back();
  EXPECT_FALSE(DumpSequence(broken, &text, &error));
}

TEST(ScoreTool, ImportsDumpsAndRejects) {
  namespace fs = std::filesystem;
  fs::path dir = test::TempDir("exemusic-score-tool");
  std::string out, err;
  auto run = [&](const std::string& args) { return test::RunCommandSplit(std::string(EXEMUSIC_SCORE_TOOL) + " " + args, &out, &err); };
  auto path = [&](const char* name) { return (dir / name).string(); };
  std::string midi = WriteMidiFile(Song({ChannelEvent(0, 0x90, 60, 100), ChannelEvent(480, 0x80, 60, 0)}));
  std::ofstream(dir / "good.mid", std::ios::binary) << midi;
  // An exit code of 0 means success, and the length option sets the sequence's total samples,
  // which the dump below reports.
  ASSERT_EQ(run("import " + path("good.mid") + " -o " + path("seq.bin") + " --length 26460"), 0) << err;
  ASSERT_EQ(run("dump " + path("seq.bin")), 0) << err;
  EXPECT_NE(out.find("tempo 100 bpm, 26460 samples"), std::string::npos) << out;
  std::ofstream(dir / "cut.mid", std::ios::binary) << midi.substr(0, 30);
  // A file cut to 30 bytes is a read error: the tool exits with 2, names the file and byte, and
  // writes no output file.
  EXPECT_EQ(run("import " + path("cut.mid") + " -o " + path("cut.bin")), 2);
  EXPECT_NE(err.find("cut.mid: byte "), std::string::npos) << err;
  EXPECT_FALSE(fs::exists(dir / "cut.bin"));
  // The last four bytes announce a 9-byte chunk with nothing after it. The zero byte in the chunk
  // id has to appear escaped in the message.
  std::ofstream(dir / "odd-chunk.mid", std::ios::binary) << midi << std::string("ute\0\0\0\0\x09", 8);
  EXPECT_EQ(run("import " + path("odd-chunk.mid") + " -o " + path("odd.bin")), 2);
  EXPECT_NE(err.find("the chunk \"ute\\x00\" announces 9 bytes but only 0 follow\n"), std::string::npos) << err;
  fs::remove_all(dir);
}

}  // namespace
}  // namespace exemusic::score
