// exemusic-score: imports a Standard MIDI File as an event sequence, and lists a sequence.
#include <cstdio>
#include <string>
#include <vector>

#include "platform/song_files.h"
#include "platform/wav_file.h"
#include "tools/score/midi_file.h"
#include "tools/score/score_import.h"

using namespace exemusic;
using namespace exemusic::score;

namespace {

// The help text's "2 seconds" is kDefaultTail, 88200 samples at 44100 Hz.
const char* kUsage =
    "usage: exemusic-score import IN.mid -o OUT.bin [--length SAMPLES] [--block-size 128]\n"
    "       exemusic-score dump FILE.bin\n"
    "\n"
    "import reads a MIDI file of format 0, 1 or 2; event times are rounded to the nearest block.\n"
    "Without --length the song lasts until the file's last event plus 2 seconds.\n";

// Prints to stderr and returns the exit code: 2 for usage, input and import errors, and 1 when the
// output cannot be written.
int Fail(const std::string& message, int code = 2) {
  std::fprintf(stderr, "exemusic-score: %s\n", message.c_str());
  return code;
}

bool Number(const std::string& text, std::uint32_t* value) {
  // Digits only and at most 10 of them, so stoull cannot throw; values up to 9999999999 are then
  // bounded to 32 bits.
  if (text.empty() || text.size() > 10 || text.find_first_not_of("0123456789") != std::string::npos) return false;
  unsigned long long v = std::stoull(text);
  if (v > 0xFFFFFFFFull) return false;
  *value = static_cast<std::uint32_t>(v);
  return true;
}

int Import(int argc, char** argv) {
  std::string input, output;
  ImportOptions options;
  // Options start after the command in argv[1]. A flag given last without its value falls through
  // to the unexpected-argument error.
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    bool hasValue = i + 1 < argc;
    std::uint32_t v = 0;
    if (a == "-o" && hasValue) {
      output = argv[++i];
    } else if (a == "--length" && hasValue) {
      if (!Number(argv[++i], &v)) return Fail("--length needs a number of samples");
      options.length = v;
    } else if (a == "--block-size" && hasValue) {
      if (!Number(argv[++i], &v)) return Fail("--block-size needs a number of samples");
      // Not range-checked here: ImportMidi refuses 0 and sizes above kMaxBlockSize.
      options.blockSize = v;
    } else if (!a.empty() && a[0] != '-' && input.empty()) {
      input = a;
    } else {
      return Fail("unexpected argument '" + a + "'\n" + kUsage);
    }
  }
  if (input.empty() || output.empty()) return Fail(std::string("import needs IN.mid and -o OUT.bin\n") + kUsage);
  std::vector<std::uint8_t> bytes;
  std::string error;
  if (!ReadBinaryFile(input, &bytes, &error)) return Fail(error);
  MidiFile file;
  // The bytes are copied into a string, the form ReadMidiFile takes.
  if (!ReadMidiFile(std::string(bytes.begin(), bytes.end()), &file, &error)) return Fail(input + ": " + error);
  ImportResult result;
  if (!ImportMidi(file, options, &result, &error)) return Fail(input + ": " + error);
  // Warnings never stop the import; each is printed before the output is written.
  for (const std::string& w : result.warnings) std::fprintf(stderr, "exemusic-score: %s: warning: %s\n", input.c_str(), w.c_str());
  // A write failure exits with 1, unlike the input and import errors.
  if (!WriteFileAtomically(output, nullptr, 0, result.sequence.data(), result.sequence.size(), &error))
    return Fail(error, 1);
  return 0;
}

int Dump(int argc, char** argv) {
  // Exactly one path must follow "dump".
  if (argc != 3) return Fail(std::string("dump needs one sequence file\n") + kUsage);
  std::vector<std::uint8_t> sequence;
  std::string text, error;
  if (!ReadBinaryFile(argv[2], &sequence, &error)) return Fail(error);
  if (!DumpSequence(sequence, &text, &error)) return Fail(std::string(argv[2]) + ": " + error);
  std::fputs(text.c_str(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::string command = argc > 1 ? argv[1] : "";
  if (command == "import") return Import(argc, argv);
  if (command == "dump") return Dump(argc, argv);
  if (command == "-h" || command == "--help") {
    std::fputs(kUsage, stdout);
    return 0;
  }
  return Fail((command.empty() ? std::string("no command") : "unknown command '" + command + "'") + "\n" + kUsage);
}
