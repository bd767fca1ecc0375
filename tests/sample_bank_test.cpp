// Loading recordings: GSM decoding, the sample list, the sound-bank scan and the banks
// it reads.
#include <gsm.h>
#include <gtest/gtest.h>
#include <vorbis/vorbisenc.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "engine/engine.h"
#include "platform/gsm_decoder.h"
#include "platform/platform.h"
#include "platform/sound_bank_file.h"
#include "samples/sample_bank.h"
#include "synth/load_song.h"
#include "synth/validate.h"
#include "test_util.h"

namespace exemusic {
namespace {

// ---- GSM ----

std::vector<std::int16_t> TestSignal(std::size_t n) {
  // Two sines of amplitude 8000 and 3000 are summed, so the peak stays below 11000 and fits an
  // int16 with room to spare. The wave never rests at zero for long, which lets the per-frame
  // loudness check further down expect every decoded frame to carry signal.
  std::vector<std::int16_t> s(n);
  for (std::size_t i = 0; i < n; ++i)
    s[i] = static_cast<std::int16_t>(8000.0 * std::sin(i * 0.11) + 3000.0 * std::sin(i * 0.37));
  return s;
}

// Encodes whole blocks the way WAV files pack them: two frames per 65 bytes.
std::vector<std::uint8_t> EncodeWav49(std::vector<std::int16_t> pcm) {
  // libgsm needs one encoder handle kept across all calls, because the WAV49 packing alternates
  // between the two halves of a block on that handle's state.
  gsm h = gsm_create();
  int one = 1;
  // With the WAV49 option, each pair of gsm_encode calls fills one 65-byte block: the first call
  // writes 32 bytes and the second writes 33.
  gsm_option(h, GSM_OPT_WAV49, &one);
  // Only whole 320-sample blocks are encoded, and any remainder is dropped. For example, 2880
  // samples give 9 blocks and 585 bytes, and 640 samples give 2 blocks and 130 bytes.
  std::vector<std::uint8_t> out(pcm.size() / 320 * 65);
  for (std::size_t b = 0; b < pcm.size() / 320; ++b) {
    // Each block holds two 160-sample frames, the first at byte 0 and the second at byte 32. The
    // calls must come in this order for the handle's alternation to line up.
    gsm_encode(h, &pcm[b * 320], &out[b * 65]);
    gsm_encode(h, &pcm[b * 320 + 160], &out[b * 65 + 32]);
  }
  gsm_destroy(h);
  return out;
}

// Decodes at the same rate on both sides, so no rate change is asked of DecodeGsm; every other
// format field keeps its default. The 16-bit output length is bytes / 2.
std::vector<std::int16_t> Decode(Engine& e, const std::vector<std::uint8_t>& gsm, std::uint32_t rate) {
  GsmSourceFormat source;
  PcmTargetFormat target;
  source.samplesPerSec = target.samplesPerSec = rate;
  std::int16_t* pcm = nullptr;
  std::uint32_t bytes = 0;
  EXPECT_EQ(DecodeGsm(e, source, target, gsm.data(), static_cast<std::uint32_t>(gsm.size()), &pcm, &bytes), kDecodeOk);
  // The samples are copied out first, because the buffer came from the engine's block allocator
  // and goes back to it on the next line.
  std::vector<std::int16_t> out(pcm, pcm + bytes / 2);
  e.BlockRelease(pcm);
  return out;
}

TEST(GsmDecoder, DecodesWholeBlocksCloseToTheSignal) {
  Engine e(test::StableOptions());
  const std::vector<std::int16_t> signal = TestSignal(2880);
  std::vector<std::uint8_t> gsm = EncodeWav49(signal);
  // 2880 samples make 9 blocks of 65 bytes, which is 585.
  ASSERT_EQ(gsm.size(), 585u);
  const std::vector<std::int16_t> decoded = Decode(e, gsm, 11025);
  // Nine blocks of two 160-sample frames give exactly the 2880 samples that went in.
  ASSERT_EQ(decoded.size(), 2880u);
  // A lossy speech codec: the decoded wave follows the signal, both frames of every block.
  double error = 0.0, power = 0.0;
  for (std::size_t i = 0; i < decoded.size(); ++i) {
    error += std::pow(decoded[i] - signal[i], 2);
    power += std::pow(signal[i], 2);
  }
  // This is a signal-to-error ratio above 10 dB, meaning the error power is less than a tenth of
  // the signal power.
  EXPECT_GT(10.0 * std::log10(power / error), 10.0);
  // 18 frames is 2880 / 160, so this checks both frames of each of the nine blocks.
  for (std::size_t b = 0; b < 18; ++b) {
    double frame = 0.0;
    for (std::size_t i = 0; i < 160; ++i) frame += std::abs(decoded[b * 160 + i]);
    // A mean magnitude above 1000 per frame means a frame decoded as silence or near-silence fails
    // on its own, even when the overall ratio above still passes.
    EXPECT_GT(frame / 160, 1000.0) << "frame " << b;
  }
  // A partial block at the end counts for nothing.
  gsm.resize(gsm.size() + 40, 0x55);
  // 40 trailing bytes are fewer than the 65 of one block, so the output must equal the decode of
  // the 585 whole-block bytes.
  EXPECT_EQ(Decode(e, gsm, 11025), decoded);
}

TEST(GsmDecoder, RefusesFormatsItCannotDecode) {
  Engine e(test::StableOptions());
  // 65 zero bytes make exactly one whole block, so a refusal comes from the formats and not from
  // the data length.
  const std::vector<std::uint8_t> gsm(65, 0);
  GsmSourceFormat stereo;
  stereo.channels = 2;
  GsmSourceFormat zeroRate;
  zeroRate.samplesPerSec = 0;
  GsmSourceFormat mono;
  mono.samplesPerSec = 8000;
  PcmTargetFormat otherRate;
  otherRate.samplesPerSec = 16000;
  PcmTargetFormat same;
  same.samplesPerSec = 8000;
  // The three pairs are a stereo source, a zero source rate, and an 8000 Hz source asked for 16000
  // Hz output.
  for (auto [source, target] : {std::pair{stereo, same}, {zeroRate, same}, {mono, otherRate}}) {
    // For the zero-rate case the target is set to 0 as well, so the rates match and the zero
    // itself is the only reason left to refuse.
    if (source.samplesPerSec == 0) target.samplesPerSec = 0;
    // The outputs start as a non-null dummy pointer and a byte count of 7, so the checks below
    // show that a refusal overwrites both with null and 0.
    std::int16_t* pcm = reinterpret_cast<std::int16_t*>(1);
    std::uint32_t bytes = 7;
    EXPECT_EQ(DecodeGsm(e, source, target, gsm.data(), 65, &pcm, &bytes), kDecodeFailed);
    EXPECT_EQ(pcm, nullptr);
    EXPECT_EQ(bytes, 0u);
  }
}

// ---- sample list ----

struct Record {
  std::uint16_t slot;
  std::uint32_t rate;
  std::uint32_t bytes;
};

// Writes each record as its slot word followed by three 32-bit fields (rate, a constant 1234, byte
// count), each stored low half first, then the data packed two bytes per word, low byte first. The
// list ends with kEndOfSamples.
std::vector<std::uint16_t> SampleListWords(const std::vector<Record>& records) {
  std::vector<std::uint16_t> w;
  for (const Record& r : records) {
    w.push_back(r.slot);
    // The middle field is always 1234, and that value never appears among the byte rates the
    // decoder is handed in the walk test below.
    for (std::uint32_t v : {r.rate, 1234u, r.bytes}) {
      w.push_back(static_cast<std::uint16_t>(v));
      w.push_back(static_cast<std::uint16_t>(v >> 16));
    }
    // Data bytes: the record's slot number, so a decoder can tell records apart.
    for (std::uint32_t i = 0; i < (r.bytes + 1) / 2; ++i)
      w.push_back(static_cast<std::uint16_t>(r.slot | (2 * i + 1 < r.bytes ? r.slot << 8 : 0)));
  }
  w.push_back(kEndOfSamples);
  return w;
}

// Stands in for the codec: always the samples {0, 400, -400, 800}, or a failure for
// 16000 Hz; remembers what it was given.
struct FakeCall {
  GsmSourceFormat source;
  PcmTargetFormat target;
  std::uint8_t firstByte;
  std::uint32_t bytes;
};
// A global record, because the decoder is passed as a plain function. Tests that read it clear it
// first.
std::vector<FakeCall> fakeCalls;

std::int32_t FakeDecode(Engine& e, const GsmSourceFormat& source, const PcmTargetFormat& target,
                        const std::uint8_t* gsm, std::uint32_t bytes, std::int16_t** pcm, std::uint32_t* pcmBytes) {
  // The first byte is read only when the record has bytes, so an empty record is never read from.
  fakeCalls.push_back({source, target, bytes ? gsm[0] : std::uint8_t{0}, bytes});
  *pcm = nullptr;
  *pcmBytes = 0;
  // A 16000 Hz record fails only after both outputs have been cleared, matching the contract the
  // refusal test checks on the real decoder.
  if (source.samplesPerSec == 16000) return kDecodeFailed;
  static const std::int16_t kSamples[4] = {0, 400, -400, 800};
  *pcm = static_cast<std::int16_t*>(e.BlockAlloc(8));
  std::memcpy(*pcm, kSamples, 8);
  *pcmBytes = 8;
  return kDecodeOk;
}

// A slot buffer keeps the frame count in both lanes of element 0, with the frames from element 1
// on. The lanes are expected to be equal, and each value is scaled back by 32768 to compare with
// the 16-bit samples.
std::vector<double> SlotFrames(const Engine& e, int slot) {
  const Stereo* b = e.samples.slots[slot];
  std::vector<double> out;
  for (std::size_t i = 1; i <= static_cast<std::size_t>(b[0].l); ++i) {
    EXPECT_EQ(b[i].l, b[i].r);
    out.push_back(b[i].l * 32768.0);
  }
  return out;
}

// Each sample is followed by ratio − 1 straight-line steps toward the next one, where the ratio is
// 44100 / rate, and the last sample is held for the full ratio. At 22050 Hz: 0, 200, 400, 0, −400,
// 200, 800, 800.
TEST(SampleList, UpsamplesByTheRatioWithStepsTowardTheNextSample) {
  struct Case {
    std::uint32_t rate;
    std::vector<double> frames;  // times 32768
  } cases[] = {
      {44100, {0, 400, -400, 800}},
      {22050, {0, 200, 400, 0, -400, 200, 800, 800}},
      {11025, {0, 100, 200, 300, 400, 200, 0, -200, -400, -100, 200, 500, 800, 800, 800, 800}},
      {14700, {0, 400.0 / 3, 800.0 / 3, 400, 400 - 800.0 / 3, 400 - 1600.0 / 3, -400, 0, 400, 800, 800, 800}},
      {48000, {}},  // above 44100 Hz: an empty sample
      {0, {}},
  };
  for (const Case& c : cases) {
    Engine e(test::StableOptions());
    // The 65 data bytes are never looked at by the fake decoder, which always returns its four
    // samples. The frame count therefore depends only on the rate.
    e.image = SampleListWords({{3, c.rate, 65}});
    LoadSampleList(e, 0, FakeDecode);
    // Even the empty results for 48000 Hz and 0 Hz leave an allocated slot holding just the zero
    // count.
    ASSERT_NE(e.samples.slots[3], nullptr);
    EXPECT_EQ(e.samples.slots[3][0].l, static_cast<double>(c.frames.size()));
    EXPECT_EQ(e.samples.slots[3][0].r, static_cast<double>(c.frames.size()));
    const std::vector<double> got = SlotFrames(e, 3);
    ASSERT_EQ(got.size(), c.frames.size()) << c.rate;
    for (std::size_t i = 0; i < got.size(); ++i) EXPECT_NEAR(got[i], c.frames[i], 1e-9) << c.rate << " Hz frame " << i;
  }
}

TEST(SampleList, WalksRecordsKeepsByteRatesAndStoresFailuresEmpty) {
  Engine e(test::StableOptions());
  // Odd byte counts are padded; slot 40 is outside the table; slot 2 comes twice.
  e.image = SampleListWords({{2, 8000, 3}, {40, 11025, 1}, {5, 11025, 130}, {6, 16000, 7}, {2, 44100, 65}});
  fakeCalls.clear();
  LoadSampleList(e, 0, FakeDecode);
  struct Seen {
    std::uint32_t rate, byteRate, bytes;
    std::uint8_t firstByte;
  } want[] = {{8000, 0, 3, 2}, {11025, 2239, 130, 5}, {16000, 2239, 7, 6}, {44100, 8957, 65, 2}};
  // Five records give four decoder calls: slot 40 lies outside the table and is skipped without
  // decoding, and the walk still finds the records after it.
  ASSERT_EQ(fakeCalls.size(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    const FakeCall& c = fakeCalls[i];
    EXPECT_EQ(c.source.samplesPerSec, want[i].rate);
    EXPECT_EQ(c.source.avgBytesPerSec, want[i].byteRate) << "record " << i;
    EXPECT_EQ(c.target.samplesPerSec, want[i].rate);
    EXPECT_EQ(c.target.avgBytesPerSec, 2 * want[i].rate);
    EXPECT_EQ(c.bytes, want[i].bytes);
    EXPECT_EQ(c.firstByte, want[i].firstByte);
  }
  // The second record for slot 2 is at 44100 Hz, so ratio 1 gives 4 frames in place of the first
  // record's result.
  EXPECT_EQ(e.samples.slots[2][0].l, 4.0);   // the later record replaced the first
  // 11025 Hz is ratio 4, so the four fake samples become 16 frames.
  EXPECT_EQ(e.samples.slots[5][0].l, 16.0);
  ASSERT_NE(e.samples.slots[6], nullptr);     // the failed decode: an empty sample
  EXPECT_EQ(e.samples.slots[6][0].l, 0.0);
  EXPECT_EQ(e.samples.slots[6][0].r, 0.0);
  // Slot 31 is the table's last valid slot (the validator below accepts 31 and rejects 32). Slots
  // no record named stay null.
  for (int s : {0, 1, 3, 4, 7, 31}) EXPECT_EQ(e.samples.slots[s], nullptr) << s;
  // After a single flush, no block the loader queued for release is still waiting.
  e.FlushReleases();
  EXPECT_EQ(e.QueuedReleases(), 0u);
}

TEST(SampleList, LoadsRealRecordingsFromASong) {
  Engine scratch(test::StableOptions());
  // The 585-byte recording is odd in length, so the song image has to pad it to a whole word.
  const std::vector<std::uint8_t> slow = EncodeWav49(TestSignal(2880));           // 585 bytes: padded
  const std::vector<std::uint8_t> fast = EncodeWav49(TestSignal(640));            // 130 bytes
  // A separate engine decodes the same bytes so the expected frames come from the real codec's own
  // output.
  const std::vector<std::int16_t> s = Decode(scratch, slow, 11025);
  const std::vector<std::int16_t> t = Decode(scratch, fast, 44100);
  PatchBuilder b;
  b.Sample(0, 11025, 2239, slow);
  b.Sample(1, 44100, 8957, fast);
  const BuiltPatch patch = b.Build();
  const std::vector<std::uint8_t> sequence = test::SilentSequence(128);
  ValidationError error;
  ASSERT_TRUE(ValidateImage(patch.image.data(), patch.image.size(), patch.header, &error)) << error.Text();
  Engine e(test::StableOptions());
  LoadSong(e, test::View(patch, sequence));

  const Stereo* a = e.samples.slots[0];
  ASSERT_NE(a, nullptr);
  // 2880 samples at 11025 Hz are upsampled by 4, giving 11520 frames.
  EXPECT_EQ(a[0].l, 11520.0);
  EXPECT_EQ(a[0].r, 11520.0);
  for (std::size_t i = 0; i < 2879; ++i)
    for (int k = 0; k < 4; ++k)
      ASSERT_EQ(a[1 + 4 * i + k].l, ((s[i + 1] - s[i]) * (0.25 * k) + s[i]) / 32768.0) << i << "," << k;
  // The last sample has no successor, so it is held for all four frames.
  for (int k = 0; k < 4; ++k) EXPECT_EQ(a[1 + 4 * 2879 + k].l, s[2879] / 32768.0);
  const Stereo* c = e.samples.slots[1];
  ASSERT_NE(c, nullptr);
  ASSERT_EQ(c[0].l, 640.0);
  // At 44100 Hz the ratio is 1, so the 640 samples are stored unchanged.
  for (std::size_t i = 0; i < 640; ++i) ASSERT_EQ(c[1 + i].r, t[i] / 32768.0);
  for (int slot = 2; slot < kSampleSlots; ++slot) EXPECT_EQ(e.samples.slots[slot], nullptr);
}

TEST(SampleList, ValidatorRejectsRecordsTheLoaderCannotStore) {
  struct Case {
    std::uint16_t slot;
    std::uint32_t rate;
    std::size_t bytes;
    bool valid;
  } cases[] = {
      {31, 44100, 65, true}, {32, 44100, 65, false}, {0, 0, 65, false},
      {0, 48000, 65, false}, {0, 1, 65, true},       {0, 1, 1300, false},  // 1300 bytes at 1 Hz: 282 million frames
  };
  for (const Case& c : cases) {
    PatchBuilder b;
    // The byte rate is 0 and the data is all zeros, so validation can depend only on the slot, the
    // rate and the length.
    b.Sample(c.slot, c.rate, 0, std::vector<std::uint8_t>(c.bytes, 0));
    const BuiltPatch patch = b.Build();
    ValidationError error;
    EXPECT_EQ(ValidateImage(patch.image.data(), patch.image.size(), patch.header, &error), c.valid)
        << "slot " << c.slot << " at " << c.rate << " Hz: " << error.Text();
  }
}

// ---- the sound-bank scan ----

struct Bytes {
  std::vector<std::uint8_t> v;
  Bytes& Text(const char* s) {
    v.insert(v.end(), s, s + std::strlen(s));
    return *this;
  }
  Bytes& U32(std::uint32_t x) {
    for (int i = 0; i < 4; ++i) v.push_back(static_cast<std::uint8_t>(x >> (8 * i)));
    return *this;
  }
  Bytes& U16(std::uint16_t x) {
    v.push_back(static_cast<std::uint8_t>(x));
    v.push_back(static_cast<std::uint8_t>(x >> 8));
    return *this;
  }
  Bytes& Byte(std::uint8_t x) {
    v.push_back(x);
    return *this;
  }
  // Writes the body's true size in the size field, then adds one zero pad byte after an odd body,
  // as RIFF chunks are laid out.
  Bytes& Chunk(const char* id, const std::vector<std::uint8_t>& body) {
    Text(id).U32(static_cast<std::uint32_t>(body.size()));
    v.insert(v.end(), body.begin(), body.end());
    if (body.size() & 1) v.push_back(0);
    return *this;
  }
};

// Returns waveLength[w] frames of wave w, checks that the lanes match, and scales back by 32768.
std::vector<double> Wave(const Engine& e, int w) {
  std::vector<double> out;
  for (std::uint32_t i = 0; i < e.samples.waveLength[w]; ++i) {
    EXPECT_EQ(e.samples.waveData[w][i].l, e.samples.waveData[w][i].r);
    out.push_back(e.samples.waveData[w][i].l * 32768.0);
  }
  return out;
}

std::uint32_t Scan(Engine& e, const std::vector<std::uint8_t>& bytes) {
  return ScanSoundBank(e, bytes.data(), static_cast<std::uint32_t>(bytes.size()));
}

TEST(SoundBankScan, HoldsEachValueForTwoFramesAndResumesAfterTheChunk) {
  Engine e(test::StableOptions());
  // An odd-sized chunk (its last byte and pad are skipped), samples that spell "data",
  // and a chunk of 1000 bytes.
  Bytes b;
  // The header size is 0 and the form is junk. The scan below still finds its chunks by searching
  // for "data" anywhere in the bytes.
  b.Text("RIFF").U32(0).Text("DLS xx");
  // Each 16-bit value fills two frames, and the wave has as many frames as the chunk has bytes.
  // Here 5 bytes give 1000, 1000, −2000, −2000, and a lone trailing byte that becomes a 0 frame.
  b.Text("data").U32(5).U16(1000).U16(static_cast<std::uint16_t>(-2000)).Byte(0x7F).Byte(0);
  // "data" here is the LIST type, and it is still taken as a chunk of 8 bytes. Its samples begin
  // with the text "data" itself, which becomes the values 24932 and 24948 and is not scanned again
  // as a chunk.
  b.Text("LIST").Text("data").U32(8).Text("data").U16(16384).U16(0x8000);
  // The scan resumes one byte after the samples: a chunk right behind them is missed.
  b.Text("data").U32(2).U16(7).Text("LIST");
  Bytes big;
  for (int k = 0; k < 500; ++k) big.U16(static_cast<std::uint16_t>(k * 60 - 15000));
  // A 1000-byte body is even, so Chunk adds no pad, and it becomes a 1000-frame wave 2.
  b.Chunk("data", big.v);
  // The return value is the number of bytes scanned, here the whole buffer.
  EXPECT_EQ(Scan(e, b.v), b.v.size());
  EXPECT_EQ(Wave(e, 0), (std::vector<double>{1000, 1000, -2000, -2000, 0}));
  EXPECT_EQ(Wave(e, 1), (std::vector<double>{24932, 24932, 24948, 24948, 16384, 16384, -32768, -32768}));
  const std::vector<double> w2 = Wave(e, 2);
  ASSERT_EQ(w2.size(), 1000u);
  for (int k = 0; k < 500; ++k) {
    EXPECT_EQ(w2[2 * k], k * 60 - 15000);
    EXPECT_EQ(w2[2 * k + 1], k * 60 - 15000);
  }
  // The chunk that was missed leaves no fourth wave.
  EXPECT_EQ(e.samples.waveLength[3], 0u);
  EXPECT_EQ(e.samples.waveData[3], nullptr);
}

TEST(SoundBankScan, NeverReadsPastTheBytesRead) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> bytes;
    std::vector<std::uint32_t> lengths;
  } cases[] = {
      {"no chunk", Bytes().Text("RIFF....WAVEfmt ").v, {}},
      {"\"data\" as the last bytes", Bytes().Text("xxxdata").v, {0}},
      {"a cut size field", Bytes().Text("xdata").Byte(9).Byte(0).v, {0}},
      {"a size beyond the end", Bytes().Text("data").U32(1000).U16(256).U16(512).Byte(1).v, {5}},
  };
  for (const Case& c : cases) {
    Engine e(test::StableOptions());
    Scan(e, c.bytes);
    for (std::size_t w = 0; w < c.lengths.size(); ++w) EXPECT_EQ(e.samples.waveLength[w], c.lengths[w]) << c.name;
    // The slot after the last expected wave must remain unset.
    EXPECT_EQ(e.samples.waveData[c.lengths.size()], nullptr) << c.name;
  }
  Engine e(test::StableOptions());
  Scan(e, Bytes().Text("data").U32(1000).U16(256).U16(512).Byte(1).v);
  // The cut chunk's 5 bytes give two values held twice each, plus a 0 frame for the lone last
  // byte.
  EXPECT_EQ(Wave(e, 0), (std::vector<double>{256, 256, 512, 512, 0}));
  // A null buffer of zero length scans nothing.
  EXPECT_EQ(ScanSoundBank(e, nullptr, 0), 0u);
}

TEST(SoundBankScan, StopsAtTheLastWaveSlot) {
  Bytes b;
  // Each chunk is 2 bytes and is followed by one extra byte. The scan resumes one byte past the
  // samples, so without that byte each next chunk's "d" would be skipped.
  for (int w = 0; w < kDlsWaves + 3; ++w) b.Chunk("data", Bytes().U16(static_cast<std::uint16_t>(w)).v).Byte(0);
  Engine e(test::StableOptions());
  Scan(e, b.v);
  // Chunks fill the wave slots in order. The last slot holds chunk kDlsWaves − 1, and the three
  // extra chunks are ignored.
  EXPECT_EQ(Wave(e, kDlsWaves - 1), (std::vector<double>{kDlsWaves - 1, kDlsWaves - 1}));
}

// ---- the banks ----

struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<std::uint8_t>& bytes) {
    // The name combines gtest's random seed and the test name, so files from different tests and
    // runs do not share a path.
    path = (std::filesystem::temp_directory_path() /
            ("exemusic-bank-" + std::to_string(::testing::UnitTest::GetInstance()->random_seed()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name()))
               .string();
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
  }
  ~TempFile() { std::remove(path.c_str()); }
};

