// Speech nodes and the text-to-speech layer behind them.
#include <gtest/gtest.h>

#include "engine/engine.h"
#include "platform/platform.h"
#include "platform/speech_engine.h"
#include "samples/sample_player.h"
#include "samples/speech.h"
#include "test_util.h"

namespace exemusic {
namespace {

// Every expected value is only the inside of the result: the loop adds the outer speak element, so
// the empty input must come back as a bare speak element with nothing in it.
TEST(SpeechMarkup, TranslatesTheTagsTheSynthesiserKnows) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"<lang langid=\"409\"/>\nHello", "<voice xml:lang=\"en-us\">\nHello</voice>"},
      {"<LANG LANGID='809'>a</LANG>b", "<voice xml:lang=\"en-gb\">a</voice>b"},
      {"<lang langid=\"9999\"/>x", "x"},
      {"a<silence msec=\"250\"/>b", "a<break time=\"250ms\"/>b"},
      {"<emph>big</emph> deal", "<emphasis>big</emphasis> deal"},
      {"<rate speed=\"-5\">slow</rate>", "<prosody rate=\"58%\">slow</prosody>"},
      {"<rate absspeed=\"12\"/>fast", "<prosody rate=\"300%\">fast</prosody>"},
      {"<pitch middle=\"-3\">low</pitch><pitch absmiddle=\"0\"/>mid", "<prosody pitch=\"-3st\">low</prosody><prosody pitch=\"+0st\">mid</prosody>"},
      {"<volume level=\"50\">soft</volume>", "<prosody volume=\"50%\">soft</prosody>"},
      // An empty tag holds until its enclosing element ends.
      {"<volume level=\"80\"><pitch middle=\"2\"/>x</volume>y",
       "<prosody volume=\"80%\"><prosody pitch=\"+2st\">x</prosody></prosody>y"},
      {"<emph>x</volume>y", "<emphasis>xy</emphasis>"},
      {"<bookmark mark=\"a\"/>x<voice required=\"Gender=Female\">y</voice><rate>z</rate>", "xyz"},
      {"<?xml version=\"1.0\"?><!-- a <comment> -->x", "x"},
      {"Tom & Jerry <3 > 2 &amp; &#65; &#x42; &bogus;", "Tom &amp; Jerry &lt;3 &gt; 2 &amp; &#65; &#x42; &amp;bogus;"},
      // References to characters XML forbids stay text.
      {"&#23;&#x0; &#xD800; &#x110000; &#X41; &#9;", "&amp;#23;&amp;#x0; &amp;#xD800; &amp;#x110000; &amp;#X41; &#9;"},
      {"caf\xE9 \x80 \x93q\x94\x01", "caf\xC3\xA9 \xE2\x82\xAC \xE2\x80\x9Cq\xE2\x80\x9D "},
      {"", ""},
  };
  // Streaming the input into the expectation names the case that failed.
  for (const Case& c : cases)
    EXPECT_EQ(TranslateSpeechMarkup(c.in), std::string("<speak>") + c.out + "</speak>") << c.in;
}

// Stands in for the synthesiser: answers every text with the same bytes.
class FakeSpeech : public SpeechSynth {
 public:
  explicit FakeSpeech(std::vector<std::uint8_t> bytes) : bytes_(std::move(bytes)) {}
  // Appends to whatever the buffer already holds instead of replacing it, and never fails, so a
  // Speech node given this synthesiser always has its bytes.
  bool Speak(std::string_view text, std::vector<std::uint8_t>* pcm) override {
    texts.emplace_back(text);
    pcm->insert(pcm->end(), bytes_.begin(), bytes_.end());
    return true;
  }
  // Each spoken text in call order; the tests count calls by its size.
  std::vector<std::string> texts;

 private:
  std::vector<std::uint8_t> bytes_;
};

// Copies exactly n bytes, so embedded NULs are kept and nothing is added at the end: Text("hello",
// 6) includes the terminator and Text("abc", 3) has none.
std::vector<std::uint8_t> Text(const char* s, std::size_t n) { return std::vector<std::uint8_t>(s, s + n); }

