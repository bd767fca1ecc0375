#include <gtest/gtest.h>

#include <cmath>
#include <algorithm>
#include <tuple>

#include "engine/kernels.h"
#include "engine/render.h"
#include "nodes/arithmetic.h"
#include "synth/validate.h"
#include "test_util.h"
#include "voices/envelope.h"
#include "voices/readers.h"
#include "voices/voice_manager.h"

namespace exemusic {
namespace {

using test::Lane;
using test::Stepper;


struct EnvSpec {
  float attack = 0, decay = 0, sustain = 1, release = 0, gain = 1;
  std::uint16_t mode = 0;
};

struct ManagerSpec {
  std::uint32_t lowest = 0, highest = 127, mode = 0, octaves = 0, pattern = 0, polyCode = 0;
  bool restart = false;
  std::uint32_t Value() const {
    return lowest | highest << 8 | mode << 16 | octaves << 20 | pattern << 24 | polyCode << 29 |
           (restart ? 1u << 31 : 0u);
  }
};

Ref MakeEnvelope(PatchBuilder& b, const EnvSpec& env) {
  return b.Voice(kEnvelopeType, {b.Const(env.attack), b.Const(env.decay), b.Const(env.sustain), b.Const(env.release),
                             b.Const(env.gain)},
                 {env.mode});
}

// A voice that sounds (pitch, velocity) through its envelope and lives while the envelope does.
Ref ProbeVoice(PatchBuilder& b, const EnvSpec& env) {
  Ref envelope = MakeEnvelope(b, env);
  Ref signal = b.Voice(kAddType, {b.Voice(kPitchParamType, {b.Const(1, 0)}), b.Voice(kVelocityParamType, {b.Const(0, 1)})});
  return b.Voice(kVoiceOutType, {signal, envelope, b.Voice(kIsActiveType, {envelope})});
}

// A voice that sounds its envelope alone, in both lanes.
Ref EnvelopeVoice(PatchBuilder& b, const EnvSpec& env) {
  Ref envelope = MakeEnvelope(b, env);
  return b.Voice(kVoiceOutType, {b.Const(1.0f), envelope, b.Voice(kIsActiveType, {envelope})});
}

struct Rig {
  ManagerSpec manager;
  EnvSpec env;
  float glide = 0;
  float arpStep = 0;
  std::vector<std::vector<std::uint16_t>> patterns;
  bool envelopeOnly = false;
};

struct Built {
  BuiltPatch patch;
  std::uint32_t managerWord;
};

Built OneManager(const Rig& s) {
  PatchBuilder b;
  Ref voice = s.envelopeOnly ? EnvelopeVoice(b, s.env) : ProbeVoice(b, s.env);
  Ref m = b.Manager(0, voice, b.Const(0.0f), b.Const(s.glide), b.Const(s.arpStep), s.manager.Value());
  for (auto& p : s.patterns) b.Pattern(p);
  Built out{b.Build(), 0};
  out.managerWord = out.patch.nodeWords[m.id];
  return out;
}

// Note events of channel 0; a velocity of 0 is a note-off.
struct Note {
  std::uint32_t tick;
  int note;
  int velocity;
};

std::vector<std::uint8_t> Score(const std::vector<Note>& notes, std::uint32_t samples, float tempo = 100.0f) {
  SequenceBuilder s(tempo, samples, 128);
  for (const Note& n : notes) {
    if (n.velocity) s.NoteOn(0, n.tick, n.note, n.velocity);
    else s.NoteOff(0, n.tick, n.note);
  }
  return s.Build();
}

// A pattern: loop step, then the 32 steps repeating `steps`.
std::vector<std::uint16_t> Pattern(std::uint16_t loop, const std::vector<std::uint16_t>& steps) {
  std::vector<std::uint16_t> p{loop};
  for (int i = 0; i < 32; ++i) p.push_back(steps[i % steps.size()]);
  return p;
}
// Step word: velocity, length code (0..3: a third, a half, two thirds, whole step), offset.
constexpr std::uint16_t Step(int velocity, int lengthCode, int offset) {
  return static_cast<std::uint16_t>(velocity << 8 | lengthCode << 6 | (offset + 32));
}
const std::uint16_t kWholeNote = Step(127, 3, 0);

struct Inspect {
  Stepper& st;
  std::uint32_t managerWord;
  Node& manager() { return st.NodeAt(managerWord); }
  VoiceBank& bank() { return BankOf(manager()); }
  VoiceManagerState& state() { return StateOf<VoiceManagerState>(manager()); }
  // Notes of the voices in use, held ones as the note, released ones as -1.
  std::vector<int> Notes() {
    std::vector<int> out;
    for (int i = 0; i < bank().voiceCount; ++i) out.push_back(bank().voices[bank().voiceList[i]].note);
    std::sort(out.begin(), out.end());
    return out;
  }
  const Voice* VoiceWithNote(int note) {
    for (int i = 0; i < bank().voiceCount; ++i)
      if (bank().voices[bank().voiceList[i]].note == note) return &bank().voices[bank().voiceList[i]];
    return nullptr;
  }
};

// ---- golden renders: the audible behaviour of whole scenarios ----

struct Scenario {
  const char* name;
  Rig setup;
  std::vector<Note> notes;
  std::uint32_t samples;
  float tempo = 100.0f;
};

TEST(Voices, GoldenScenarios) {
  const EnvSpec pluck{0, 0.05f, 0.5f, 0.05f, 1, 0};
  const EnvSpec organ{0, 0, 1, 0.02f, 1, 0};
  const EnvSpec pad{0.05f, 0, 1, 0.1f, 1, 0};
  const EnvSpec shape{0.1f, 0.1f, 0.4f, 0.1f, 1, 0};
  const std::uint16_t half = Step(100, 1, 0), rest = Step(0, 0, 5), accent = Step(127, 3, 12);
  const Scenario scenarios[] = {
      {"voices_chord", {{}, pluck}, {{0, 60, 100}, {0, 64, 90}, {0, 67, 80}, {0, 72, 70}, {6, 60, 0}, {6, 64, 0},
                                     {6, 67, 0}, {6, 72, 0}}, 1536},
      {"voices_off_then_on", {{}, pad}, {{0, 60, 100}, {3, 60, 0}, {3, 60, 50}, {8, 60, 0}}, 2048},
      {"voices_steal8", {{.polyCode = 3}, {0, 0, 1, 0.2f, 1, 0}},
       {{0, 60, 100}, {1, 61, 100}, {2, 62, 100}, {3, 63, 100}, {4, 64, 100}, {5, 65, 100}, {6, 66, 100},
        {7, 67, 100}, {8, 61, 0}, {9, 70, 100}, {10, 71, 100}},
       1536},
      {"voices_legato", {{}, organ, 0.01f}, {{0, 60, 100}, {4, 67, 90}, {14, 67, 0}, {24, 60, 0}}, 3584},
      {"voices_glide_one", {{}, organ, 1.0f}, {{0, 60, 100}, {2, 72, 90}, {4, 72, 0}, {6, 60, 0}}, 1024},
      {"arp_up_octaves", {{.mode = 1, .octaves = 2}, organ, 0, 0, {Pattern(0, {kWholeNote})}},
       {{0, 60, 100}, {0, 64, 100}, {0, 67, 100}, {20, 60, 0}, {20, 64, 0}, {20, 67, 0}}, 3072, 1000.0f},
      {"arp_down_octaves", {{.mode = 2, .octaves = 2}, organ, 0, 0, {Pattern(0, {kWholeNote})}},
       {{0, 60, 100}, {0, 64, 100}, {0, 67, 100}, {20, 60, 0}, {20, 64, 0}, {20, 67, 0}}, 3072, 1000.0f},
      {"arp_chord", {{.mode = 3}, organ, 0, 0, {Pattern(1, {half, accent, 0, rest})}},
       {{0, 60, 100}, {0, 64, 100}, {0, 67, 100}, {16, 60, 0}, {16, 64, 0}, {16, 67, 0}}, 2560, 1000.0f},
      {"arp_restart", {{.mode = 1, .restart = true}, organ, 0, 0, {Pattern(0, {half, half, rest})}},
       {{0, 60, 100}, {5, 64, 100}, {9, 67, 100}, {18, 60, 0}, {18, 64, 0}, {18, 67, 0}}, 2560, 1000.0f},
      {"arp_empty_and_rest_steps", {{.mode = 1}, organ, 0, 0, {Pattern(0, {Step(100, 0, 0), 0, Step(0, 2, 0)})}},
       {{0, 60, 100}, {0, 67, 100}, {16, 60, 0}, {16, 67, 0}}, 2304, 1000.0f},
      {"envelope_linear", {{}, shape, 0, 0, {}, true}, {{0, 60, 100}, {12, 60, 0}}, 2048},
      {"envelope_exponential", {{}, {0.1f, 0.1f, 0.4f, 0.1f, 1, 0x40}, 0, 0, {}, true}, {{0, 60, 100}, {12, 60, 0}},
       2048},
  };
  for (const Scenario& c : scenarios) {
    SCOPED_TRACE(c.name);
    auto frames = test::Render(OneManager(c.setup).patch, Score(c.notes, c.samples, c.tempo));
    ASSERT_EQ(frames.size(), std::size_t{c.samples} * 2);
    test::ExpectGolden(c.name, frames);
  }
}

// The goldens above, checked at points worked by hand. The probe voice sounds its note
// ÷ 128 on the left and its velocity ÷ 128 on the right at full envelope, so a frame
// times 128 is the sum of the notes and of the velocities sounding.
TEST(Voices, GoldensHoldHandWorkedPoints) {
  struct Point {
    const char* golden;
    std::size_t frame;
    int notes, velocities;
  } points[] = {
      {"voices_chord", 0, 60 + 64 + 67 + 72, 100 + 90 + 80 + 70},
      {"voices_steal8", 0, 60, 100},
      {"voices_steal8", 700, 60 + 61 + 62 + 63 + 64 + 65, 6 * 100},  // six notes, 128 samples apart
      // Up over two octaves, one note per step (83 samples, started at the next controlTick).
      {"arp_up_octaves", 0, 60, 127}, {"arp_up_octaves", 96, 64, 127}, {"arp_up_octaves", 176, 67, 127},
      {"arp_up_octaves", 256, 72, 127}, {"arp_up_octaves", 336, 76, 127}, {"arp_up_octaves", 420, 79, 127},
      {"arp_up_octaves", 512, 60, 127},
      {"arp_down_octaves", 0, 67, 127}, {"arp_down_octaves", 96, 64, 127}, {"arp_down_octaves", 176, 60, 127},
      {"arp_down_octaves", 256, 79, 127},
      // The chord pattern: a half step at velocity 100, then the accent an octave up at 127.
      {"arp_chord", 0, 60 + 64 + 67, 3 * 100}, {"arp_chord", 90, 0, 0}, {"arp_chord", 96, 72 + 76 + 79, 3 * 127},
  };
  for (const Point& p : points) {
    const std::vector<float> frames = test::ReadGolden(p.golden);
    ASSERT_GT(frames.size(), 2 * p.frame + 1) << p.golden;
    EXPECT_EQ(frames[2 * p.frame] * 128.0f, p.notes) << p.golden << " frame " << p.frame;
    EXPECT_EQ(frames[2 * p.frame + 1] * 128.0f, p.velocities) << p.golden << " frame " << p.frame;
  }
}

// ---- voice manager ----

TEST(Voices, ChordStartsInItsFirstSampleLaterDeliveredFirst) {
  Built b = OneManager({{}, {0, 0, 1, 0, 1, 0}});
  Stepper st(b.patch, Score({{0, 60, 100}, {0, 64, 90}, {0, 67, 80}, {0, 72, 70}}, 256));
  Inspect in{st, b.managerWord};
  auto frames = st.Run(1);
  // Attack 0: every voice sounds at full level in the very first sample, trigger seen there.
  EXPECT_EQ(frames[0], (60 + 64 + 67 + 72) / 128.0f);
  EXPECT_EQ(frames[1], (100 + 90 + 80 + 70) / 128.0f);
  // Started most recent first: the last-delivered note has the oldest serial.
  EXPECT_EQ(in.VoiceWithNote(72)->serial, 0u);
  EXPECT_EQ(in.VoiceWithNote(67)->serial, 1u);
  EXPECT_EQ(in.VoiceWithNote(64)->serial, 2u);
  EXPECT_EQ(in.VoiceWithNote(60)->serial, 3u);
  EXPECT_EQ(in.VoiceWithNote(60)->trigger.l, 0.0);  // cleared after the first evaluation
  EXPECT_EQ(in.VoiceWithNote(60)->velocity.r, 100 / 128.0);
  double increment = 0;
  InRenderMode([&] { increment = FastExp2((60 - 69) * k::Twelfth) * 440.0 / 44100.0; });
  EXPECT_EQ(in.VoiceWithNote(60)->baseIncrement.l, increment);
  EXPECT_NEAR(increment, 440.0 * std::exp2(-9.0 / 12.0) / 44100.0, 2e-8);  // middle C, within 0.01 cent
}

TEST(Voices, NoteOffAndOnOfASilentNoteInOneBlockLeaveAHeldVoice) {
  // Note-offs are handled before note-ons, so the note-off finds no voice and the
  // note-on's voice stays held whatever the order of delivery; delivered on-then-off the
  // key itself reads as released.
  for (bool onFirst : {false, true}) {
    SCOPED_TRACE(onFirst ? "on, then off" : "off, then on");
    Built b = OneManager({{}, {}});
    Stepper st(b.patch, test::SilentSequence(1024));
    Inspect in{st, b.managerWord};
    DeliverNote(st.engine(), 0, 60, 100, onFirst);
    DeliverNote(st.engine(), 0, 60, 100, !onFirst);
    auto frames = st.Run(1024);
    EXPECT_EQ(in.Notes(), (std::vector<int>{60}));
    EXPECT_EQ(in.bank().heldSerial[60], onFirst ? 0u : 1u);
    EXPECT_EQ(in.manager().state[0].l, onFirst ? 0.0 : 1.0);
    EXPECT_EQ(frames[2 * 1023], 60 / 128.0f);
  }
}

TEST(Voices, StealingTakesTheOldestReleasedVoiceFirst) {
  Rig s{{.polyCode = 3}, {0, 0, 1, 0.2f, 1, 0}};
  Built b = OneManager(s);
  Stepper st(b.patch, Score({{0, 60, 100}, {1, 61, 100}, {2, 62, 100}, {3, 63, 100}, {4, 64, 100}, {5, 65, 100},
                             {6, 66, 100}, {7, 67, 100}, {8, 61, 0}, {9, 70, 100}, {10, 71, 100}},
                            2048));
  Inspect in{st, b.managerWord};
  st.Run(8 * 128 + 1);
  EXPECT_EQ(in.Notes(), (std::vector<int>{-1, 60, 62, 63, 64, 65, 66, 67}));
  st.Run(128);  // 70 takes the released 61 although 60 is older
  EXPECT_EQ(in.Notes(), (std::vector<int>{60, 62, 63, 64, 65, 66, 67, 70}));
  st.Run(128);  // 71 takes the oldest held voice
  EXPECT_EQ(in.Notes(), (std::vector<int>{62, 63, 64, 65, 66, 67, 70, 71}));
  EXPECT_EQ(in.bank().voiceCount, 8);
  // The steals released the old instances: nothing leaks.
  const std::size_t live = st.engine().LiveBlocks();
  st.Run(128);
  EXPECT_EQ(st.engine().LiveBlocks(), live);
}

TEST(Voices, PolyphonyCodesGiveTheirSlotCounts) {
  for (std::uint32_t code = 0; code < 4; ++code) {
    SCOPED_TRACE(code);
    Built b = OneManager({{.polyCode = code}, {}});
    std::vector<Note> notes;
    for (int i = 0; i < 80; ++i) notes.push_back({static_cast<std::uint32_t>(i / 16), 20 + i, 100});
    Stepper st(b.patch, Score(notes, 1024));
    Inspect in{st, b.managerWord};
    st.Run(5 * 128 + 1);
    EXPECT_EQ(in.bank().voiceCount, 64 >> code);
    for (int i = 0; i < in.bank().voiceCount; ++i) EXPECT_LT(in.bank().voiceList[i], 64 >> code);
  }
}

TEST(Voices, LegatoGlidesOneVoiceAndGlidesBackToTheKeyStillHeld) {
  Rig s{{}, {0, 0, 1, 0, 1, 0}, 0.01f};  // glide of TempoSamples(0.01) = 826.875 samples at 100 bpm
  Built b = OneManager(s);
  Stepper st(b.patch, Score({{0, 60, 100}, {4, 67, 90}, {14, 67, 0}, {24, 60, 0}}, 4096));
  Inspect in{st, b.managerWord};
  auto frames = st.Run(4 * 128 + 2);
  const Voice* v = in.bank().legatoVoice;
  ASSERT_NE(v, nullptr);
  EXPECT_EQ(frames[2 * (4 * 128)], 60 / 128.0f);  // the glide starts from where it was
  EXPECT_EQ(v->glideFrom.l, 60.0);
  EXPECT_EQ(v->glideTo.l, 67.0);
  EXPECT_EQ(v->velocity.l, 100 / 128.0);  // no new attack, the first velocity stays
  EXPECT_EQ(v->glideCount.l, 2.0);
  EXPECT_EQ(v->glidePitch.l, 60.0 + (1.0 / 826.875) * 7.0);
  st.Run(10 * 128 - 2);
  EXPECT_EQ(v->basePitch.l, 67.0 / 128.0);  // arrived
  st.Run(10 * 128);                         // B released: back to A
  EXPECT_EQ(v->note, 60);
  EXPECT_EQ(v->glideTo.l, 60.0);
  EXPECT_EQ(v->basePitch.l, 60.0 / 128.0);
  EXPECT_EQ(v->gate.l, 1.0);
  EXPECT_EQ(st.engine().voiceSerial, 1u);  // one voice all along
  st.Run(1);                               // A released: the voice goes
  EXPECT_EQ(in.bank().legatoVoice, nullptr);
  EXPECT_EQ(in.bank().voiceCount, 0);
}

TEST(Voices, GlideOfOneJumpsOnTheSampleAfterTheRetarget) {
  Built b = OneManager({{}, {0, 0, 1, 0, 1, 0}, 1.0f});
  Stepper st(b.patch, Score({{0, 60, 100}, {2, 72, 90}}, 512));
  Inspect in{st, b.managerWord};
  auto frames = Lane(st.Run(512), 0);
  EXPECT_EQ(in.state().glideSamples.l, 1.0);
  EXPECT_EQ(frames[255], 60 / 128.0f);
  EXPECT_EQ(frames[256], 60 / 128.0f);
  EXPECT_EQ(frames[257], 72 / 128.0f);
}

TEST(Voices, TranspositionMovesPitchAndFrequency) {
  PatchBuilder b;
  Ref voice = b.Voice(kVoiceOutType, {b.Voice(kIncrementParamType, {b.Const(1, 0)}), b.Voice(kPitchParamType, {b.Const(1.0f)}),
                                  b.Const(1.0f)});
  b.Manager(0, voice, b.Const(12.0f / 128), b.Const(0.0f), b.Const(0.0f), ManagerSpec{}.Value());
  auto frames = test::Render(b.Build(), Score({{0, 69, 100}}, 128));
  double increment = 0;
  float expected = 0;
  InRenderMode([&] {
    increment = FastExp2(0.0) * 440.0 / 44100.0 * FastExp2(12.0 / 128 * 128.0 * k::Twelfth);
    expected = static_cast<float>((81.0 / 128) * increment);
  });
  // out = pitch x increment: (69 + 12) / 128 times the doubled frequency.
  EXPECT_EQ(frames[0], expected);
  EXPECT_NEAR(increment, 2 * 440.0 / 44100.0, 1e-6);
}

TEST(Voices, QueuesDropTheThirtyThirdEventOfAControlPeriod) {
  Built b = OneManager({{}, {}});
  std::vector<Note> notes;
  for (int i = 0; i < 40; ++i) notes.push_back({0, 40 + i, 100});
  for (int i = 0; i < 40; ++i) notes.push_back({1, 79 - i, 0});
  Stepper st(b.patch, Score(notes, 512));
  Inspect in{st, b.managerWord};
  st.Run(1);
  EXPECT_EQ(in.bank().voiceCount, 32);  // 40..71 start; 72..79 found the queue full
  EXPECT_NE(in.VoiceWithNote(71), nullptr);
  EXPECT_EQ(in.VoiceWithNote(72), nullptr);
  EXPECT_EQ(in.bank().heldCount, 40);   // the keys themselves are all known
  st.Run(128);
  // Note-offs 79..48 were queued; 47..40 were dropped and their voices stay held.
  EXPECT_EQ(in.Notes(), (std::vector<int>{40, 41, 42, 43, 44, 45, 46, 47}));
  EXPECT_EQ(in.state().noteOffCount, 0);
}

TEST(Voices, RangesPickTheManagerFromTheLastAndWakeTheChannelForAnyNote) {
  PatchBuilder b;
  Ref low = b.Manager(2, ProbeVoice(b, {}), b.Const(0.0f), b.Const(0.0f), b.Const(0.0f),
                      ManagerSpec{.lowest = 0, .highest = 63}.Value());
  Ref wide = b.Manager(2, ProbeVoice(b, {}), b.Const(0.0f), b.Const(0.0f), b.Const(0.0f),
                       ManagerSpec{.lowest = 50, .highest = 80}.Value());
  BuiltPatch p = b.Build();
  SequenceBuilder seq(100.0f, 1024, 128);
  seq.NoteOn(2, 0, 55, 100);   // in both ranges: the later manager takes it
  seq.NoteOn(2, 0, 40, 100);   // only the first
  seq.NoteOn(2, 0, 90, 100);   // in none
  seq.NoteOn(2, 0, 200, 100);  // beyond every note: dropped
  seq.NoteOn(5, 2, 90, 100);   // a channel without managers
  Stepper st(p, seq.Build());
  Inspect lowIn{st, p.nodeWords[low.id]}, wideIn{st, p.nodeWords[wide.id]};
  st.Run(1);
  EXPECT_EQ(lowIn.Notes(), (std::vector<int>{40}));
  EXPECT_EQ(wideIn.Notes(), (std::vector<int>{55}));
  EXPECT_EQ(lowIn.bank().heldCount + wideIn.bank().heldCount, 2);
  auto& quiet = StateOf<ChannelOutState>(st.NodeAt(3 * (5 + 1)));
  EXPECT_FALSE(AnyBits(quiet.awake));
  st.Run(2 * 128);
  EXPECT_TRUE(LaneOn(quiet.awake.l) && LaneOn(quiet.awake.r));
}

TEST(Voices, ManagerActiveFollowsHeldKeysNotSoundingVoices) {
  Built b = OneManager({{}, {0, 0, 1, 0.1f, 1, 0}});
  Stepper st(b.patch, Score({{0, 60, 100}, {2, 60, 0}}, 1024));
  Inspect in{st, b.managerWord};
  st.Run(2 * 128);
  EXPECT_EQ(in.manager().state[0].l, 1.0);
  st.Run(1);
  EXPECT_EQ(in.manager().state[0].l, 0.0);
  EXPECT_EQ(in.bank().voiceCount, 1);  // still releasing
}

TEST(Voices, ConstantTemplateSoundsOneSampleAndDetectsHeldKeys) {
  PatchBuilder b;
  Ref m = b.Manager(0, b.Const(0.25f, 0.5f), b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), ManagerSpec{}.Value());
  BuiltPatch p = b.Build();
  Stepper st(p, Score({{0, 60, 100}}, 256));
  Inspect in{st, p.nodeWords[m.id]};
  const std::size_t live = st.engine().LiveBlocks();
  auto frames = st.Run(3);
  EXPECT_EQ(frames, (std::vector<float>{0.25f, 0.5f, 0, 0, 0, 0}));
  EXPECT_EQ(in.bank().voiceCount, 0);
  EXPECT_EQ(in.manager().state[0].l, 1.0);
  EXPECT_EQ(st.engine().LiveBlocks(), live);  // the shared constant stays
}

TEST(Voices, VoiceOutAliveFlagDecidesFreeing) {
  for (auto [aliveL, aliveR, kept] : {std::tuple{0.0f, 0.0f, false}, {0.0f, 1.0f, true}, {-1.0f, 0.0f, true}}) {
    PatchBuilder b;
    Ref voice = b.Voice(kVoiceOutType, {b.Const(2.0f), b.Const(0.5f), b.Const(aliveL, aliveR)});
    Ref m = b.Manager(0, voice, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), ManagerSpec{}.Value());
    BuiltPatch p = b.Build();
    Stepper st(p, Score({{0, 60, 100}}, 256));
    Inspect in{st, p.nodeWords[m.id]};
    auto frames = st.Run(2);
    EXPECT_EQ(frames[0], 1.0f);
    EXPECT_EQ(frames[2], kept ? 1.0f : 0.0f);
    EXPECT_EQ(in.bank().voiceCount, kept ? 1 : 0);
  }
}