std::vector<std::uint8_t> Read(const std::string& path) {
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_TRUE(ReadSoundBank(path, &bytes, &error)) << error;
  return bytes;
}

TEST(SoundBankFile, CutsAFileAtTheScanLimit) {
  std::vector<std::uint8_t> bytes(kSoundBankLimit + 100, 0);
  // The RIFF size is the file length minus its 8-byte header, so the file is whole and only the
  // limit cuts it.
  const std::vector<std::uint8_t> head = Bytes().Text("RIFF").U32(kSoundBankLimit + 92).Text("DLS ").v;
  std::copy(head.begin(), head.end(), bytes.begin());
  const std::size_t at = kSoundBankLimit - 50;
  // The chunk header takes 8 of the 50 bytes left before the limit, so 42 sample bytes remain
  // inside it.
  std::memcpy(&bytes[at], "data\xC8\0\0\0", 8);  // 200 bytes announced, 42 before the limit
  TempFile file(bytes);
  const std::vector<std::uint8_t> read = Read(file.path);
  EXPECT_EQ(read.size(), kSoundBankLimit);
  Engine e(PlatformOptions(false, file.path));
  EXPECT_EQ(ScanSoundBank(e), kSoundBankLimit);
  // Cutting at the limit leaves 42 bytes, and so 42 frames.
  EXPECT_EQ(e.samples.waveLength[0], 42u);
  EXPECT_EQ(e.samples.waveLength[1], 0u);
}

