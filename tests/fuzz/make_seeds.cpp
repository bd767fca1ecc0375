// Writes the seed inputs of the image and sequence targets into a corpus folder:
//   exemusic-fuzz-seeds tests/fuzz/corpus
// The seeds are checked in; rerun this only to add new ones.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "engine/node.h"
#include "fuzz_util.h"
#include "nodes/arithmetic.h"
#include "nodes/buffer_fx.h"
#include "nodes/oscillators.h"
#include "synth/node_list.h"
#include "synth/validate.h"
#include "tools/songkit/patch_builder.h"
#include "voices/envelope.h"
#include "voices/readers.h"
#include "voices/voice_manager.h"

using namespace exemusic;

namespace {

bool Write(const std::string& path, const std::vector<std::uint8_t>& bytes) {
  std::ofstream f(path, std::ios::binary);
  f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  if (!f) std::fprintf(stderr, "exemusic-fuzz-seeds: cannot write %s\n", path.c_str());
  return static_cast<bool>(f);
}

void Put32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) out.push_back(static_cast<std::uint8_t>(v >> (8 * i)));
}

// Seeds are songs the validator accepts, so that fuzzing starts from inputs that render.
void MustPass(const BuiltPatch* p, const std::vector<std::uint8_t>* sequence) {
  ValidationError error;
  if (p && !ValidateImage(p->image.data(), p->image.size(), p->header, &error)) {
    std::fprintf(stderr, "exemusic-fuzz-seeds: a seed image is invalid: %s\n", error.Text().c_str());
    std::exit(1);
  }
  if (sequence && !sequence->empty() && !ValidateSequence(sequence->data(), sequence->size(), &error)) {
    std::fprintf(stderr, "exemusic-fuzz-seeds: a seed sequence is invalid: %s\n", error.Text().c_str());
    std::exit(1);
  }
}

// The image target's layout: header, image byte count, image, sequence.
std::vector<std::uint8_t> RawImageInput(const BuiltPatch& p, const std::vector<std::uint8_t>& sequence) {
  std::vector<std::uint8_t> out;
  Put32(out, p.header.constantsStart);
  Put32(out, p.header.stereoConstantsStart);
  Put32(out, p.header.constantsEnd);
  Put32(out, static_cast<std::uint32_t>(p.image.size() * 2));
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(p.image.data());
  out.insert(out.end(), bytes, bytes + p.image.size() * 2);
  out.insert(out.end(), sequence.begin(), sequence.end());
  return out;
}

std::vector<std::uint8_t> ImageInput(const BuiltPatch& p, const std::vector<std::uint8_t>& sequence) {
  MustPass(&p, &sequence);
  return RawImageInput(p, sequence);
}

// Two hundred BufferFx built at load: 1.1 GB of buffers, which the validator must refuse
// before the engine asks for them.
BuiltPatch BuffersPastTheBudget() {
  PatchBuilder b;
  Ref zero = b.Const(0.0f);
  Ref chain = zero;
  for (int k = 0; k < 200; ++k) chain = b.Add(kBufferFxType, {chain, zero, zero, zero, zero, zero}, {0});
  b.Root(kSumType, {b.Mix(), chain});
  return b.Build();
}

// A playing voice: saw through an envelope, alive while the envelope is.
Ref SimpleVoice(PatchBuilder& b) {
  Ref env = b.Voice(kEnvelopeType, {b.Const(0.3f), b.Const(0.4f), b.Const(0.6f), b.Const(0.45f), b.Const(0.25f)}, {0});
  Ref osc = b.Voice(kSuperOscillatorType, {b.Const(0.0f), b.Const(0.0f), b.Const(1.0f), b.Const(0.0f), b.Const(0.0f),
                                       b.Const(1.0f)}, {0x0800 | (1 << 3) | 2});
  return b.Voice(kVoiceOutType, {osc, env, b.Voice(kIsActiveType, {env})});
}

BuiltPatch Chords() {
  PatchBuilder b;
  b.Manager(0, SimpleVoice(b), b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), 0x7F00);
  b.Root(kMultiplyType, {b.Mix(), b.Const(0.5f)});
  return b.Build();
}

// One node of every type there is, load-time in the mix and per voice in a template,
// each with eight inputs and zero parameters.
BuiltPatch EveryType() {
  PatchBuilder b;
  std::vector<Ref> inputs;
  for (int i = 0; i < kMaxInputs; ++i) inputs.push_back(b.Const(0.0625f * static_cast<float>(i), -0.25f));
  std::vector<Ref> shared, voice;
  for (int t = 0; t < kTypeCount; ++t) {
    const NodeTypeInfo* info = TypeInfo(t);
    if (!info || t == kConstantType || t == kChannelOutType || t == kVoiceManagerType) continue;  // ChannelOut and VoiceManager have fixed places
    std::vector<std::uint16_t> params(static_cast<std::size_t>(info->paramWords), 0);
    // Eight inputs, or as many as the type reads (a GraphicEq reads eleven).
    const std::vector<Ref> own(inputs.begin(), inputs.begin() + std::max(8, info->minInputs));
    shared.push_back(b.Add(t, own, params));
    voice.push_back(b.Voice(t, own, params));
  }
  auto sumAll = [&](std::vector<Ref> refs, bool loadTime) {
    while (refs.size() > 1) {
      std::vector<Ref> next;
      for (std::size_t i = 0; i < refs.size(); i += 16)
        next.push_back(b.Add(kSumType, std::vector<Ref>(refs.begin() + i, refs.begin() + std::min(refs.size(), i + 16)), {},
                             loadTime));
      refs = next;
    }
    return refs[0];
  };
  Ref templ = sumAll(voice, false);
  Ref alive = b.Voice(kIsActiveType, {templ});
  b.Manager(0, b.Voice(kVoiceOutType, {templ, b.Const(1.0f), alive}), b.Const(0.0f), b.Const(0.0f), b.Const(0.125f),
            0x7F00);
  b.Root(kSumType, {b.Mix(), sumAll(shared, true)});
  return b.Build();
}