// A Speech node with `block` as its data block, played by a SamplePlayer at its own speed.
test::ProbeRun PlaySpeech(const std::vector<std::uint8_t>& block, SpeechSynth* synth, std::uint32_t samples,
                          Ref* speechNode = nullptr) {
  PatchBuilder b;
  // The node has no inputs; everything it says comes from its data block.
  const Ref speech = b.Add(kSpeechType, {});
  b.DataBlock(speech, block);
  const Ref zero = b.Const(0.0f);
  // The Speech node is the player's first input and the other six are zero constants.
  const Ref player = b.Add(kSamplePlayerType, {speech, zero, zero, zero, zero, zero, zero}, {0x0001});
  if (speechNode) *speechNode = speech;
  EngineOptions options = test::StableOptions();
  // A null synth is allowed and leaves the node with no source.
  options.speech = synth;  // loading speaks the text
  return test::RunProbe(b, player, samples, {}, options);
}

TEST(Speech, SpeaksOnceAndOffersWholeSamples) {
  // Five bytes: two whole samples and a dropped last byte.
  FakeSpeech fake({0x00, 0x40, 0x00, 0xC0, 0x7F});
  Ref node;
  // Twenty-eight bytes with nothing after the last k: the NUL after "Hi" is inside the block, so
  // only the text before it may be spoken.
  const std::vector<std::uint8_t> block = Text("<lang langid=\"409\"/>\nHi\0junk", 28);
  test::ProbeRun run = PlaySpeech(block, &fake, 64, &node);
  ASSERT_EQ(fake.texts.size(), 1u);
  EXPECT_EQ(fake.texts[0], "<lang langid=\"409\"/>\nHi");
  Node& n = *run.NodeOf(node);
  const SpeechState& s = StateOf<SpeechState>(n);
  EXPECT_EQ(s.active.l, 1.0);
  EXPECT_EQ(s.active.r, 1.0);
  ASSERT_EQ(s.sourceLength.l, 2.0);
  EXPECT_EQ(s.sourceLength.r, 2.0);
  // The node's buffer is the decoded source itself.
  EXPECT_EQ(n.buffer, s.sourceData);
  EXPECT_EQ(s.sourceData[0].l, 0.5);
  EXPECT_EQ(s.sourceData[1].r, -0.5);
  EXPECT_EQ(n.out.l, 0.0);
  // Played at its own speed: the first frame, then (almost) the second, then silence.
  const std::vector<float> left = test::Lane(run.frames, 0);
  EXPECT_EQ(left[0], 0.5f);
  EXPECT_NEAR(left[1], -0.5f, 1e-6);
  // ASSERT stops at the first non-silent frame and reports its index.
  for (std::size_t i = 2; i < left.size(); ++i) ASSERT_EQ(left[i], 0.0f) << i;
}

TEST(Speech, SpeaksWhileTheSongLoadsSoRenderingCallsNoAllocator) {
  // Twenty thousand bytes at two bytes a sample give the ten thousand samples checked below.
  FakeSpeech fake(std::vector<std::uint8_t>(20000, 0x10));
  PatchBuilder b;
  const Ref speech = b.Add(kSpeechType, {});
  b.DataBlock(speech, Text("Hello", 5));
  const Ref zero = b.Const(0.0f);
  const Ref player = b.Add(kSamplePlayerType, {speech, zero, zero, zero, zero, zero, zero}, {0x0001});
  EngineOptions options = test::StableOptions();
  options.speech = &fake;
  // Each flag starts at the opposite of its expected value, so the expectations also fail if the
  // prepare callback never runs.
  bool spokenBeforeRendering = false, offeredBeforeRendering = true;
  const test::ProbeRun run = test::RunProbe(
      b, player, 256,
      [&](Engine& e) {
        // The callback runs after the song is loaded and before rendering starts, so one text here
        // means it was spoken at load.
        spokenBeforeRendering = fake.texts.size() == 1;
        // Offered from the node's first evaluation on, as when it was spoken then.
        offeredBeforeRendering = SourceLength(*e.nodeTable[b.Build().nodeWords.at(speech.id)]).l != 0.0;
      },
      options);
  EXPECT_TRUE(spokenBeforeRendering);
  EXPECT_FALSE(offeredBeforeRendering);
  EXPECT_EQ(fake.texts.size(), 1u);
  EXPECT_EQ(StateOf<SpeechState>(*run.NodeOf(speech)).sourceLength.l, 10000.0);
  EXPECT_EQ(run.engine->AllocationsWhileRendering(), 0u);
}