// A SoundFont with an odd-sized chunk before its samples, eight sample frames and
// headers that are whole, cut off by the end of the samples, reversed and in ROM.
std::vector<std::uint8_t> TinySoundFont(std::uint16_t version = 2, std::uint16_t sampleType = 1) {
  Bytes smpl;
  // Eight 16-bit samples, 100 to 800, make a 16-byte sample chunk.
  for (int i = 0; i < 8; ++i) smpl.U16(static_cast<std::uint16_t>(100 * (i + 1)));
  auto header = [](const char* name, std::uint32_t start, std::uint32_t end, std::uint16_t type) {
    Bytes h;
    char n[20] = {};
    std::strncpy(n, name, 19);
    h.v.insert(h.v.end(), n, n + 20);
    // Follows the SoundFont 2 sample header layout: a 20-byte name, start, end, loop start, loop
    // end, rate, original pitch, correction, link and type, 46 bytes in all.
    h.U32(start).U32(end).U32(start).U32(end).U32(22050).Byte(60).Byte(0).U16(0).U16(type);
    return h.v;
  };
  Bytes shdr;
  // The ranges are: "a" 0..3 whole, "b" 5..12 past the 8 samples, "c" 4..2 reversed, "rom" with
  // the ROM type bit set, "d" 6..8, and the "EOS" terminator.
  for (auto& h : {header("a", 0, 3, sampleType), header("b", 5, 12, 1), header("c", 4, 2, 1),
                  header("rom", 1, 4, 0x8001), header("d", 6, 8, 1), header("EOS", 0, 0, 0)})
    shdr.v.insert(shdr.v.end(), h.begin(), h.end());
  Bytes info, sdta, pdta;
  // The 3-byte INAM text makes an odd-sized chunk ahead of the samples.
  info.Text("INFO").Chunk("ifil", Bytes().U16(version).U16(1).v).Chunk("INAM", Bytes().Text("odd").v);
  sdta.Text("sdta").Chunk("smpl", smpl.v);
  pdta.Text("pdta").Chunk("phdr", std::vector<std::uint8_t>(38, 0)).Chunk("shdr", shdr.v);
  Bytes body;
  body.Text("sfbk").Chunk("LIST", info.v).Chunk("LIST", sdta.v).Chunk("LIST", pdta.v);
  return Bytes().Chunk("RIFF", body.v).v;
}