// The image's other regions and the graph's corner cases: a feedback loop, a template
// naming a shared node, a template that is a constant, an arpeggiating manager with a
// pattern, data blocks of odd and zero length, and a sample record.
BuiltPatch Regions() {
  PatchBuilder b;
  Ref loop = b.Add(kAddType, {b.Const(0.5f), b.Const(0.0f)});
  b.SetInput(loop, 1, loop);
  Ref shared = b.Add(kMultiplyType, {loop, b.Const(0.001f)});
  Ref voice = b.Voice(kAddType, {shared, b.Voice(kPitchParamType, {b.Const(1.0f)})});
  std::vector<std::uint16_t> pattern(33, 0);
  pattern[0] = 1;
  for (int i = 1; i <= 32; ++i) pattern[i] = static_cast<std::uint16_t>((100 << 8) | (i % 4 << 6) | (32 + i % 12));
  b.Pattern(pattern);
  b.Manager(0, voice, b.Const(0.0f), b.Const(0.0f), b.Const(0.125f), 0x7F00 | (1u << 16) | (2u << 20));
  b.Manager(1, b.Const(0.25f, 0.5f), b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), 0x7F00);
  b.Manager(2, SimpleVoice(b), b.Const(0.0f), b.Const(0.5f), b.Const(0.0f), 0x7F00 | (3u << 29));
  b.Root(kSumType, {b.Mix(), shared});
  b.DataBlock(shared, {'<', 's', '>', 'h', 'i', 0});
  b.DataBlock(loop, {'x'});
  b.DataBlock(loop, {});
  b.Sample(0, 8000, 1625, std::vector<std::uint8_t>(130, 0x5A));
  return b.Build();
}

std::vector<std::uint8_t> Score(std::uint32_t samples, std::uint32_t blockSize, bool emptyTracks) {
  SequenceBuilder s(100.0f, samples, blockSize);
  s.KeepEmptyTracks(emptyTracks);
  for (int c = 0; c < 3; ++c)
    for (int n = 0; n < 4; ++n) {
      s.NoteOn(c, static_cast<std::uint32_t>(2 * n), 60 + 4 * n, 90);
      s.NoteOff(c, static_cast<std::uint32_t>(2 * n + 5), 60 + 4 * n);
    }
  return s.Build();
}

// Sequences at the edges of what the validator accepts.
std::vector<std::pair<std::string, std::vector<std::uint8_t>>> Scores() {
  std::vector<std::pair<std::string, std::vector<std::uint8_t>>> out;
  out.push_back({"default", fuzz::DefaultSequence()});
  out.push_back({"empty-tracks", Score(4096, 128, true)});
  out.push_back({"zero-length", Score(0, 128, false)});
  out.push_back({"block-of-one", Score(64, 1, false)});
  {
    SequenceBuilder s(60.0f, 2048, 16);
    for (int i = 0; i < 40; ++i) s.NoteOn(4, 1, 20 + i, 100);  // more note-ons in one block than a queue holds
    for (int i = 0; i < 40; ++i) s.NoteOff(4, 2, 20 + i);
    s.NoteOn(5, 0, 200, 100);  // note numbers above 127
    s.NoteOff(5, 3, 255);
    out.push_back({"crowded", s.Build()});
  }
  {
    SequenceBuilder s(100.0f, 4096, 128);
    s.Control(3, 112, 0, 100);  // a note-trigger controller: on, retrigger, off
    s.Control(3, 112, 1, 100);
    s.Control(3, 112, 2, 0);
    s.Control(7, 1, 0, 64);
    s.Control(7, 0, 1, 0);
    s.Control(7, 0, 2, 128);
    s.Control(15, 127, 3, 255);
    s.NoteOn(9, 0xFFFFFF, 60, 1);  // the last tick a 24-bit tick can name
    out.push_back({"controllers", s.Build()});
  }
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: exemusic-fuzz-seeds CORPUS_DIR\n");
    return 2;
  }
  const std::string dir = argv[1];
  bool ok = true;
  const auto scores = Scores();
  ok &= Write(dir + "/image/regress-buffers-past-the-budget", RawImageInput(BuffersPastTheBudget(), fuzz::DefaultSequence()));
  ok &= Write(dir + "/image/seed-chords", ImageInput(Chords(), Score(26460, 128, true)));
  ok &= Write(dir + "/image/seed-every-type", ImageInput(EveryType(), fuzz::DefaultSequence()));
  ok &= Write(dir + "/image/seed-regions", ImageInput(Regions(), scores[4].second));
  ok &= Write(dir + "/image/seed-no-score", ImageInput(Regions(), {}));
  for (const auto& [name, bytes] : scores) MustPass(nullptr, &bytes);
  for (const auto& [name, bytes] : scores) ok &= Write(dir + "/sequence/seed-" + name, bytes);
  return ok ? 0 : 1;
}
