// The placeholder song: a short, quiet chord progression on one channel, written until
// the real song lands. Writes image.bin, sequence.bin and header.txt into the folder given.
#include <cstdio>
#include <fstream>
#include <string>

#include "tools/songkit/patch_builder.h"

using namespace exemusic;

namespace {
enum Type { kMultiply = 0, kVoiceOut = 4, kEnvelope = 5, kSuperOscillator = 7, kIsActive = 27, kPitch = 66 };

bool WriteFile(const std::string& path, const void* data, std::size_t bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(static_cast<const char*>(data), static_cast<std::streamsize>(bytes));
  return static_cast<bool>(f);
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: make-placeholder-song OUTPUT_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  PatchBuilder b;
  // Voice: a three-copy saw whose amplitude follows a soft envelope. Rising saw (waveform 1,
  // shape 1.0), two extra copies each 1/14 semitone lower, key-tracked, random start phases
  // so the copies beat instead of starting in step; 0.1 per copy leaves room for a chord.
  Ref env = b.Voice(kEnvelope, {b.Const(0.3f), b.Const(0.4f), b.Const(0.6f), b.Const(0.45f), b.Const(0.25f)}, {0});
  constexpr std::uint16_t kSaw = 1, kTwoExtraCopies = 2 << 8, kKeyTrack = 0x800, kRandomPhases = 0x1000;
  Ref osc = b.Voice(kSuperOscillator,
                    {b.Const(0.0f), b.Const(0.0f), b.Const(1.0f), b.Const(0.0f), b.Const(0.0f), b.Const(0.1f)},
                    {static_cast<std::uint16_t>(kSaw | kTwoExtraCopies | kKeyTrack | kRandomPhases)});
  Ref alive = b.Voice(kIsActive, {env});
  Ref voice = b.Voice(kVoiceOut, {osc, env, alive});
  b.Manager(0, voice, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), 0x7F00);
  b.Root(kMultiply, {b.Mix(), b.Const(0.5f)});
  BuiltPatch patch = b.Build();

  // Four bars of C, A minor, F, G at 100 beats per minute, then a final C.
  const std::uint32_t beat = 26460 / 128;  // ticks per beat, rounded down to blocks
  SequenceBuilder s(100.0f, 26460 * 20, 128);
  const int chords[5][3] = {{60, 64, 67}, {57, 60, 64}, {53, 57, 60}, {55, 59, 62}, {48, 60, 64}};
  for (int c = 0; c < 5; ++c) {
    std::uint32_t start = c * 4 * beat, end = start + (c == 4 ? 3 : 4) * beat - 2;
    for (int note : chords[c]) {
      s.NoteOn(0, start, note, 90);
      s.NoteOff(0, end, note);
    }
  }
  std::vector<std::uint8_t> sequence = s.Build();

  const std::string header = std::to_string(patch.header.constantsStart) + "," +
                             std::to_string(patch.header.stereoConstantsStart) + "," +
                             std::to_string(patch.header.constantsEnd) + "\n";
  if (!WriteFile(dir + "/image.bin", patch.image.data(), patch.image.size() * 2) ||
      !WriteFile(dir + "/sequence.bin", sequence.data(), sequence.size()) ||
      !WriteFile(dir + "/header.txt", header.data(), header.size())) {
    std::fprintf(stderr, "make-placeholder-song: cannot write into %s\n", dir.c_str());
    return 1;
  }
  return 0;
}