TEST(SoundBankFile, PresentsASoundFontAsDataChunksInHeaderOrder) {
  // Each presented header becomes a "data" chunk followed by one zero byte: "a" gives 100..300,
  // "b" is cut to 600..800, "c" and "rom" are empty, "d" gives 700 and 800, and "EOS" gives
  // nothing.
  const std::vector<std::uint8_t> want = Bytes()
                                             .Text("data").U32(6).U16(100).U16(200).U16(300).Byte(0)
                                             .Text("data").U32(6).U16(600).U16(700).U16(800).Byte(0)
                                             .Text("data").U32(0).Byte(0)
                                             .Text("data").U32(0).Byte(0)
                                             .Text("data").U32(4).U16(700).U16(800).Byte(0)
                                             .v;
  const std::vector<std::uint8_t> font = TinySoundFont();
  std::istringstream in(std::string(font.begin(), font.end()));
  EXPECT_EQ(PresentSoundFont(in), want);
  // A limit of 20 cuts the presented bytes to their first 20.
  EXPECT_EQ(PresentSoundFont(in, 20), std::vector<std::uint8_t>(want.begin(), want.begin() + 20));
  std::istringstream notAFont("RIFF\x04\0\0\0WAVE");
  EXPECT_TRUE(PresentSoundFont(notAFont).empty());

  // Read from a file, the bank is recognised by its content and scanned as waves.
  TempFile file(font);
  // Reading the file gives the same bytes that presenting the stream did, so the scan sees a
  // SoundFont in the same form as a DLS bank.
  EXPECT_EQ(Read(file.path), want);
  Engine e(PlatformOptions(false, file.path));
  ScanSoundBank(e);
  EXPECT_EQ(Wave(e, 1), (std::vector<double>{600, 600, 700, 700, 800, 800}));
  // Header "d" holds two samples, and each is held for two frames, giving 4 frames.
  EXPECT_EQ(e.samples.waveLength[4], 4u);
}

