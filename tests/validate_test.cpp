#include <gtest/gtest.h>

#include <cstring>
#include <functional>

#include "data/song_data.h"
#include "nodes/arithmetic.h"
#include "synth/validate.h"
#include "test_util.h"

namespace exemusic {
namespace {

struct Fixture {
  BuiltPatch patch;
  Ref voice, shared, crossfade;
  Fixture() {
    PatchBuilder b;
    shared = b.Add(kAddType, {b.Const(1.0f), b.Const(2.0f)});
    crossfade = b.Add(kCrossfadeType, {shared, shared, b.Const(0.5f)});
    voice = b.Voice(kMultiplyType, {shared, b.Const(0.5f, 0.25f)});
    b.Manager(0, voice, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), 0x7F00);
    b.Root(kSumType, {b.Mix(), crossfade});
    b.DataBlock(shared, {'h', 'i', '!'});
    patch = b.Build();
  }
  std::uint32_t W(Ref r) const { return patch.nodeWords[r.id]; }
};

TEST(Validate, AcceptsABuiltPatch) {
  Fixture f;
  ValidationError e;
  EXPECT_TRUE(ValidateImage(f.patch.image.data(), f.patch.image.size(), f.patch.header, &e)) << e.Text();
}

TEST(Validate, RejectsBrokenImages) {
  struct Case {
    const char* expect;  // part of the message
    std::function<void(Fixture&, std::vector<std::uint16_t>&, PatchHeader&)> breakIt;
  } cases[] = {
      {"node type 11 does not exist", [](Fixture& f, auto& img, auto&) { img[f.W(f.shared)] = 0x8000 | (2 << 8) | 11; }},
      {"beyond the constants", [](Fixture& f, auto& img, auto& h) { img[f.W(f.shared) + 1] = h.constantsEnd; }},
      {"inside a constant", [](Fixture& f, auto& img, auto& h) { img[f.W(f.shared) + 1] = h.constantsStart + 1; }},
      {"load-time nodes may only name", [](Fixture& f, auto& img, auto&) { img[f.W(f.crossfade) + 1] = f.W(f.voice); }},
      {"not a load-time node", [](Fixture& f, auto& img, auto& h) { img[h.constantsEnd + 2] = f.W(f.voice); }},
      {"reads 3", [](Fixture& f, auto& img, auto&) { img[f.W(f.crossfade)] = 0x8000 | (2 << 8) | kCrossfadeType; }},
      {"channel 0 must have a load-time ChannelOut", [](Fixture&, auto& img, auto&) { img[3] = 0x8000 | (2 << 8) | kAddType; }},
      {"must be a load-time VoiceManager", [](Fixture& f, auto& img, auto&) { img[52] = f.W(f.shared); }},
      {"overlaps the channel outputs", [](Fixture&, auto& img, auto&) { img[0] = 0x8000 | (2 << 8) | 22; /* a parameter word */ }},
      {"no end word", [](Fixture&, auto& img, auto&) { img.pop_back(); }},
      {"follow the sample list", [](Fixture&, auto& img, auto&) { img.push_back(0); }},
      {"more than the image has left", [](Fixture&, auto& img, auto&) { img.back() = 3; img.insert(img.end(), {0, 0, 0, 0, 0, 0x40}); }},
      {"constantsEnd < image size", [](Fixture&, auto& img, auto& h) { h.constantsEnd = static_cast<std::uint32_t>(img.size()); }},
      {"whole number of 4-word", [](Fixture&, auto&, auto& h) { h.constantsEnd -= 2; }},
      {"pattern table", [](Fixture&, auto& img, auto& h) { img[h.constantsEnd] = 500; }},
      {"arpeggiates with pattern", [](Fixture&, auto& img, auto&) {
         for (std::size_t w = 0; w + 6 < img.size(); ++w)
           if ((img[w] & 0x7F) == 3 && (img[w] >> 8) == (0x80 | 4)) img[w + 6] = 0x0001;  // mode 1, pattern 0
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expect);
    Fixture f;
    auto img = f.patch.image;
    PatchHeader h = f.patch.header;
    c.breakIt(f, img, h);
    ValidationError e;
    EXPECT_FALSE(ValidateImage(img.data(), img.size(), h, &e));
    EXPECT_NE(e.Text().find(c.expect), std::string::npos) << e.Text();
  }
}

// A hostile song must not make the engine allocate gigabytes: voices at full polyphony
// and decoded samples count against one limit.
TEST(Validate, BoundsTheMemoryASongAsksFor) {
  enum { kEnvelope = 5, kVoiceOut = 4, kIsActive = 27, kBufferFx = 49 };
  constexpr std::uint64_t kBufferFxBytes = 352800 * sizeof(Stereo);
  struct Case {
    std::uint32_t polyphonyBits;  // 0: 64 voices ... 3: 8 voices
    int effects;                  // BufferFx nodes in the voice
    std::uint32_t sampleRate;     // of a 1235-byte recording; 0: none
    bool valid;
  } cases[] = {
      {3, 4, 0, true},        // 8 voices x 4 buffers: 180 MB
      {0, 3, 0, false},       // 64 voices x 3 buffers: 1.08 GB
      {0, 0, 44100, true},    // 6080 frames
      {0, 0, 1, false},       // 268 million frames: 4.3 GB
  };
  for (const Case& c : cases) {
    PatchBuilder b;
    Ref zero = b.Const(0.0f);
    Ref signal = zero;
    for (int k = 0; k < c.effects; ++k) signal = b.Voice(kBufferFx, {signal, zero, zero, zero, zero, zero}, {0});
    Ref env = b.Voice(kEnvelope, {zero, zero, b.Const(1.0f), zero, b.Const(1.0f)}, {0});
    Ref voice = b.Voice(kVoiceOut, {signal, env, b.Voice(kIsActive, {env})});
    b.Manager(0, voice, zero, zero, zero, 0x7F00 | (c.polyphonyBits << 29));
    if (c.sampleRate) b.Sample(0, c.sampleRate, 0, std::vector<std::uint8_t>(1235, 0));
    const BuiltPatch p = b.Build();
    ValidationError e;
    EXPECT_EQ(ValidateImage(p.image.data(), p.image.size(), p.header, &e), c.valid) << e.Text();
    if (!c.valid) {
      EXPECT_NE(e.message.find("more than the limit of 1024 MiB"), std::string::npos) << e.Text();
    }
    const std::uint64_t voices = 64u >> c.polyphonyBits;
    EXPECT_GE(SongMemory(p.image.data(), p.image.size(), p.header), voices * c.effects * kBufferFxBytes);
  }
  // Our own song keeps far from the limit (38 MB when this was written).
  const SongData& song = EmbeddedSong();
  const std::uint64_t used = SongMemory(song.image, song.imageWords, song.header);
  EXPECT_GT(used, 0u);
  EXPECT_LT(used, kMaxSongMemory / 4) << used;
}

TEST(Validate, RejectsBrokenSequences) {
  auto base = [] {
    SequenceBuilder s(100.0f, 1280, 128);
    s.NoteOn(0, 0, 60, 100);
    s.NoteOn(0, 3, 62, 100);
    s.Control(1, 7, 2, 64);
    return s;
  };
  auto decode = [](std::vector<std::uint8_t> seq) {
    std::uint8_t run = 0;
    for (std::size_t i = 16; i + 4 < seq.size(); ++i) seq[i] = run = static_cast<std::uint8_t>(run + seq[i]);
    return seq;
  };
  auto encode = [](std::vector<std::uint8_t> seq) {
    std::uint8_t prev = 0;
    for (std::size_t i = 16; i + 4 < seq.size(); ++i) {
      std::uint8_t d = seq[i];
      seq[i] = static_cast<std::uint8_t>(d - prev);
      prev = d;
    }
    return seq;
  };
  struct Case {
    const char* expect;
    std::function<void(std::vector<std::uint8_t>&)> breakIt;
  } cases[] = {
      {"need 20", [](auto& s) { s.resize(10); }},
      {"tempo must be a positive", [](auto& s) { std::memset(&s[0], 0, 4); }},
      {"block size must be", [](auto& s) { std::memset(&s[8], 0, 4); }},
      {"announces", [](auto& s) { s.push_back(0); }},
      {"end marker 0xFFFFFFFF is missing", [](auto& s) { s.back() = 0; }},
      {"comes before the previous one", [&](auto& s) { auto d = decode(s); d[20] = 9; s = encode(d); }},
      {"controller 200 is above 127", [&](auto& s) {
         auto d = decode(s);
         for (std::size_t at = 16; at + 4 <= d.size() - 4;) {
           std::uint32_t head;
           std::memcpy(&head, &d[at], 4);
           std::uint32_t n = head & 0xFFFF, kind = (head >> 24) & 0xF;
           if (kind == 3) d[at + 2] = 200;
           at += 4 + (kind == 1 ? 5 : 4) * n;
         }
         s = encode(d);
       }},
      {"run past the end", [&](auto& s) { auto d = decode(s); d[16] = 0xFF; s = encode(d); }},
  };
  {
    auto ok = base().Build();
    ValidationError e;
    EXPECT_TRUE(ValidateSequence(ok.data(), ok.size(), &e)) << e.Text();
  }
  for (auto& c : cases) {
    SCOPED_TRACE(c.expect);
    auto s = base().Build();
    c.breakIt(s);
    ValidationError e;
    EXPECT_FALSE(ValidateSequence(s.data(), s.size(), &e));
    EXPECT_NE(e.Text().find(c.expect), std::string::npos) << e.Text();
  }
}

TEST(Validate, PatchHeaderText) {
  PatchHeader h;
  std::string err;
  EXPECT_TRUE(ParsePatchHeader("1808,2046,2086", &h, &err));
  EXPECT_EQ(h.stereoConstantsStart, 2046u);
  for (const char* bad : {"", "1,2", "1,2,3,4", "a,b,c", "1,,3", "99999999999,1,2", "1,2,3 "})
    EXPECT_FALSE(ParsePatchHeader(bad, &h, &err)) << bad;
}

}  // namespace
}  // namespace exemusic