// ---- arpeggiator ----

struct Start {
  std::uint32_t sample;
  int note;
  bool operator==(const Start&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Start& s) { return o << "{" << s.sample << ", " << s.note << "}"; }

// The voices started while rendering `samples`, in start order.
std::vector<Start> Starts(Stepper& st, std::uint32_t managerWord, std::uint32_t samples) {
  Inspect in{st, managerWord};
  std::vector<Start> started;
  for (std::uint32_t i = 0; i < samples; ++i) {
    const std::uint32_t before = st.engine().voiceSerial;
    const std::uint32_t at = st.Position();
    st.Run(1);
    for (std::uint32_t serial = before; serial < st.engine().voiceSerial; ++serial)
      for (const Voice& v : in.bank().voices)
        if (v.root && v.serial == serial) started.push_back({at, v.note});
  }
  return started;
}

std::vector<int> NotesOf(const std::vector<Start>& starts, std::size_t count) {
  std::vector<int> notes;
  for (std::size_t i = 0; i < starts.size() && i < count; ++i) notes.push_back(starts[i].note);
  return notes;
}

TEST(Arpeggiator, RunsOverTheHeldKeysAndOctaves) {
  struct Case {
    const char* name;
    ManagerSpec manager;
    std::vector<int> keys;
    std::vector<int> expected;
  };
  const Case cases[] = {
      {"down over two octaves", {.mode = 2, .octaves = 2}, {60, 64, 67}, {67, 64, 60, 79, 76, 72, 67, 64}},
      {"octave count 0 acts as 1", {.mode = 1}, {60, 64}, {60, 64, 60, 64, 60, 64, 60, 64}},
      {"up over three octaves", {.mode = 1, .octaves = 3}, {60, 67}, {60, 67, 72, 79, 84, 91, 60, 67}},
      {"modes above 3 act as up", {.mode = 9, .octaves = 1}, {62, 50}, {50, 62, 50, 62, 50, 62, 50, 62}},
      // Each step queues 67, 64, 60; the queue is taken from its end, so 60 starts first.
      {"chord", {.mode = 3}, {60, 64, 67}, {60, 64, 67, 60, 64, 67, 60, 64, 67}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Note> notes;
    for (int k : c.keys) notes.push_back({0, k, 100});
    Built b = OneManager({c.manager, {0, 0, 1, 0, 1, 0}, 0, 0, {Pattern(0, {kWholeNote})}});
    Stepper st(b.patch, Score(notes, 1024, 1000.0f));
    // At 1000 bpm a step lasts floor(82.6875) + 1 = 83 samples: eight steps in 664.
    auto starts = Starts(st, b.managerWord, 664);
    EXPECT_EQ(NotesOf(starts, c.expected.size()), c.expected);
  }
}

// The step length follows its input while the arpeggio runs (it is computed again only
// when the input or the tempo changes).
TEST(Arpeggiator, StepLengthFollowsItsInput) {
  // A step input of its own (1/64: no other constant of the patch has that value).
  Built b = OneManager({{.mode = 1}, {0, 0, 1, 0, 1, 0}, 0, 0.015625f, {Pattern(0, {kWholeNote})}});
  Stepper st(b.patch, Score({{0, 60, 100}, {0, 64, 100}}, 2048, 1000.0f));
  // At 1000 bpm: 83 samples a step for inputs below 1/32 (a 32nd of a beat), 166 for 3/32
  // (a 16th). Notes start at controlTicks, so each start is up to 15 samples late.
  auto meanStep = [](const std::vector<Start>& starts) {
    return static_cast<double>(starts.back().sample - starts[1].sample) / static_cast<double>(starts.size() - 2);
  };
  auto before = Starts(st, b.managerWord, 500);
  ASSERT_GE(before.size(), 4u);
  EXPECT_NEAR(meanStep(before), 83.0, 8.0);
  st.NodeAt(b.managerWord).inputs[3]->out = Stereo::Both(0.09375);
  auto after = Starts(st, b.managerWord, 1000);
  ASSERT_GE(after.size(), 4u);
  EXPECT_NEAR(meanStep(after), 166.0, 8.0);
}

// Every step of the pattern differs (offset k, velocity 10 + 3k at step k), so each note
// started tells which step played it: steps 0..31, then from the loop step 5 to 31, twice.
TEST(Arpeggiator, PlaysPastItsLastStepFromTheLoopStep) {
  std::vector<std::uint16_t> pattern{5};
  for (int k = 0; k < 32; ++k) pattern.push_back(Step(10 + 3 * k, 3, k));
  Built b = OneManager({{.mode = 1}, {0, 0, 1, 0, 1, 0}, 0, 0, {pattern}});
  constexpr int kSteps = 32 + 2 * 27 + 1;
  Stepper st(b.patch, Score({{0, 40, 100}}, 83 * kSteps + 128, 1000.0f));
  Inspect in{st, b.managerWord};
  std::vector<std::pair<int, int>> played;  // (note, velocity) of each voice started
  for (std::uint32_t i = 0; i < 83 * kSteps; ++i) {
    const std::uint32_t before = st.engine().voiceSerial;
    st.Run(1);
    for (std::uint32_t serial = before; serial < st.engine().voiceSerial; ++serial)
      for (const Voice& v : in.bank().voices)
        if (v.root && v.serial == serial) played.push_back({v.note, static_cast<int>(v.velocity.l * 128.0)});
  }
  std::vector<std::pair<int, int>> expected;
  for (int i = 0; i < kSteps; ++i) {
    const int step = i < 32 ? i : 5 + (i - 32) % 27;
    expected.push_back({40 + step, 10 + 3 * step});
  }
  EXPECT_EQ(played, expected);
}

TEST(Arpeggiator, KeysJoiningARunAndTheRestartBit) {
  struct Case {
    const char* name;
    bool restart;
    std::vector<Note> notes;
    std::vector<Start> expected;  // a note queued by a step starts at the next controlTick
  };
  const Case cases[] = {
      {"a key joins the run", false, {{0, 60, 100}, {1, 64, 100}},
       {{0, 60}, {96, 60}, {176, 64}, {256, 60}, {336, 64}}},
      {"a higher key is next", false, {{0, 60, 100}, {0, 64, 100}, {1, 67, 100}},
       {{0, 60}, {96, 64}, {176, 67}, {256, 60}, {336, 64}}},
      {"restart on every note-on", true, {{0, 60, 100}, {1, 64, 100}},
       {{0, 60}, {96, 60}, {128, 60}, {224, 64}, {304, 60}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = OneManager({{.mode = 1, .restart = c.restart}, {0, 0, 1, 0, 1, 0}, 0, 0, {Pattern(0, {kWholeNote})}});
    Stepper st(b.patch, Score(c.notes, 1024, 1000.0f));
    auto starts = Starts(st, b.managerWord, 340);
    EXPECT_EQ(starts, c.expected);
  }
}

TEST(Arpeggiator, GateLengthsEmptyAndRestSteps) {
  struct Case {
    const char* name;
    std::vector<std::uint16_t> steps;
    std::uint32_t released;  // first sample without a held voice
  };
  const Case cases[] = {
      {"a third", {Step(100, 0, 0), 0}, 28},       // 27.5625 samples
      {"a half", {Step(100, 1, 0), 0}, 42},        // 41.34375
      {"whole step, then empty", {kWholeNote, 0}, 83},
      {"whole step, then a rest of half a step", {kWholeNote, Step(0, 1, 7)}, 83 + 42},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Built b = OneManager({{.mode = 1}, {0, 0, 1, 0.1f, 1, 0}, 0, 0, {Pattern(0, c.steps)}});
    Stepper st(b.patch, Score({{0, 60, 100}}, 1024, 1000.0f));
    Inspect in{st, b.managerWord};
    std::uint32_t released = 0;
    for (std::uint32_t i = 0; i < 160 && !released; ++i) {
      st.Run(1);
      if (in.Notes() == std::vector<int>{-1}) released = i;
    }
    EXPECT_EQ(released, c.released);
  }
}

TEST(Arpeggiator, ReleasingTheLastKeyReleasesTheLegatoVoiceToo) {
  Built b = OneManager({{.mode = 1}, {0, 0, 1, 0.1f, 1, 0}, 0.01f, 0, {Pattern(0, {kWholeNote})}});
  // Keys up at sample 384, with no arpeggio note waiting in the queue.
  Stepper st(b.patch, Score({{0, 60, 100}, {0, 64, 100}, {3, 60, 0}, {3, 64, 0}}, 1024, 1000.0f));
  Inspect in{st, b.managerWord};
  st.Run(384);
  ASSERT_NE(in.bank().legatoVoice, nullptr);
  EXPECT_EQ(st.engine().voiceSerial, 1u);  // arpeggio notes only retarget the legato voice
  EXPECT_EQ(in.bank().legatoVoice->gate.l, 1.0);
  st.Run(1);
  EXPECT_EQ(in.bank().legatoVoice, nullptr);
  EXPECT_EQ(in.Notes(), (std::vector<int>{-1}));
}

TEST(Arpeggiator, NotesBeyondTheTopKeepTheirLowEightBits) {
  // Offset +31 on key 127, ten octaves: 158 up to 254 fit the note byte; 266 does not,
  // and its excess lands in the velocity bits (note 10, velocity 100 + 1).
  Built b = OneManager({{.mode = 1, .octaves = 10}, {0, 0, 1, 0.1f, 1, 0}, 0, 0, {Pattern(0, {Step(100, 3, 31)})}});
  Stepper st(b.patch, Score({{0, 127, 100}}, 2048, 1000.0f));
  auto starts = Starts(st, b.managerWord, 83 * 10);
  EXPECT_EQ(NotesOf(starts, 10), (std::vector<int>{158, 170, 182, 194, 206, 218, 230, 242, 254, 10}));
  Inspect in{st, b.managerWord};
  const Voice* spilled = in.VoiceWithNote(10);
  ASSERT_NE(spilled, nullptr);
  EXPECT_EQ(spilled->velocity.l, 101 / 128.0);
}

TEST(Arpeggiator, PatternsThatWouldReadOutsideTheImageAreRejected) {
  struct Case {
    const char* name;
    std::uint16_t loop;
    bool managerInsideAVoice;
    int patterns;
    bool valid;
  };
  const Case cases[] = {
      {"loop step 31", 31, false, 1, true},
      {"loop step 32", 32, false, 1, false},
      {"a manager inside a voice, pattern present", 0, true, 1, true},
      {"a manager inside a voice, no pattern", 0, true, 0, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    PatchBuilder b;
    const std::uint32_t arp = ManagerSpec{.mode = 1}.Value();
    Ref voice = ProbeVoice(b, {});
    if (c.managerInsideAVoice) {
      // A voice-node manager in a template, reached by its own parameter words.
      voice = b.Voice(kAddType, {voice, b.Voice(kVoiceManagerType, {b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), b.Const(0.0f)},
                                             {static_cast<std::uint16_t>(arp & 0xFFFF),
                                              static_cast<std::uint16_t>(arp >> 16)})});
    }
    b.Manager(0, voice, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), c.managerInsideAVoice ? 0x7F00u : arp);
    for (int i = 0; i < c.patterns; ++i) b.Pattern(Pattern(c.loop, {kWholeNote}));
    BuiltPatch p = b.Build();
    ValidationError error;
    EXPECT_EQ(ValidateImage(p.image.data(), p.image.size(), p.header, &error), c.valid) << error.Text();
    if (!c.valid) {
      EXPECT_NE(error.message.find("pattern"), std::string::npos) << error.Text();
    }
  }
}

// ---- envelope ----

float AsRendered(double v) {
  float f = 0;
  InRenderMode([&] { f = static_cast<float>(v); });
  return f;
}

double RenderExp2(double x) {
  double r = 0;
  InRenderMode([&] { r = FastExp2(x); });
  return r;
}

TEST(Envelope, EdgeCases) {
  const double expRelease = RenderExp2(-10.0);
  double squared = 0;
  InRenderMode([&] { squared = expRelease * expRelease; });
  struct Case {
    const char* name;
    EnvSpec env;
    std::vector<Note> notes;
    std::vector<std::pair<std::uint32_t, double>> frames;
    std::uint32_t samples;
  };
  const Case cases[] = {
      {"instant stages", {0, 0, 0.5f, 0, 1, 0}, {{0, 60, 100}, {2, 60, 0}},
       {{0, 1.0}, {1, 0.5}, {255, 0.5}, {256, 0.0}}, 512},
      {"exponential release from full", {0, 0, 1, 0, 1, 0x40}, {{0, 60, 100}, {2, 60, 0}},
       {{255, 1.0}, {256, expRelease}, {257, squared}}, 512},
      {"gain on the level scale, unity", {0, 0, 1, 0, 0.75f, 0x80}, {{0, 60, 100}}, {{0, RenderExp2(0.0)}}, 128},
      {"gain on the level scale, doubled", {0, 0, 1, 0, 0.796875f, 0x80}, {{0, 60, 100}}, {{0, RenderExp2(1.0)}},
       128},
      {"gain as given", {0, 0, 1, 0, -0.25f, 0}, {{0, 60, 100}}, {{0, -0.25}}, 128},
      {"negative times act as zero", {-1, -1, -0.5f, -1, 1, 0}, {{0, 60, 100}, {1, 60, 0}},
       {{0, 1.0}, {1, 0.0}, {127, 0.0}, {128, 0.0}}, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto frames = test::Render(OneManager({{}, c.env, 0, 0, {}, true}).patch, Score(c.notes, c.samples));
    for (auto [at, want] : c.frames) EXPECT_EQ(frames[2 * at], AsRendered(want)) << "sample " << at;
  }
}

TEST(Envelope, VoicesLiveExactlyAsLongAsTheirEnvelope) {
  struct Case {
    const char* name;
    EnvSpec env;
    std::uint32_t offTick;       // 0: held throughout
    std::uint32_t lastSounding;  // the last sample in which the voice is evaluated
  };
  const Case cases[] = {
      // Exponential release from 1.0 with release 0: 2^-10, then 2^-20, which is silent.
      {"exponential release", {0, 0, 1, 0, 1, 0x40}, 2, 257},
      // Linear release over release^3 x 418381.75 + 1 = 419.38 samples from the gate drop.
      {"linear release", {0, 0, 1, 0.1f, 1, 0}, 2, 256 + 419},
      // Sustain 0: a decay over 53.3 samples, from sample 1, reaches silence while the key
      // is held.
      {"percussive", {0, 0.05f, 0, 0, 1, 0}, 0, 54},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<Note> notes{{0, 60, 100}};
    if (c.offTick) notes.push_back({c.offTick, 60, 0});
    Built b = OneManager({{}, c.env, 0, 0, {}, true});
    Stepper st(b.patch, Score(notes, 2048));
    Inspect in{st, b.managerWord};
    // The voice is freed at the end of the last sample that evaluates it.
    std::uint32_t last = 0;
    do {
      last = st.Position();
      st.Run(1);
    } while (in.bank().voiceCount > 0 && last < 1024);
    EXPECT_EQ(last, c.lastSounding);
    if (!c.offTick) {
      EXPECT_EQ(in.manager().state[0].l, 1.0);  // the key is still down
    }
  }
}

TEST(Envelope, SlowestAttackReachesFullLevelInItsLastSample) {
  Built b = OneManager({{}, {1, 0, 1, 0, 1, 0}, 0, 0, {}, true});
  Stepper st(b.patch, Score({{0, 60, 100}}, 418432));
  auto first = Lane(st.Run(1), 0);
  EXPECT_EQ(first[0], AsRendered(1.0 / 418382.75));
  auto frames = Lane(st.Run(418382), 0);
  EXPECT_LT(frames[418380], 1.0f);  // sample 418381
  EXPECT_EQ(frames[418381], 1.0f);  // sample 418382, the 418383rd
}

TEST(Envelope, SustainFollowsItsInputInTheSameSample) {
  PatchBuilder b;
  Ref sustain = b.Add(kControllerType, {b.Const(1.0f)}, {7});  // channel 0, controller 7
  Ref envelope = b.Voice(kEnvelopeType, {b.Const(0.0f), b.Const(0.0f), sustain, b.Const(0.0f), b.Const(1.0f)}, {0});
  Ref voice = b.Voice(kVoiceOutType, {b.Const(1.0f), envelope, b.Voice(kIsActiveType, {envelope})});
  b.Manager(0, voice, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), ManagerSpec{}.Value());
  SequenceBuilder seq(100.0f, 512, 128);
  seq.Control(0, 7, 0, 64);
  seq.Control(0, 7, 2, 32);
  seq.NoteOn(0, 0, 60, 100);
  auto frames = Lane(test::Render(b.Build(), seq.Build()), 0);
  EXPECT_EQ(frames[1], 0.5f);
  EXPECT_EQ(frames[255], 0.5f);
  EXPECT_EQ(frames[256], 0.25f);
}

TEST(Envelope, OutsideAnyVoiceItReadsTheSilentVoice) {
  PatchBuilder b;
  Ref envelope = b.Add(kEnvelopeType, {b.Const(0.0f), b.Const(0.0f), b.Const(1.0f), b.Const(0.0f), b.Const(1.0f)}, {0});
  Ref flag = b.Add(kIsActiveType, {envelope});
  auto frames = test::RenderProbe(b, b.Add(kAddType, {envelope, flag}), 32);
  for (float f : frames) EXPECT_EQ(f, 0.0f);  // released at level 0 before it ever started
}

// ---- readers ----

TEST(Readers, VoiceParamsReadTheCurrentVoice) {
  // (trigger, gate) of a voice kept alive by its envelope's release.
  PatchBuilder b;
  Ref fields = b.Voice(kAddType, {b.Voice(kTriggerParamType, {b.Const(1, 0)}), b.Voice(kGateParamType, {b.Const(0, 1)})});
  Ref envelope = MakeEnvelope(b, {0, 0, 1, 0.1f, 1, 0});
  b.Manager(0, b.Voice(kVoiceOutType, {fields, b.Const(1.0f), b.Voice(kIsActiveType, {envelope})}), b.Const(0.0f),
            b.Const(0.0f), b.Const(0.0f), ManagerSpec{}.Value());
  auto frames = test::Render(b.Build(), Score({{0, 64, 100}, {1, 64, 0}}, 256));
  EXPECT_EQ(frames[0], 1.0f);  // trigger, in the first sample only
  EXPECT_EQ(frames[1], 1.0f);
  EXPECT_EQ(frames[2], 0.0f);
  EXPECT_EQ(frames[3], 1.0f);
  EXPECT_EQ(frames[2 * 128], 0.0f);
  EXPECT_EQ(frames[2 * 128 + 1], 0.0f);  // gate dropped, still evaluated
}

// A voice's own velocity reader, and arithmetic on it, keep that voice's velocity for good;
// a shared reader reads whichever voice is evaluated, every time, in every voice.
TEST(Readers, OwnVelocityStaysASharedReaderFollowsEachVoice) {
  PatchBuilder b;
  Ref shared = b.Add(kVelocityParamType, {b.Const(1, 0)});
  Ref own = b.Voice(kAddType, {b.Voice(kVelocityParamType, {b.Const(0, 1)}), b.Const(0.0f)});
  Ref envelope = MakeEnvelope(b, {0, 0, 1, 0, 1, 0});
  b.Manager(0, b.Voice(kVoiceOutType, {b.Voice(kAddType, {shared, own}), b.Const(1.0f), b.Voice(kIsActiveType, {envelope})}),
            b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), ManagerSpec{}.Value());
  // Two voices from the first block, a third from the second.
  auto frames = test::Render(b.Build(), Score({{0, 60, 64}, {0, 62, 32}, {1, 64, 16}}, 4 * 128));
  ASSERT_NE(frames[0], 0.0f);
  for (int i : {0, 17, 127, 128, 200, 511}) EXPECT_EQ(frames[2 * i], frames[2 * i + 1]) << "sample " << i;
  // (64 + 32) / 128, then (64 + 32 + 16) / 128, times the channel's volume.
  for (int i : {128, 200, 511}) EXPECT_FLOAT_EQ(frames[2 * i] / frames[0], 0.875f / 0.75f) << "sample " << i;
}

TEST(Readers, VoiceParamScalesAndTheSpareField) {
  PatchBuilder b;
  Ref minusPitch = b.Voice(kVoiceOutType, {b.Voice(kPitchParamType, {b.Const(-1.0f)}), b.Const(1.0f), b.Const(1.0f)});
  Ref spare = b.Voice(kVoiceOutType, {b.Voice(kSpareParamType, {b.Const(-3.0f, INFINITY)}), b.Const(1.0f), b.Const(1.0f)});
  b.Manager(0, minusPitch, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), ManagerSpec{.lowest = 0, .highest = 63}.Value());
  b.Manager(0, spare, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), ManagerSpec{.lowest = 64}.Value());
  auto frames = test::Render(b.Build(), Score({{0, 32, 100}, {1, 100, 100}}, 256));
  EXPECT_EQ(frames[0], -0.25f);
  EXPECT_EQ(frames[1], -0.25f);
  // The spare field is 0.0 in every voice: times -3 it adds nothing, times infinity NaN.
  EXPECT_EQ(frames[2 * 128], -0.25f);
  EXPECT_TRUE(std::isnan(frames[2 * 128 + 1]));
}