TEST(SoundBankFile, ChoosesTheBankOnce) {
  // "none" means no bank, while a named file is taken as it stands.
  EXPECT_EQ(ChooseSoundBank("none"), "");
  EXPECT_EQ(ChooseSoundBank("my.sf2"), "my.sf2");
  std::string error;
  EXPECT_TRUE(SoundBankReadable("none", &error));
  EXPECT_FALSE(SoundBankReadable("/nonexistent/bank.dls", &error));
  EXPECT_NE(error.find("/nonexistent/bank.dls"), std::string::npos);
  Engine e(PlatformOptions(false, "/nonexistent/bank.dls"));
  EXPECT_EQ(ScanSoundBank(e), 0u);
  EXPECT_EQ(e.samples.waveData[0], nullptr);
}

// Files named as banks that cannot be used: each is refused with its reason, and an
// engine given one scans no waves and keeps the reason for the program to report.
TEST(SoundBankFile, RefusesWhatCannotBeUsedAndSaysWhy) {
  const std::vector<std::uint8_t> font = TinySoundFont();
  // Returns a copy of the font with the given bytes written over it at the given offset.
  auto patched = [&](std::size_t at, const std::vector<std::uint8_t>& with) {
    std::vector<std::uint8_t> v = font;
    std::copy(with.begin(), with.end(), v.begin() + static_cast<std::ptrdiff_t>(at));
    return v;
  };
  auto offsetOf = [&](const char* id) {
    return static_cast<std::size_t>(std::search(font.begin(), font.end(), id, id + 4) - font.begin());
  };
  // Only the low byte of the size is read. That is enough here because the chunk holds 16 bytes,
  // which is why 16 + 100 = 116 appears in a reason below.
  const std::uint32_t smplSize = font[offsetOf("smpl") + 4];
  struct Case {
    const char* what;
    std::vector<std::uint8_t> bytes;
    const char* reason;
  } cases[] = {
      {"empty", {}, "it is empty"},
      {"too short", Bytes().Text("RIFF").v, "it is 4 bytes long, too short for a sound bank"},
      {"not RIFF", Bytes().Text("MThd").U32(6).Text("abcdefgh").v, "it starts with \"MThd\", not \"RIFF\""},
      {"unprintable magic", Bytes().U32(0x1B000100).Text("RIFFsfbk").v, "it starts with \"\\x00\\x01\\x00\\x1B\""},
      {"another RIFF form", Bytes().Text("RIFF").U32(4).Text("WAVE").v,
       "a RIFF file of form \"WAVE\", neither a DLS bank nor a SoundFont"},
      {"cut short", std::vector<std::uint8_t>(font.begin(), font.end() - 10),
       "it is cut short: its RIFF header announces"},
      {"samples cut short", patched(offsetOf("smpl") + 4, Bytes().U32(smplSize + 100).v),
       "its \"smpl\" chunk announces 116 bytes"},
      {"no sample headers", patched(offsetOf("shdr"), Bytes().Text("shdX").v),
       "a SoundFont without a \"shdr\" chunk"},
      {"compressed samples that are not Ogg Vorbis", TinySoundFont(3, 0x11),
       "its sample 0 (\"a\") is not an Ogg Vorbis stream"},
      {"DLS without waves", Bytes().Text("RIFF").U32(16).Text("DLS ").Chunk("colh", Bytes().U32(0).v).v,
       "a DLS bank without waves"},
  };
  for (const Case& c : cases) {
    TempFile file(c.bytes);
    // The vector starts with one byte so the check below can show that a refusal empties it.
    std::vector<std::uint8_t> bytes{1};
    std::string error;
    EXPECT_FALSE(ReadSoundBank(file.path, &bytes, &error)) << c.what;
    EXPECT_TRUE(bytes.empty()) << c.what;
    EXPECT_NE(error.find("the sound bank '" + file.path + "' cannot be used: "), std::string::npos) << c.what << ": " << error;
    EXPECT_NE(error.find(c.reason), std::string::npos) << c.what << ": " << error;
    // Every byte of the message must be printable. The magic 00 01 00 1B, for example, is shown as
    // escaped text.
    for (const char ch : error) EXPECT_TRUE(ch >= 0x20 && ch < 0x7F) << c.what << ": unprintable byte in " << error;
    EXPECT_FALSE(SoundBankReadable(file.path, &error)) << c.what;
    std::string problem;
    // The engine reports its problem through the pointer given here, and the check below expects
    // the same text that ReadSoundBank produced.
    Engine e(PlatformOptions(false, file.path, &problem));
    EXPECT_EQ(ScanSoundBank(e), 0u) << c.what;
    EXPECT_EQ(e.samples.waveData[0], nullptr) << c.what;
    EXPECT_EQ(problem, error) << c.what;
  }
  std::string error;
  std::vector<std::uint8_t> bytes;
  EXPECT_FALSE(ReadSoundBank(std::filesystem::temp_directory_path().string(), &bytes, &error));
  EXPECT_NE(error.find("it is a folder, not a file"), std::string::npos) << error;
  EXPECT_FALSE(ReadSoundBank("/nonexistent/bank.sf2", &bytes, &error));
  EXPECT_NE(error.find("cannot open: No such file or directory"), std::string::npos) << error;
  // No bank, and a bank that is used, leave no problem behind.
  EXPECT_TRUE(ReadSoundBank("", &bytes, &error));
  TempFile good(font);
  // The string starts out non-empty so the check below shows that a bank that is used clears it.
  std::string problem = "stale";
  Engine e(PlatformOptions(false, good.path, &problem));
  EXPECT_GT(ScanSoundBank(e), 0u);
  EXPECT_EQ(problem, "");
}

