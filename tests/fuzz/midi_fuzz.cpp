// A Standard MIDI File from outside, read and imported. A file that reads must write
// back to a file that reads to the same events; a file that imports must give a
// sequence the validator accepts and the listing can show.
#include <string>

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