TEST(Speech, TextStopsAtTheEndOfItsBlock) {
  // No bytes at all: this test only looks at the text handed over.
  FakeSpeech fake({});
  PlaySpeech(Text("abc", 3), &fake, 16);
  ASSERT_EQ(fake.texts.size(), 1u);
  EXPECT_EQ(fake.texts[0], "abc");
}

TEST(Speech, WithoutASynthesiserTheSourceStaysEmpty) {
  Ref node;
  // Six bytes take in the literal's terminator.
  test::ProbeRun run = PlaySpeech(Text("hello", 6), nullptr, 32, &node);
  const SpeechState& s = StateOf<SpeechState>(*run.NodeOf(node));
  // The node still reports itself active even though it has nothing to play.
  EXPECT_EQ(s.active.l, 1.0);
  EXPECT_EQ(s.sourceLength.l, 0.0);
  EXPECT_EQ(s.sourceData, nullptr);
  for (float v : run.frames) ASSERT_EQ(v, 0.0f);
  // The platform's options carry its synthesiser unless speech is turned off.
  EXPECT_EQ(PlatformOptions(false, "none").speech, nullptr);
  EXPECT_EQ(PlatformOptions(true, "none").speech, SystemSpeech());
}

TEST(SystemSpeech, SpeaksAPhraseAt44100Hz) {
  std::vector<std::uint8_t> plain, paused;
  // A failing first call means the platform has no working synthesiser; later calls must then
  // succeed.
  if (!SystemSpeech()->Speak("<lang langid=\"409\"/>\nHello world", &plain)) GTEST_SKIP() << "no speech synthesiser";
  ASSERT_TRUE(SystemSpeech()->Speak("<lang langid=\"409\"/>\nHello <silence msec=\"1000\"/>world", &paused));
  // Bytes / 2 gives samples and / 44100 gives seconds, so a phrase must last between 0.3 and 3
  // seconds.
  const double seconds = plain.size() / 2 / 44100.0;
  EXPECT_GT(seconds, 0.3);
  EXPECT_LT(seconds, 3.0);
  // The second of silence adds 44100 samples, give or take what speaking around it changes.
  const double added = (static_cast<double>(paused.size()) - static_cast<double>(plain.size())) / 2;
  // Ten percent either way: the pause must add between 39690 and 48510 samples.
  EXPECT_NEAR(added, 44100.0, 4410.0);
  int loud = 0;
  // The bound stops before an odd last byte.
  for (std::size_t i = 0; i + 1 < plain.size(); i += 2) {
    // Little-endian pair into a signed 16-bit sample; the cast makes values with the top bit set
    // negative.
    const auto v = static_cast<std::int16_t>(plain[i] | (plain[i + 1] << 8));
    loud += std::abs(v) > 3000;
  }
  EXPECT_GT(loud, 1000);
}

TEST(SystemSpeech, ATextSoundsTheSameWhateverWasSpokenBefore) {
  std::vector<std::uint8_t> first, between, again;
  if (!SystemSpeech()->Speak("The same words twice", &first)) GTEST_SKIP() << "no speech synthesiser";
  ASSERT_TRUE(SystemSpeech()->Speak("<pitch middle=\"5\">Something else</pitch>", &between));
  ASSERT_TRUE(SystemSpeech()->Speak("The same words twice", &again));
  // Byte-identical output shows that the pitch markup in between leaves nothing behind in the
  // synthesiser.
  EXPECT_EQ(first, again);
}

TEST(SystemSpeech, ASpeechNodeRendersThroughThePlatformSynthesiser) {
  std::vector<std::uint8_t> probe;
  // A one-letter probe decides whether to skip before the longer render.
  if (!SystemSpeech()->Speak("a", &probe)) GTEST_SKIP() << "no speech synthesiser";
  Ref node;
  test::ProbeRun run =
      PlaySpeech(Text("<lang langid=\"409\"/>\nOne two\0", 28), SystemSpeech(), 4096, &node);
  const SpeechState& s = StateOf<SpeechState>(*run.NodeOf(node));
  // More than 0.2 seconds of speech: 8820 samples.
  EXPECT_GT(s.sourceLength.l, 0.2 * 44100);
  float peak = 0.0f;
  // The peak is taken over both lanes of all 4096 frames.
  for (float v : run.frames) peak = std::max(peak, std::abs(v));
  EXPECT_GT(peak, 0.01f);
}

}  // namespace
}  // namespace exemusic