// One mono Ogg Vorbis stream of `samples` (in -1..1) at 22050 Hz.
std::vector<std::uint8_t> EncodeVorbis(const std::vector<float>& samples, int serial) {
  vorbis_info info;
  vorbis_info_init(&info);
  // Sets up a mono 22050 Hz encoder in variable-bit-rate mode at quality 0.6.
  EXPECT_EQ(vorbis_encode_init_vbr(&info, 1, 22050, 0.6f), 0);
  vorbis_comment comment;
  vorbis_comment_init(&comment);
  vorbis_dsp_state dsp;
  vorbis_analysis_init(&dsp, &info);
  vorbis_block block;
  vorbis_block_init(&dsp, &block);
  ogg_stream_state stream;
  // Each stream gets its own serial, since the streams are placed back to back in one sample
  // chunk.
  ogg_stream_init(&stream, serial);
  std::vector<std::uint8_t> out;
  ogg_page page;
  auto put = [&] {
    out.insert(out.end(), page.header, page.header + page.header_len);
    out.insert(out.end(), page.body, page.body + page.body_len);
  };
  ogg_packet id, comments, codebooks;
  vorbis_analysis_headerout(&dsp, &comment, &id, &comments, &codebooks);
  for (ogg_packet* p : {&id, &comments, &codebooks}) ogg_stream_packetin(&stream, p);
  while (ogg_stream_flush(&stream, &page)) put();
  float** buffer = vorbis_analysis_buffer(&dsp, static_cast<int>(samples.size()));
  std::copy(samples.begin(), samples.end(), buffer[0]);
  vorbis_analysis_wrote(&dsp, static_cast<int>(samples.size()));
  // Writing zero samples marks the end of input, so the encoder emits its last blocks and the
  // final page.
  vorbis_analysis_wrote(&dsp, 0);
  while (vorbis_analysis_blockout(&dsp, &block) == 1) {
    vorbis_analysis(&block, nullptr);
    vorbis_bitrate_addblock(&block);
    ogg_packet packet;
    while (vorbis_bitrate_flushpacket(&dsp, &packet)) {
      ogg_stream_packetin(&stream, &packet);
      while (ogg_stream_pageout(&stream, &page)) put();
    }
  }
  while (ogg_stream_flush(&stream, &page)) put();
  ogg_stream_clear(&stream);
  vorbis_block_clear(&block);
  vorbis_dsp_clear(&dsp);
  vorbis_comment_clear(&comment);
  vorbis_info_clear(&info);
  return out;
}