TEST(Readers, IsActiveVoiceOutAndVoiceParamOutsideAVoice) {
  PatchBuilder b;
  Ref mixed = b.Add(kVoiceOutType, {b.Const(3.0f), b.Const(0.5f), b.Const(0.0f, -2.0f)});
  Ref flag = b.Add(kIsActiveType, {mixed});  // a mask (0, all-ones) reads as (0.0, 1.0)
  Ref outside = b.Add(kAddType, {b.Add(kIncrementParamType, {b.Const(3.0f)}), b.Add(kVelocityParamType, {b.Const(3.0f)})});
  Ref probe = b.Add(kAddType, {b.Add(kAddType, {flag, outside}), b.Add(kIsActiveType, {b.Const(1.0f)})});
  auto frames = test::RenderProbe(b, probe, 2);
  EXPECT_EQ(frames, (std::vector<float>{0.0f, 1.0f, 0.0f, 1.0f}));
}

TEST(Readers, ChannelOutSleepsAfterItsLevelDecays) {
  PatchBuilder b;
  BuiltPatch p = b.Build();
  SequenceBuilder seq(100.0f, 200000, 128);
  seq.NoteOff(0, 0, 60);  // wakes channel 0, which has no manager
  Stepper st(p, seq.Build());
  st.Run(200000);
  // Evaluated in samples 0 .. 179844 (sample clock 1 .. 179845), asleep ever since.
  EXPECT_EQ(st.NodeAt(3).stamp, 179845u);
  EXPECT_EQ(st.NodeAt(6).stamp, 0u);  // channel 1 never woke: its inputs never ran
  EXPECT_EQ(st.NodeAt(6).inputs[0]->stamp, 0u);
}

