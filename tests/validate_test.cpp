/*
 * Tests the patch and sequence validator. ValidateImage checks a patch image against its header,
 * ValidateSequence checks a sequence byte stream, SongMemory sums what a song would allocate, and
 * ParsePatchHeader reads a header from text. Each rejection test starts from a known-good input,
 * applies one small change through a case lambda, and expects a failure whose message contains the
 * case's fragment. Helpers hand-build inputs the builders cannot express: an appended sample
 * record, channel lists pushed into the constants, and sequences with chosen track bytes.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <stdexcept>

#include "data/song_data.h"
#include "engine/format.h"
#include "nodes/arithmetic.h"
#include "nodes/buffer_fx.h"
#include "synth/validate.h"
#include "test_util.h"
#include "voices/envelope.h"
#include "voices/readers.h"
#include "voices/voice_manager.h"

namespace exemusic {
namespace {

// A small valid patch. It has a load-time Add shared by a Crossfade and a voice template, a
// VoiceManager on channel 0 driving that template, a Mix, a root Sum and one data block owned by
// the shared Add. Cases locate nodes to corrupt through W.
struct Fixture {
  BuiltPatch patch;
  Ref voice, shared, crossfade, manager, mix;
  Fixture() {
    PatchBuilder b;
    shared = b.Add(kAddType, {b.Const(1.0f), b.Const(2.0f)});
    crossfade = b.Add(kCrossfadeType, {shared, shared, b.Const(0.5f)});
    voice = b.Voice(kMultiplyType, {shared, b.Const(0.5f, 0.25f)});
    // By the ManagerSpec bit layout (lowest | highest << 8 | ...), 0x7F00 is the note range 0..127
    // with mode 0 and polyphony code 0.
    manager = b.Manager(0, voice, b.Const(0.0f), b.Const(0.0f), b.Const(0.0f), 0x7F00);  // the last node
    mix = b.Mix();
    b.Root(kSumType, {mix, crossfade});
    b.DataBlock(shared, {'h', 'i', '!'});
    patch = b.Build();
  }
  // Word offset of a builder node in the image, taken from the build's nodeWords table.
  std::uint32_t W(Ref r) const { return patch.nodeWords[r.id]; }
  // The word at constantsEnd holds the pattern count, so with a count of 0 the data-block count
  // follows at once. Block 0's owner is at +1 and its length at +2, as the data-block cases index
  // them.
  std::uint32_t BlockList() const { return patch.header.constantsEnd + 1; }  // no patterns
};

// Replaces the sample list's end word with one record of `bytes` zero bytes.
void AddSample(std::vector<std::uint16_t>& img, std::uint16_t slot, std::uint32_t rate, std::uint32_t bytes) {
  // The slot overwrites the terminator, so the new record continues the list instead of following
  // its end.
  img.back() = slot;
  // The rate and byte count are stored as two 16-bit halves, low half first.
  img.insert(img.end(), {static_cast<std::uint16_t>(rate), static_cast<std::uint16_t>(rate >> 16), 1625, 0,
                         static_cast<std::uint16_t>(bytes), static_cast<std::uint16_t>(bytes >> 16)});
  // The payload is padded to whole words, for example 65 bytes take (65 + 1) / 2 = 33 zero words.
  img.resize(img.size() + (bytes + 1) / 2, 0);
  // The terminator is restored after the record, so the rest of the list still parses.
  img.push_back(kEndOfSamples);
}

// The smallest image whose channel lists can run into the constants: the root plays
// ChannelOut 0, each ChannelOut names the next as its volume, the lists of channels 0..7
// are empty Sums at words 51..58, and the constants start at word 59.
BuiltPatch ListsRunIntoTheConstants() {
  BuiltPatch p;
  constexpr std::uint16_t kOne = 59;  // the constant 1.0
  std::vector<std::uint16_t>& img = p.image;
  // Words 0..2 hold the root, 3..50 hold sixteen 3-word ChannelOuts, and 51..58 hold eight
  // one-word list heads.
  img.assign(59, 0);
  img[0] = MakeHead(kSumType, 2, true);
  // Both root inputs name word 3, ChannelOut 0.
  img[1] = img[2] = 3;
  for (int c = 0; c < 16; ++c) {
    // ChannelOut c starts at 3(c + 1), so channel 15 is at 48 and its last word is 50.
    const int w = 3 * (c + 1);
    img[w] = MakeHead(kChannelOutType, 2, true);
    // Channels 0..7 read their list at 51 + c. Channels 8..15 name the constant instead, because
    // 51 + c for them would fall at 59 and beyond.
    img[w + 1] = c < 8 ? static_cast<std::uint16_t>(51 + c) : kOne;
    // Each ChannelOut's second input chains to the next ChannelOut. The last one uses the
    // constant.
    img[w + 2] = c < 15 ? static_cast<std::uint16_t>(w + 3) : kOne;
  }
  // Zero-input Sums take one word each, so eight of them fill exactly 51..58.
  for (int c = 0; c < 8; ++c) img[51 + c] = MakeHead(kSumType, 0, true);
  img.insert(img.end(), {0x0000, 0x3F80, 0, 0, kEndOfSamples});  // 1.0f, no patterns, no blocks
  // The header is constantsStart 59, and stereoConstantsStart and constantsEnd are both 61. The
  // single mono constant fills 59..60, and there are no stereo constants.
  p.header = PatchHeader{59, 61, 61};
  return p;
}

TEST(Validate, AcceptsABuiltPatch) {
  Fixture f;
  ValidationError e;
  // Text() is streamed only when the check fails, so the reason shows up in the test log.
  EXPECT_TRUE(ValidateImage(f.patch.image.data(), f.patch.image.size(), f.patch.header, &e)) << e.Text();
}

// Each case is checked by substring: the fragment only has to appear somewhere in the full error
// text.
TEST(Validate, RejectsBrokenImages) {
  struct Case {
    const char* expect;  // part of the message
    std::function<void(Fixture&, std::vector<std::uint16_t>&, PatchHeader&)> breakIt;
  } cases[] = {
      {"node type 11 does not exist", [](Fixture& f, auto& img, auto&) { img[f.W(f.shared)] = MakeHead(test::kNoSuchType, 2, true); }},
      {"beyond the constants", [](Fixture& f, auto& img, auto& h) { img[f.W(f.shared) + 1] = h.constantsEnd; }},
      {"inside a constant", [](Fixture& f, auto& img, auto& h) { img[f.W(f.shared) + 1] = h.constantsStart + 1; }},
      {"load-time nodes may only name", [](Fixture& f, auto& img, auto&) { img[f.W(f.crossfade) + 1] = f.W(f.voice); }},
      {"not a load-time node", [](Fixture& f, auto& img, auto& h) { img[h.constantsEnd + 2] = f.W(f.voice); }},
      {"reads 3", [](Fixture& f, auto& img, auto&) { img[f.W(f.crossfade)] = MakeHead(kCrossfadeType, 2, true); }},
      {"channel 0 must have a load-time ChannelOut", [](Fixture&, auto& img, auto&) { img[3] = MakeHead(kAddType, 2, true); }},
      {"must be a load-time VoiceManager", [](Fixture& f, auto& img, auto&) { img[52] = f.W(f.shared); }},
      {"overlaps the channel outputs", [](Fixture&, auto& img, auto&) { img[0] = MakeHead(kLaneSelectType, 2, true); /* a parameter word */ }},
      {"no end word", [](Fixture&, auto& img, auto&) { img.pop_back(); }},
      {"follow the sample list", [](Fixture&, auto& img, auto&) { img.push_back(0); }},
      {"more than the image has left", [](Fixture&, auto& img, auto&) { img.back() = 3; img.insert(img.end(), {0, 0, 0, 0, 0, 0x40}); }},
      {"constantsEnd < image size", [](Fixture&, auto& img, auto& h) { h.constantsEnd = static_cast<std::uint32_t>(img.size()); }},
      {"whole number of 4-word", [](Fixture&, auto&, auto& h) { h.constantsEnd -= 2; }},
      {"pattern table", [](Fixture&, auto& img, auto& h) { img[h.constantsEnd] = 500; }},
      {"arpeggiates with pattern", [](Fixture&, auto& img, auto&) {
         // The loop finds each load-time VoiceManager with four inputs. Its head, four input words
         // and two parameter words occupy w..w+6, so w+6 is the high half of the 32-bit manager
         // value: the mode is in its low nibble and the pattern in bits 8..12. The fixture has no
         // pattern table, so pattern 0 cannot be found. The `w + 6 < size` bound keeps the write
         // inside the image.
         for (std::size_t w = 0; w + 6 < img.size(); ++w)
           if (const NodeHead n = ReadHead(img[w]); n.type == kVoiceManagerType && n.loadTime && n.inputs == 4)
             img[w + 6] = 0x0001;  // mode 1, pattern 0
       }},
      // Sizes and regions.
      {"the image is empty", [](Fixture&, auto& img, auto&) { img.clear(); }},
      {"larger than 16777216 words", [](Fixture&, auto& img, auto&) { img.resize((std::size_t{1} << 24) + 1); }},
      {"0 < constantsStart <= stereoConstantsStart", [](Fixture&, auto&, auto& h) { h.constantsStart = 0; }},
      {"0 < constantsStart <= stereoConstantsStart", [](Fixture&, auto&, auto& h) {
         // Putting constantsStart above stereoConstantsStart breaks the required order, while
         // constantsStart itself stays nonzero.
         h.constantsStart = h.stereoConstantsStart + 2;
       }},
      {"constantsEnd is above 65536", [](Fixture&, auto& img, auto& h) {
         // Adding 68000 words is 17000 four-word stereo constants, which puts constantsEnd past
         // 65536. The image is grown to match, so only the range check can fail.
         h.constantsEnd = h.stereoConstantsStart + 4 * 17000;
         img.resize(h.constantsEnd + 1);
       }},
      {"whole number of 2-word", [](Fixture&, auto&, auto& h) { h.stereoConstantsStart -= 1; }},
      {"graph region is too small", [](Fixture&, auto&, auto& h) { h.constantsStart = 48 + h.constantsStart % 2; }},
      // Nodes.
      {"has 17 inputs; at most 16", [](Fixture& f, auto& img, auto&) {
         img[f.W(f.crossfade)] = MakeHead(kCrossfadeType, 17, true);
       }},
      {"node type 64 does not exist", [](Fixture& f, auto& img, auto&) { img[f.W(f.shared)] = MakeHead(kConstantType, 2, true); }},
      {"runs past the end of the graph region", [](Fixture& f, auto& img, auto&) {
         // The manager is the last graph node, so one extra input word pushes its parameter words
         // past constantsStart.
         img[f.W(f.manager)] = MakeHead(kVoiceManagerType, 5, true);
       }},
      {"names a controller beyond channel 15", [](Fixture& f, auto& img, auto&) {
         img[f.W(f.shared)] = MakeHead(kControllerType, 1, true);  // a Controller: one input, then its parameter word
         // The parameter is channel × 128 + controller, so 16 × 128 + 1 = 2049 names channel 16.
         img[f.W(f.shared) + 2] = 16 * 128 + 1;
       }},
      {"the voice template) names the load-time node", [](Fixture& f, auto& img, auto&) {
         // The first manager input, its voice template, is redirected to a load-time node.
         img[f.W(f.manager) + 1] = static_cast<std::uint16_t>(f.W(f.shared));
       }},
      {"the root at word 0 must be a load-time node", [](Fixture&, auto& img, auto&) { img[0] &= 0x7FFF; }},
      // Data blocks.
      // An owner beyond the graph region, at a word whose top bit is set (the end word 0xDEAD).
      {"which is not a load-time node", [](Fixture& f, auto& img, auto&) {
         img[f.BlockList() + 1] = static_cast<std::uint16_t>(img.size() - 1);
       }},
      {"data block 1 runs past the end", [](Fixture& f, auto& img, auto&) { img[f.BlockList()] = 2; }},
      {"data block 0 runs past the end", [](Fixture& f, auto& img, auto&) { img[f.BlockList() + 2] = 1000; }},
      // The fixed positions.
      {"the ChannelOut of channel 0 is not reachable from the root", [](Fixture& f, auto& img, auto&) {
         // The Mix input is redirected away from its original target, so nothing on the path from
         // the root leads to ChannelOut 0 any more.
         img[f.W(f.mix) + 1] = static_cast<std::uint16_t>(f.W(f.crossfade));
       }},
      {"the channel list of channel 0 is not reachable", [](Fixture& f, auto& img, auto&) {
         // Word 4 is ChannelOut 0's first input, its channel list. Pointing it at the shared Add
         // leaves the list head at word 51 unreachable.
         img[4] = static_cast<std::uint16_t>(f.W(f.shared));
       }},
      {"the channel list of channel 0 must be a load-time node without parameter words", [](Fixture&, auto& img, auto&) {
         img[51] = MakeHead(kLaneSelectType, 1, true);  // a LaneSelect of the manager, whose parameter is the next list's header
       }},
      {"the channel list of channel 8 lies outside the graph region", [](Fixture&, auto& img, auto& h) {
         // The whole image and header are replaced, not patched in place.
         BuiltPatch p = ListsRunIntoTheConstants();
         img = p.image;
         h = p.header;
       }},
      {"loops back to step 32", [](Fixture& f, auto& img, auto& h) {
         // The manager is switched to mode 1, pattern 0, at the same w+6 offset as the
         // pattern-lookup case.
         img[f.W(f.manager) + 6] = 0x0001;  // mode 1, pattern 0
         std::vector<std::uint16_t> pattern(33, 0);
         // The loop step is 32, one past the last step index 31 of the 33-word pattern (loop word
         // plus 32 steps).
         pattern[0] = 32;
         // The pattern count becomes 1, and inserting the pattern after it shifts the block list
         // and sample list back by 33 words.
         img[h.constantsEnd] = 1;
         img.insert(img.begin() + h.constantsEnd + 1, pattern.begin(), pattern.end());
       }},
      // Sample records.
      {"names slot 32; the slots are 0..31", [](Fixture&, auto& img, auto&) { AddSample(img, 32, 44100, 65); }},
      {"has a sample rate of 0 Hz", [](Fixture&, auto& img, auto&) { AddSample(img, 0, 0, 65); }},
      {"has a sample rate of 48000 Hz", [](Fixture&, auto& img, auto&) { AddSample(img, 0, 48000, 65); }},
      {"decodes to 282240000 frames", [](Fixture&, auto& img, auto&) { AddSample(img, 0, 1, 65 * 20); }},
      {"sample record 0 is cut off", [](Fixture&, auto& img, auto&) { img.back() = 3; img.insert(img.end(), {0, 0}); }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.expect);
    // Each case gets a fresh fixture and its own copies of the image and header, so one case's
    // damage never reaches the next.
    Fixture f;
    auto img = f.patch.image;
    PatchHeader h = f.patch.header;
    c.breakIt(f, img, h);
    ValidationError e;
    EXPECT_FALSE(ValidateImage(img.data(), img.size(), h, &e));
    // Checking the text on top of the false result makes sure the failure comes from the intended
    // check and not some earlier one.
    EXPECT_NE(e.Text().find(c.expect), std::string::npos) << e.Text();
  }
}

