// A Standard MIDI File from outside, read and imported. A file that reads must write
// back to a file that reads to the same events; a file that imports must give a
// sequence the validator accepts and the listing can show.
#include <string>
#include <vector>

#include "fuzz_target.h"
#include "synth/validate.h"
#include "tools/score/midi_file.h"
#include "tools/score/score_import.h"

using namespace exemusic;

EXEMUSIC_FUZZ_TARGET(midi) {
  const std::string bytes(reinterpret_cast<const char*>(data), size);
  score::MidiFile file;
  std::string error;
  if (!score::ReadMidiFile(bytes, &file, &error)) {
    FUZZ_CHECK(error.starts_with("byte "));
    return;
  }
  score::MidiFile reread;
  FUZZ_CHECK(score::ReadMidiFile(score::WriteMidiFile(file), &reread, &error));
  FUZZ_CHECK(reread.format == file.format && reread.division == file.division &&
             reread.tracks.size() == file.tracks.size());
  // End of Track is the track's frame, not one of its events: a track read without one, or
  // with one before more events, is written back with a single one at its end.
  auto events = [](const std::vector<score::MidiEvent>& track) {
    std::vector<const score::MidiEvent*> out;
    for (const auto& e : track)
      if (!(e.status == 0xFF && e.metaType == 0x2F)) out.push_back(&e);
    return out;
  };
  for (std::size_t t = 0; t < file.tracks.size(); ++t) {
    const auto a = events(file.tracks[t]);
    const auto b = events(reread.tracks[t]);
    FUZZ_CHECK(a.size() == b.size());
    for (std::size_t i = 0; i < a.size(); ++i)
      FUZZ_CHECK(a[i]->tick == b[i]->tick && a[i]->status == b[i]->status && a[i]->data1 == b[i]->data1 &&
                 a[i]->data2 == b[i]->data2 && a[i]->metaType == b[i]->metaType && a[i]->data == b[i]->data);
  }

  for (std::uint32_t blockSize : {128u, 1u}) {
    score::ImportOptions options;
    options.blockSize = blockSize;
    score::ImportResult result;
    if (!score::ImportMidi(file, options, &result, &error)) {
      FUZZ_CHECK(!error.empty());
      continue;
    }
    ValidationError invalid;
    if (!ValidateSequence(result.sequence.data(), result.sequence.size(), &invalid)) {
      std::fprintf(stderr, "%s\n", invalid.Text().c_str());
      FUZZ_CHECK(false);
    }
    std::string listing;
    FUZZ_CHECK(score::DumpSequence(result.sequence, &listing, &error));
  }
}