TEST(Readers, SleepingChannelHoldsItsLastOutput) {
  PatchBuilder b;
  Ref volume = b.Add(kControllerType, {b.Const(1.0f)}, {7});
  b.Channel(0, b.Add(kAddType, {b.ChannelList(0), b.Const(1e-6f)}), volume);
  SequenceBuilder seq(100.0f, 256 * 1024, 128);
  seq.NoteOff(0, 0, 60);
  seq.Control(0, 7, 0, 64);
  seq.Control(0, 7, 1800, 128);  // after it fell asleep: unheard
  seq.NoteOff(0, 1900, 60);      // wakes it again
  auto frames = Lane(test::Render(b.Build(), seq.Build()), 0);
  const float half = AsRendered(0.5 * static_cast<double>(1e-6f));
  EXPECT_EQ(frames[0], half);
  EXPECT_EQ(frames[1800 * 128 + 5], half);
  EXPECT_EQ(frames[1900 * 128 - 1], half);
  EXPECT_EQ(frames[1900 * 128], 1e-6f);
}

TEST(Readers, ControllerParameterBeyondTheTableIsRejected) {
  for (std::uint16_t word : {std::uint16_t{2047}, std::uint16_t{2048}, std::uint16_t{0xFFFF}}) {
    PatchBuilder b;
    b.Root(kSumType, {b.Mix(), b.Add(kControllerType, {b.Const(1.0f)}, {word})});
    BuiltPatch p = b.Build();
    ValidationError error;
    EXPECT_EQ(ValidateImage(p.image.data(), p.image.size(), p.header, &error), word < 2048) << word;
    if (word >= 2048) {
      EXPECT_NE(error.message.find("controller 127"), std::string::npos) << error.Text();
    }
  }
}

}  // namespace
}  // namespace exemusic