// A hostile song must not make the engine allocate gigabytes: voices at full polyphony
// and decoded samples count against one limit.
TEST(Validate, BoundsTheMemoryASongAsksFor) {
  // Bytes of one BufferFx delay buffer, counted once per voice per effect.
  constexpr std::uint64_t kBufferFxBytes = kBufferFxFrames * sizeof(Stereo);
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
    // Chains c.effects BufferFx voice nodes, each reading the previous node's output.
    for (int k = 0; k < c.effects; ++k) signal = b.Voice(kBufferFxType, {signal, zero, zero, zero, zero, zero}, {0});
    Ref env = b.Voice(kEnvelopeType, {zero, zero, b.Const(1.0f), zero, b.Const(1.0f)}, {0});
    // The IsActive flag of the envelope keeps each voice alive.
    Ref voice = b.Voice(kVoiceOutType, {signal, env, b.Voice(kIsActiveType, {env})});
    // Bits 29..30 carry the polyphony code. The number of voices is 64 >> code, so code 3 gives 8.
    b.Manager(0, voice, zero, zero, zero, 0x7F00 | (c.polyphonyBits << 29));
    if (c.sampleRate) b.Sample(0, c.sampleRate, 0, std::vector<std::uint8_t>(1235, 0));
    const BuiltPatch p = b.Build();
    ValidationError e;
    EXPECT_EQ(ValidateImage(p.image.data(), p.image.size(), p.header, &e), c.valid) << e.Text();
    if (!c.valid) {
      EXPECT_NE(e.message.find("more than the limit of 1024 MiB"), std::string::npos) << e.Text();
    }
    // SongMemory must count at least every voice's buffers at full polyphony. For example, 8
    // voices × 4 effects × kBufferFxBytes in the first case.
    const std::uint64_t voices = 64u >> c.polyphonyBits;
    EXPECT_GE(SongMemory(p.image.data(), p.image.size(), p.header), voices * c.effects * kBufferFxBytes);
  }
  // Our own song keeps far from the limit (38 MB when this was written).
  const SongData& song = EmbeddedSong();
  const std::uint64_t used = SongMemory(song.image, song.imageWords, song.header);
  EXPECT_GT(used, 0u);
  // The embedded song must stay below a quarter of kMaxSongMemory.
  EXPECT_LT(used, kMaxSongMemory / 4) << used;
}

