/*
 * Implements the shared fuzz helpers. It keeps the registry of targets, a little-endian reader
 * that never reads past its input, and the bounded render. The bounded render validates a song,
 * lowers the block size and length in its sequence header, renders it in two fresh engines, and
 * requires bit-identical output. `RenderMore` and `DefaultSequence` serve targets that keep
 * driving an engine after that render.
 */
#include "fuzz_util.h"

#include <algorithm>
#include <cstring>
#include <memory>

#include "engine/render.h"
#include "fuzz_target.h"
#include "platform/platform.h"
#include "synth/load_song.h"
#include "synth/validate.h"
#include "tools/songkit/patch_builder.h"

namespace exemusic::fuzz {

std::vector<Target>& Targets() {
  // A function-local static is built on first use, so registrations from static initializers in
  // other files never find it unconstructed.
  static std::vector<Target> targets;
  return targets;
}

std::uint32_t ByteReader::U32() {
  std::uint32_t v = 0;
  // Little-endian; bytes past the end stay zero. For example, a final 0x34, 0x12 reads as 0x1234.
  for (int i = 0; i < 4 && at_ < size_; ++i) v |= std::uint32_t{data_[at_++]} << (8 * i);
  return v;
}

std::vector<std::uint8_t> ByteReader::Bytes(std::size_t n) {
  // Clamping n keeps at_ from ever passing size_.
  n = std::min(n, size_ - at_);
  std::vector<std::uint8_t> out(data_ + at_, data_ + at_ + n);
  at_ += n;
  return out;
}

namespace {

void Put32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

// Fresh engines with nothing from outside the song: no speech, no sound bank.
std::unique_ptr<Engine> LoadedEngine(const SongData& song) {
  auto e = std::make_unique<Engine>(PlatformOptions(false, "none"));
  LoadSong(*e, song);
  return e;
}

std::vector<float> RenderAll(Engine& e) {
  // Two floats per frame.
  std::vector<float> out(RenderedFrames(ReadSequenceHeader(e.sequence.data())) * 2);
  RenderSong(e, out.data());
  // A finished render must have set the flag and left no release queued.
  FUZZ_CHECK(e.renderFinished.load() == 1);
  FUZZ_CHECK(e.QueuedReleases() == 0);
  return out;
}

}  // namespace

SongData SongOf(const std::vector<std::uint16_t>& image, const PatchHeader& header,
                const std::vector<std::uint8_t>& sequence) {
  SongData song;
  song.image = image.data();
  song.imageWords = image.size();
  song.header = header;
  song.sequence = sequence.data();
  song.sequenceBytes = sequence.size();
  return song;
}

std::vector<std::uint8_t> ShortenSequence(const std::vector<std::uint8_t>& sequence) {
  std::vector<std::uint8_t> s = sequence;
  SequenceHeader h = ReadSequenceHeader(s.data());
  // Offset 8 holds the block size and offset 4 the total sample count. For example, a block size
  // of 512 becomes 64, and 100000 samples become min(100000, 16 × 64) = 1024.
  const std::uint32_t blockSize = std::min(h.blockSize, kMaxBlockSize);
  Put32(&s[8], blockSize);
  // A length that is zero or negative as a signed value is left as it is.
  if (static_cast<std::int32_t>(h.totalSamples) > 0) Put32(&s[4], std::min(h.totalSamples, kMaxBlocks * blockSize));
  return s;
}

bool RenderBounded(const SongData& song, const AfterRender& after) {
  // A rejection always says why: the tools show nothing else.
  ValidationError error;
  if (!ValidateImage(song.image, song.imageWords, song.header, &error)) {
    FUZZ_CHECK(!error.message.empty());
    return false;
  }
  if (!ValidateSequence(song.sequence, song.sequenceBytes, &error)) {
    FUZZ_CHECK(!error.message.empty());
    return false;
  }
  const std::vector<std::uint8_t> shortened =
      ShortenSequence(std::vector<std::uint8_t>(song.sequence, song.sequence + song.sequenceBytes));
  // Shortening only lowers the block size and the length: the song still passes.
  FUZZ_CHECK(ValidateSequence(shortened.data(), shortened.size(), nullptr));
  SongData bounded = song;
  bounded.sequence = shortened.data();
  bounded.sequenceBytes = shortened.size();

  auto first = LoadedEngine(bounded);
  auto second = LoadedEngine(bounded);
  const std::vector<float> a = RenderAll(*first);
  const std::vector<float> b = RenderAll(*second);
  // Two engines side by side render the same bits: nothing leaks between them and
  // nothing depends on memory the song never wrote.
  FUZZ_CHECK(a.size() == b.size());
  FUZZ_CHECK(a.empty() || std::memcmp(a.data(), b.data(), a.size() * sizeof(float)) == 0);
  // Only the first engine is handed to `after`.
  if (after) InRenderMode([&] { after(*first); });
  return true;
}

void RenderMore(Engine& e, std::uint32_t samples) {
  InRenderMode([&] {
    for (std::uint32_t i = 0; i < samples; ++i) {
      // Like the render loop, each sample evaluates the root and then advances the clock; queued
      // releases are flushed once at the end.
      EvaluateRoot(e);
      ++e.sampleClock;
    }
    e.FlushReleases();
  });
}

const std::vector<std::uint8_t>& DefaultSequence() {
  static const std::vector<std::uint8_t> sequence = [] {
    SequenceBuilder s(120.0f, 1024, 64);
    for (int c = 0; c < 16; ++c) {
      for (int note : {60, 64, 67}) {  // a chord, released and struck again in one block
        s.NoteOn(c, 0, note, 100);
        s.NoteOff(c, 4, note);
        s.NoteOn(c, 4, note, 90);
        s.NoteOff(c, 9, note);
      }
      s.NoteOn(c, 2, 36 + c, 127);
      s.Control(c, 7, 1, 100);
      s.Control(c, 0, 3, 0);
      s.Control(c, 112, 5, 64);
      s.Control(c, 112, 7, 0);
    }
    return s.Build();
  }();
  return sequence;
}

}  // namespace exemusic::fuzz
