#include <gtest/gtest.h>

#include <cstring>

#include "engine/format.h"
#include "engine/sequence.h"
#include "test_util.h"
#include "voices/voice_manager.h"
#include "nodes/arithmetic.h"
#include "voices/readers.h"

namespace exemusic {
namespace {

using test::Lane;
using test::Stepper;


// Renders Controller readers (scale 1) of the given parameter words, summed, with `seq`.
std::vector<float> RenderControllers(const std::vector<std::uint16_t>& words, const std::vector<std::uint8_t>& seq) {
  PatchBuilder b;
  std::vector<Ref> readers;
  for (std::uint16_t w : words) readers.push_back(b.Add(kControllerType, {b.Const(1.0f)}, {w}));
  b.Root(kSumType, {b.Mix(), b.Add(kSumType, readers)});
  return Lane(test::Render(b.Build(), seq), 0);
}

TEST(Sequence, DecodingUndoesTheDeltasAndLeavesTheEndMarker) {
  SequenceBuilder s(100.0f, 128, 128);
  s.NoteOn(3, 7, 200, 90);
  std::vector<std::uint8_t> stored = s.Build();
  Engine e(test::StableOptions());
  PatchBuilder b;
  LoadSong(e, test::View(b.Build(), stored));
  const std::uint8_t* track = e.sequence.data() + kSequenceHeaderBytes;
  EXPECT_EQ(ReadLE32(track), 1u | 1u << 24 | 3u << 28);
  EXPECT_EQ(std::vector<std::uint8_t>(track + 4, track + 9), (std::vector<std::uint8_t>{7, 0, 0, 200, 90}));
  // The end marker is outside the counted bytes and stays as stored.
  EXPECT_EQ(std::vector<std::uint8_t>(track + 9, track + 13), (std::vector<std::uint8_t>{0xFF, 0xFF, 0xFF, 0xFF}));
  EXPECT_EQ(e.sequence.size(), stored.size());
}

TEST(Sequence, ControllerValuesAndTheirTimes) {
  SequenceBuilder s(100.0f, 1024, 128);
  s.Control(5, 0, 0, 128);   // controller 0 is stored less 128: 0.0
  s.Control(5, 0, 1, 0);     // -1.0
  s.Control(5, 0, 2, 200);   // 0.5625
  s.Control(7, 1, 0, 64);    // word 897 is channel 7, controller 1
  s.Control(7, 1, 3, 255);
  s.Control(7, 1, 3, 16);    // two events in one block: the later one stays
  const std::uint16_t c5k0 = 5 * 128, c7k1 = 897;
  auto both = RenderControllers({c5k0, c7k1}, s.Build());
  auto first = RenderControllers({c5k0}, s.Build());
  EXPECT_EQ(first[0], 0.0f);  // an event at tick 0 comes before the first sample
  EXPECT_EQ(first[127], 0.0f);
  EXPECT_EQ(first[128], -1.0f);
  EXPECT_EQ(first[256], 0.5625f);
  EXPECT_EQ(both[0], 0.5f);
  EXPECT_EQ(both[383], 0.5625f + 0.5f);
  EXPECT_EQ(both[384], 0.5625f + 0.125f);  // heard from the first sample of its block
}

// A manager on channel 3 whose voices sound (pitch, velocity) while their gate is up.
struct Channel3 {
  BuiltPatch patch;
  std::uint32_t managerWord;
  Channel3() {
    PatchBuilder b;
    Ref signal = b.Voice(kAddType, {b.Voice(kPitchParamType, {b.Const(1, 0)}), b.Voice(kVelocityParamType, {b.Const(0, 1)})});
    Ref voice = b.Voice(kVoiceOutType, {signal, b.Voice(kGateParamType, {b.Const(1.0f)}), b.Const(1.0f)});
    Ref m = b.Manager(3, voice, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), 127u << 8);
    patch = b.Build();
    managerWord = patch.nodeWords[m.id];
  }
};

std::vector<std::pair<int, std::uint32_t>> HeldVoices(Stepper& st, std::uint32_t managerWord) {
  VoiceBank& bank = BankOf(st.NodeAt(managerWord));
  std::vector<std::pair<int, std::uint32_t>> held;  // (note, serial)
  for (int i = 0; i < bank.voiceCount; ++i) {
    const Voice& v = bank.voices[bank.voiceList[i]];
    if (v.note >= 0) held.push_back({v.note, v.serial});
  }
  std::sort(held.begin(), held.end());
  return held;
}

TEST(Sequence, NoteTriggerControllersStartRestartAndStopNotes) {
  Channel3 c;
  SequenceBuilder s(100.0f, 1024, 128);
  s.Control(3, 112, 0, 100);
  s.Control(3, 112, 2, 100);  // the same value again: stop, then start anew
  s.Control(3, 112, 4, 0);
  s.Control(3, 127, 5, 30);   // the top controller plays note 75
  Stepper st(c.patch, s.Build());
  st.Run(1);
  using Held = std::vector<std::pair<int, std::uint32_t>>;
  EXPECT_EQ(HeldVoices(st, c.managerWord), (Held{{60, 0}}));
  EXPECT_EQ(BankOf(st.NodeAt(c.managerWord)).voices[63].velocity.l, 100 / 128.0);
  st.Run(256);
  EXPECT_EQ(HeldVoices(st, c.managerWord), (Held{{60, 1}}));
  EXPECT_EQ(st.engine().seq.triggerValues[3][0], 100u);
  st.Run(256);
  EXPECT_EQ(HeldVoices(st, c.managerWord), Held{});
  EXPECT_EQ(st.engine().controllers[1 + 128 * 3 + 112].l, 0.0);
  st.Run(128);
  EXPECT_EQ(HeldVoices(st, c.managerWord), (Held{{75, 2}}));
  EXPECT_EQ(st.engine().controllers[1 + 128 * 3 + 127].l, 30 / 128.0);
}

TEST(Sequence, NotesOfOneTickArriveTogetherInStoredOrder) {
  Channel3 c;
  SequenceBuilder s(100.0f, 2048, 128);
  s.KeepEmptyTracks(true);  // empty tracks of the other channels stand between
  for (int note : {67, 60, 72, 64}) s.NoteOn(3, 4, note, 100);
  s.NoteOff(3, 9, 64);
  s.NoteOff(3, 9, 72);
  s.NoteOn(3, 9, 72, 50);  // ends and is struck again in the same block
  Stepper st(c.patch, s.Build());
  VoiceBank& bank = BankOf(st.NodeAt(c.managerWord));
  st.Run(4 * 128);
  EXPECT_EQ(st.engine().noteSerial, 0u);
  st.Run(1);
  EXPECT_EQ(bank.heldSerial[67], 1u);
  EXPECT_EQ(bank.heldSerial[60], 2u);
  EXPECT_EQ(bank.heldSerial[72], 3u);
  EXPECT_EQ(bank.heldSerial[64], 4u);
  EXPECT_EQ(bank.voiceCount, 4);
  st.Run(5 * 128);
  using Held = std::vector<std::pair<int, std::uint32_t>>;
  EXPECT_EQ(HeldVoices(st, c.managerWord), (Held{{60, 2}, {67, 3}, {72, 4}}));
  EXPECT_EQ(bank.heldSerial[72], 5u);
  EXPECT_EQ(bank.heldSerial[64], 0u);
}

TEST(Sequence, DispatchWalksEveryTrackAndStopsAtTheEndMarker) {
  SequenceBuilder s(100.0f, 1024, 128);
  s.KeepEmptyTracks(true);
  s.NoteOn(15, 2, 60, 100);  // the last note track of the list
  Stepper st(PatchBuilder().Build(), s.Build());
  Engine& e = st.engine();
  e.seq.cursor = kSequenceHeaderBytes;
  std::uint32_t tracks = 0;
  while (DispatchTrack(e, 0, tracks)) ++tracks;
  EXPECT_EQ(tracks, 32u);  // a note-off and a note-on track per channel, 4 bytes each when empty
  EXPECT_EQ(e.seq.cursor, e.sequence.size());
  EXPECT_EQ(e.seq.trackNextTime[31], 256u);  // computed, not yet due
  EXPECT_EQ(e.seq.trackNextEvent[31], 0u);
  e.seq.cursor = kSequenceHeaderBytes;
  for (std::uint32_t t = 0; DispatchTrack(e, 256, t); ++t) {
  }
  EXPECT_EQ(e.seq.trackNextEvent[31], 1u);
  EXPECT_EQ(e.noteSerial, 0u);  // channel 15 has no manager: woken, nothing taken
  EXPECT_TRUE(AnyBits(st.NodeAt(3 * 16).state[1]));
}

}  // namespace
}  // namespace exemusic
