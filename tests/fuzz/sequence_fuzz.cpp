// A score from outside, played on a fixed patch whose channels hold every kind of voice
// manager (plain, legato, arpeggiating, split ranges, one that accepts notes above 127)
// and read their controllers. Input: the sequence bytes as the engine takes them. After
// the bounded render every event still pending is delivered at once and the managers
// get one more control period; by then every track must be finished.
#include <cstring>

#include "engine/format.h"
#include "engine/sequence.h"
#include "fuzz_target.h"
#include "fuzz_util.h"
#include "nodes/arithmetic.h"
#include "nodes/buffer_fx.h"
#include "nodes/oscillators.h"
#include "synth/validate.h"
#include "tools/songkit/patch_builder.h"
#include "voices/envelope.h"
#include "voices/readers.h"

using namespace exemusic;

namespace {

BuiltPatch ManagersOnEveryChannel() {
  PatchBuilder b;
  Ref zero = b.Const(0.0f);
  Ref env = b.Voice(kEnvelopeType, {b.Const(0.01f), b.Const(0.05f), b.Const(0.5f), b.Const(0.6f), b.Const(0.05f)}, {0});
  Ref osc = b.Voice(kSuperOscillatorType, {zero, zero, b.Const(1.0f), zero, zero, b.Const(1.0f)}, {0x0800 | (1 << 3) | 2});
  Ref level = b.Voice(kMultiplyType, {osc, b.Voice(kVelocityParamType, {b.Const(1.0f)})});
  Ref gated = b.Voice(kMultiplyType, {level, b.Voice(kGateParamType, {b.Const(1.0f)})});
  Ref voice = b.Voice(kVoiceOutType, {gated, env, b.Voice(kIsActiveType, {env})});

  std::vector<std::uint16_t> pattern(33, 0);
  for (int i = 1; i <= 32; ++i) pattern[i] = static_cast<std::uint16_t>(i % 2 ? (127 << 8) | (3 << 6) | 32 : (3 << 6) | 32);
  b.Pattern(pattern);

  const Ref glide = b.Const(0.25f), step = b.Const(0.125f), transpose = b.Const(0.0f, 0.0078125f);
  for (int c = 0; c < 16; ++c) {
    const std::uint32_t polyphony = static_cast<std::uint32_t>(c % 4) << 29;
    switch (c) {
      case 3:  // arpeggiator: up over two octaves, pattern 0, restarting at every note-on
        b.Manager(c, voice, transpose, zero, step, 0x7F00 | (1u << 16) | (2u << 20) | (1u << 31));
        break;
      case 5:  // a second manager takes the notes above 127
        b.Manager(c, voice, zero, zero, zero, 0x7F00 | polyphony);
        b.Manager(c, voice, zero, zero, zero, 0xFF80);
        break;
      case 7:  // split keyboard
        b.Manager(c, voice, zero, zero, zero, 0x3F00 | polyphony);
        b.Manager(c, voice, transpose, zero, zero, 0x7F40 | polyphony);
        break;
      default:  // odd channels glide (legato)
        b.Manager(c, voice, zero, c % 2 ? glide : zero, zero, 0x7F00 | polyphony);
    }
    const auto controller = [c](int k) { return std::vector<std::uint16_t>{static_cast<std::uint16_t>(c * 128 + k)}; };
    Ref volume = b.Add(kMultiplyType, {b.Add(kControllerType, {b.Const(1.0f)}, controller(7)),
                                   b.Add(kControllerType, {b.Const(1.0f)}, controller(112 + c))});
    b.Channel(c, b.Add(kMultiplyType, {b.ChannelList(c), b.Add(kControllerType, {b.Const(1.0f)}, controller(0))}), volume);
  }
  return b.Build();
}

}  // namespace

EXEMUSIC_FUZZ_TARGET(sequence) {
  static const BuiltPatch patch = [] {
    BuiltPatch p = ManagersOnEveryChannel();
    FUZZ_CHECK(ValidateImage(p.image.data(), p.image.size(), p.header, nullptr));
    return p;
  }();
  const std::vector<std::uint8_t> sequence(data, data + size);
  fuzz::RenderBounded(fuzz::SongOf(patch.image, patch.header, sequence), [](Engine& e) {
    DispatchBlock(e, 0xFFFFFFFEu);  // every event time lies below this
    fuzz::RenderMore(e, 16);
    std::size_t pos = kSequenceHeaderBytes;
    for (std::uint32_t track = 0;; ++track) {
      const std::uint32_t head = ReadLE32(&e.sequence[pos]);
      if (head == kEndOfTracks) break;
      const std::uint32_t n = head & 0xFFFFu;
      FUZZ_CHECK(e.seq.trackNextEvent[track] == n);
      pos += 4 + (((head >> 24) & 0xFu) == 1 ? 5u : 4u) * n;
    }
    FUZZ_CHECK(e.seq.cursor == pos + 4);
  });
}