// A compressed SoundFont: two sines as Ogg Vorbis streams back to back in a sample chunk
// of odd size written without its pad byte, then a ROM sample.
TEST(SoundBankFile, ReadsACompressedSoundFont) {
  std::vector<std::vector<float>> sines;
  for (int n : {1000, 701}) {
    std::vector<float> v(static_cast<std::size_t>(n));
    // The second sine has twice the frequency and an odd count of 701 samples.
    for (int i = 0; i < n; ++i) v[static_cast<std::size_t>(i)] = static_cast<float>(0.5 * std::sin(0.0625 * i * (n == 1000 ? 1 : 2)));
    sines.push_back(v);
  }
  Bytes smpl, shdr;
  auto header = [&](const char* name, std::uint32_t start, std::uint32_t end, std::uint16_t type) {
    char n[20] = {};
    std::strncpy(n, name, 19);
    shdr.v.insert(shdr.v.end(), n, n + 20);
    shdr.U32(start).U32(end).U32(0).U32(0).U32(22050).Byte(60).Byte(0).U16(0).U16(type);
  };
  for (std::size_t k = 0; k < sines.size(); ++k) {
    const std::vector<std::uint8_t> ogg = EncodeVorbis(sines[k], static_cast<int>(k) + 7);
    const auto start = static_cast<std::uint32_t>(smpl.v.size());
    smpl.v.insert(smpl.v.end(), ogg.begin(), ogg.end());
    // Each header spans exactly its own stream's bytes, with type 0x11 and an ifil version of 3
    // below.
    header(k == 0 ? "low" : "high", start, static_cast<std::uint32_t>(smpl.v.size()), 0x11);
  }
  header("rom", 0, 4, 0x8011);
  // A sample whose range holds both streams: only the first is its own.
  header("both", 0, static_cast<std::uint32_t>(smpl.v.size()), 0x11);
  header("EOS", 0, 0, 0);
  // A zero byte is appended when needed so the sample chunk always has an odd size.
  if (smpl.v.size() % 2 == 0) smpl.Byte(0);
  Bytes sdta, pdta, body;
  sdta.Text("sdta").Text("smpl").U32(static_cast<std::uint32_t>(smpl.v.size()));
  sdta.v.insert(sdta.v.end(), smpl.v.begin(), smpl.v.end());  // no pad byte
  pdta.Text("pdta").Chunk("shdr", shdr.v);
  body.Text("sfbk").Chunk("LIST", Bytes().Text("INFO").Chunk("ifil", Bytes().U16(3).U16(0).v).v);
  // The LIST size is written by hand, so, unlike with Chunk, no pad byte follows the odd sample
  // chunk.
  body.Text("LIST").U32(static_cast<std::uint32_t>(sdta.v.size()));
  body.v.insert(body.v.end(), sdta.v.begin(), sdta.v.end());
  body.Chunk("LIST", pdta.v);
  const std::vector<std::uint8_t> font = Bytes().Chunk("RIFF", body.v).v;

  TempFile file(font);
  std::string problem;
  Engine e(PlatformOptions(false, file.path, &problem));
  ScanSoundBank(e);
  EXPECT_EQ(problem, "");
  // Each value is held for two frames; the lossy code keeps the sines within 2% (a shift
  // by one sample would be off by 3%).
  for (std::size_t k = 0; k < sines.size(); ++k) {
    const std::vector<double> wave = Wave(e, static_cast<int>(k));
    // Each decoded value fills two frames, so a wave has twice the source's sample count.
    ASSERT_EQ(wave.size(), 2 * sines[k].size()) << "wave " << k;
    double worst = 0;
    for (std::size_t i = 0; i < sines[k].size(); ++i) {
      EXPECT_EQ(wave[2 * i], wave[2 * i + 1]);
      worst = std::max(worst, std::abs(wave[2 * i] / 32768.0 - sines[k][i]));
    }
    EXPECT_LT(worst, 0.02) << "wave " << k;
  }
  // The ROM sample produces an empty wave.
  EXPECT_EQ(e.samples.waveLength[2], 0u);
  // The "both" range decodes only the first stream it holds, so it matches wave 0.
  EXPECT_EQ(Wave(e, 3), Wave(e, 0));
  // The terminator is not a wave, so slot 4 stays unset.
  EXPECT_EQ(e.samples.waveData[4], nullptr);

  // A stream whose first page is overwritten does not decode: the bank is refused.
  std::vector<std::uint8_t> damaged = font;
  // The first "OggS" marks the start of the first stream's first page.
  const auto at = static_cast<std::size_t>(std::search(damaged.begin(), damaged.end(), "OggS", "OggS" + 4) - damaged.begin());
  std::fill(damaged.begin() + static_cast<std::ptrdiff_t>(at), damaged.begin() + static_cast<std::ptrdiff_t>(at + 64), 0x55);
  TempFile bad(damaged);
  std::vector<std::uint8_t> bytes;
  std::string error;
  EXPECT_FALSE(ReadSoundBank(bad.path, &bytes, &error));
  EXPECT_NE(error.find("its sample 0 (\"low\") is not an Ogg Vorbis stream"), std::string::npos) << error;
}