// Copies v in host byte order. The caller must ensure at + 4 <= s.size().
void SetU32(std::vector<std::uint8_t>& s, std::size_t at, std::uint32_t v) { std::memcpy(&s[at], &v, 4); }

// A sequence of 1280 samples in blocks of 128 whose decoded track bytes are `tracks`.
std::vector<std::uint8_t> Tracks(const std::vector<std::uint8_t>& tracks) {
  std::vector<std::uint8_t> s = test::SilentSequence(1280, 128);
  // Only the header of a silent sequence is kept. The track bytes written below replace its body.
  s.resize(kSequenceHeaderBytes);
  // Offset 12 holds the byte count of the track data.
  SetU32(s, 12, static_cast<std::uint32_t>(tracks.size()));
  std::uint8_t prev = 0;
  for (std::uint8_t b : tracks) {
    // Bytes are stored as differences from the previous decoded byte, modulo 256. For example, {5,
    // 3} is stored as {5, 254}.
    s.push_back(static_cast<std::uint8_t>(b - prev));
    prev = b;
  }
  // The end marker is appended as is, outside the difference coding.
  s.insert(s.end(), 4, 0xFF);
  return s;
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
    // This is a running sum over bytes 16 up to the last four, which inverts the difference coding
    // but leaves the header and end marker untouched.
    for (std::size_t i = 16; i + 4 < seq.size(); ++i) seq[i] = run = static_cast<std::uint8_t>(run + seq[i]);
    return seq;
  };
  auto encode = [](std::vector<std::uint8_t> seq) {
    std::uint8_t prev = 0;
    for (std::size_t i = 16; i + 4 < seq.size(); ++i) {
      std::uint8_t d = seq[i];
      // This applies the same differences that Tracks writes, so encode(decode(s)) gives back s.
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
         // Walks the event groups. Each has a 4-byte header with the event count in the low 16
         // bits and the kind in bits 24..27. Kind 1 events take 5 bytes each, every other kind 4
         // bytes.
         for (std::size_t at = 16; at + 4 <= d.size() - 4;) {
           std::uint32_t head;
           std::memcpy(&head, &d[at], 4);
           std::uint32_t n = head & 0xFFFF, kind = (head >> 24) & 0xF;
           // Byte at + 2 is header bits 16..23. Setting it to 200 in the kind-3 groups triggers
           // the expected "controller 200" message.
           if (kind == 3) d[at + 2] = 200;
           at += 4 + (kind == 1 ? 5 : 4) * n;
         }
         s = encode(d);
       }},
      {"run past the end", [&](auto& s) { auto d = decode(s); d[16] = 0xFF; s = encode(d); }},
      {"too long for the render loop's sample position", [](auto& s) { SetU32(s, 4, 0x7FFFFF80); }},
      {"the song is longer than 268435456 samples", [](auto& s) { SetU32(s, 4, (1u << 28) + 1); }},
      {"more than 65536 tracks", [](auto& s) { s = Tracks(std::vector<std::uint8_t>(4 * 65537, 0)); }},
      {"track 0: the track header is cut off", [](auto& s) { s = Tracks({0, 0}); }},
      {"track 1: the track header is cut off", [](auto& s) { s = Tracks({0, 0, 0, 0, 0, 0, 0}); }},
      {"an end marker stands inside the track data; 4 bytes follow", [](auto& s) {
         s = Tracks({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0xFF, 0, 0, 0, 0});
       }},
      {"event 0 at tick 1048576 is beyond the 32-bit sample clock", [](auto& s) {
         SequenceBuilder big(100.0f, 4096, 4096);
         // Tick 2^20 in blocks of 4096 samples lands on sample 2^32, one past the 32-bit clock.
         big.NoteOn(0, 1u << 20, 60, 100);
         s = big.Build();
       }},
  };
  {
    // The unbroken base must pass; otherwise every rejection below would prove nothing.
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

// The tests' own helpers end a test whose fixture is rejected, instead of rendering it or
// handing back empty results for the test to index into.
TEST(Validate, TestHelpersStopAtARejectedFixture) {
  Fixture f;
  BuiltPatch broken = f.patch;
  // The same type corruption as the first rejection case, applied to a copy so f.patch stays
  // valid.
  broken.image[f.W(f.shared)] = MakeHead(test::kNoSuchType, 2, true);
  const auto sequence = test::SilentSequence(256);
  EXPECT_THROW(test::Render(broken, sequence), std::runtime_error);
  EXPECT_THROW(test::Stepper(broken, sequence), std::runtime_error);
  auto badSequence = sequence;
  // Dropping the last byte cuts into the 4-byte end marker.
  badSequence.pop_back();
  EXPECT_THROW(test::Render(f.patch, badSequence), std::runtime_error);
  EXPECT_THROW(test::PatchFromText("this is not a patch"), std::runtime_error);
  PatchBuilder b;
  // An Add node with a type that does not exist, passed to the probe helper.
  EXPECT_THROW(test::RunProbe(b, b.Add(test::kNoSuchType, {}), 64), std::runtime_error);
}

TEST(Validate, PatchHeaderText) {
  PatchHeader h;
  std::string err;
  // The three numbers fill constantsStart, stereoConstantsStart and constantsEnd in that order.
  EXPECT_TRUE(ParsePatchHeader("1808,2046,2086", &h, &err));
  EXPECT_EQ(h.stereoConstantsStart, 2046u);
  // Rejects an empty string, the wrong field count, non-digits, an empty field, a value beyond 32
  // bits, and trailing space.
  for (const char* bad : {"", "1,2", "1,2,3,4", "a,b,c", "1,,3", "99999999999,1,2", "1,2,3 "})
    EXPECT_FALSE(ParsePatchHeader(bad, &h, &err)) << bad;
}

}  // namespace
}  // namespace exemusic