TEST(SoundBankFile, ThePlatformSoundFontFillsEveryWave) {
  const std::string path = "/usr/share/sounds/sf2/TimGM6mb.sf2";
  if (!std::filesystem::exists(path)) GTEST_SKIP() << path << " is not installed";
  // ChooseSoundBank("") returns the system's default choice, and the test runs only when that
  // choice is this SoundFont.
  if (ChooseSoundBank("") != path) GTEST_SKIP() << "this system has a DLS bank: " << ChooseSoundBank("");
  // 520 sample headers of 5,731,056 PCM bytes in all.
  const std::vector<std::uint8_t> bank = Read(path);
  // Each presented chunk adds 9 bytes beyond its samples: a 4-byte id, a 4-byte size and the one
  // gap byte. That makes 520 × 9 plus the PCM bytes.
  EXPECT_EQ(bank.size(), 520u * 9 + 5731056u);
  std::string problem;
  Engine e(PlatformOptions(false, "", &problem));
  ScanSoundBank(e);
  EXPECT_EQ(problem, "");
  for (int w = 0; w < kDlsWaves; ++w) {
    ASSERT_GT(e.samples.waveLength[w], 0u) << "wave " << w;
    // Every wave length is even because each 16-bit value fills two frames.
    ASSERT_EQ(e.samples.waveLength[w] % 2, 0u);
  }
}

}  // namespace
}  // namespace exemusic
