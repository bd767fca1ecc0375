#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <iterator>
#include <random>

#include "engine/node.h"
#include "engine/node_types.h"
#include "nodes/arithmetic.h"
#include "process_util.h"
#include "synth/node_list.h"
#include "synth/validate.h"
#include "test_util.h"
#include "tools/patchlang/compiler.h"
#include "tools/patchlang/decompiler.h"
#include "tools/patchlang/graph_view.h"
#include "tools/patchlang/image_model.h"
#include "tools/patchlang/types.h"
#include "tools/patchlang/wav_gsm.h"
#include "voices/readers.h"
#include "voices/voice_manager.h"

namespace exemusic::patchlang {
namespace {

// The failure is recorded with EXPECT, not ASSERT, so the caller goes on with whatever `p` holds.
// Tests that index the image therefore check that it is not empty first.
CompiledPatch MustCompile(const std::string& text, const std::string& path = "test.patch") {
  CompiledPatch p;
  std::string error;
  EXPECT_TRUE(CompilePatchText(text, path, &p, &error)) << error;
  return p;
}

// `error` starts empty, so if the text compiles after all, the callers' searches for a message or
// position fail as well as this check.
std::string CompileError(const std::string& text, const std::string& path = "test.patch") {
  CompiledPatch p;
  std::string error;
  EXPECT_FALSE(CompilePatchText(text, path, &p, &error)) << "compiled although it should not";
  return error;
}

// Decompiles and compiles again; the image and header must come back word for word.
void ExpectRoundTrip(const std::vector<std::uint16_t>& image, const PatchHeader& header, const std::string& what) {
  std::string text, error;
  ASSERT_TRUE(DecompileImage(image, header, &text, &error)) << what << ": " << error;
  CompiledPatch back;
  ASSERT_TRUE(CompilePatchText(text, "decompiled.patch", &back, &error)) << what << ": " << error << "\n" << text;
  EXPECT_EQ(HeaderText(back.header), HeaderText(header)) << what << "\n" << text;
  ASSERT_EQ(back.image.size(), image.size()) << what << "\n" << text;
  for (std::size_t w = 0; w < image.size(); ++w)
    ASSERT_EQ(back.image[w], image[w]) << what << ": word " << w << " differs\n" << text;
}

// memcpy keeps the exact bit pattern, so -0.0f (0x80000000) and NaN payloads stay distinct from
// 0.0f and from each other when constants are compared.
std::uint32_t FloatBits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// ---- random images: valid by construction, then filtered by the validator ----

class ImageGenerator {
 public:
  // The same seed always yields the same image, which is why the round-trip test names the seed on
  // failure.
  explicit ImageGenerator(std::uint32_t seed) : rng_(seed) {}

  // The order matters. AnyConstant, called during MakeGraph, needs the pools that MakeConstants
  // fills, and Emit needs the finished node list to assign words. The vectors are only ever
  // appended to, so one generator makes one image.
  bool Make(std::vector<std::uint16_t>* image, PatchHeader* header) {
    MakeConstants();
    MakeGraph();
    return Emit(image, header);
  }

 private:
  // An input before layout: an index into nodes_, mono_ or stereo_ according to `kind`. Emit turns
  // it into a word address.
  struct In {
    enum Kind { kNode, kMono, kStereo } kind;
    std::uint32_t id;
  };
  // One node to lay out. `word` is its address, set only in Emit. `params` holds up to two
  // parameter words, low word first. `bit7` is passed to MakeHead.
  struct Desc {
    int type;
    bool loadTime;
    bool bit7 = false;
    std::vector<In> inputs;
    std::uint32_t params = 0;
    std::uint32_t word = 0;
  };
  // The single random source for every choice, the final shuffle included.
  std::mt19937 rng_;
  // Raw 32-bit float patterns of the mono constants, two image words each.
  std::vector<std::uint32_t> mono_;
  // Left and right bit patterns of the stereo constants, four image words each.
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stereo_;
  // Every node description; In::id with kNode indexes this vector.
  std::vector<Desc> nodes_;
  // Indices into nodes_ of the fixed prefix: the root and, per channel, its output node and its
  // list node.
  int root_ = 0, outs_[16] = {}, lists_[16] = {};
  std::vector<int> free_;  // nodes laid out freely, in any order
  // The number of patterns written to the image. It is set before any VoiceManager parameters are
  // drawn, so their pattern bits can be kept in range.
  std::uint32_t patternCount_ = 0;

  // uniform_int_distribution includes both ends, so Rand(0, 99) < percent is true for exactly
  // `percent` of the 100 outcomes.
  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Rand(0, 99) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) { return v[Rand(0, static_cast<int>(v.size()) - 1)]; }

  // Each case of the switch has a one-in-ten chance: -0.0, +infinity, a quiet NaN with a payload,
  // or 32 fully random bits. The remaining six in ten come from the pool, which holds ordinary
  // values, a value near the float maximum and a subnormal (1e-40f).
  std::uint32_t RandomFloatBits() {
    static const std::vector<float> pool = {0.0f, 1.0f, 0.5f, 0.75f, -0.25f, 0.1f, 1e-7f, 3.0e38f, 1.0e-40f};
    switch (Rand(0, 9)) {
      case 0: return FloatBits(-0.0f);
      case 1: return FloatBits(std::numeric_limits<float>::infinity());
      // 0x7FC00000 is the quiet-NaN pattern, and ORing 0..0xFFFF into the low mantissa bits keeps
      // the value a NaN while varying its payload.
      case 2: return 0x7FC00000u | static_cast<std::uint32_t>(Rand(0, 0xFFFF));  // NaN with a payload
      case 3: return static_cast<std::uint32_t>(rng_());
      default: return FloatBits(Pick(pool));
    }
  }

  // There are at most four distinct bit patterns, drawn once, and every constant picks from them.
  // Equal constants at different indices therefore test how the compiler merges or keeps
  // duplicates. `mono` is at least 1, so mono_ is never empty.
  void MakeConstants() {
    // A small pool of values makes duplicate constants likely.
    int mono = Rand(1, 10), stereo = Rand(0, 4);
    std::vector<std::uint32_t> values;
    for (int i = 0; i < 4; ++i) values.push_back(RandomFloatBits());
    for (int i = 0; i < mono; ++i) mono_.push_back(Pick(values));
    for (int i = 0; i < stereo; ++i) stereo_.push_back({Pick(values), Pick(values)});
  }

  // A stereo constant is chosen 30% of the time when any exist; otherwise a mono one. Rand(0, size
  // - 1) is valid because mono_ has at least one entry.
  In AnyConstant() {
    if (!stereo_.empty() && Chance(30)) return {In::kStereo, static_cast<std::uint32_t>(Rand(0, int(stereo_.size()) - 1))};
    return {In::kMono, static_cast<std::uint32_t>(Rand(0, int(mono_.size()) - 1))};
  }

  // About one node in twenty gets the spare header bit. The index returned is the node's identity
  // until Emit gives it a word.
  int Add(int type, bool loadTime, std::vector<In> inputs, std::uint32_t params) {
    Desc d{type, loadTime, Chance(5), std::move(inputs), params};
    nodes_.push_back(d);
    return static_cast<int>(nodes_.size() - 1);
  }

  // Random parameter bits, unused ones included, that the type's own check accepts.
  std::uint32_t Params(int type) {
    const NodeTypeInfo* info = TypeInfo(type);
    // Only bits that the type's parameter words can hold are drawn: none for zero words, the low
    // 16 for one word, all 32 for two or more.
    std::uint32_t mask = info->paramWords >= 2 ? 0xFFFFFFFFu : info->paramWords == 1 ? 0xFFFFu : 0u;
    for (int tries = 0; tries < 20; ++tries) {
      // Half the draws are full random words and half are 0..15, so small field values, which many
      // fields use, turn up often.
      std::uint32_t p = (Chance(50) ? static_cast<std::uint32_t>(rng_()) : static_cast<std::uint32_t>(Rand(0, 15))) & mask;
      if (type == kVoiceManagerType && patternCount_ == 0) p &= ~0x000F0000u;  // no arpeggiator without patterns
      // Bits 24..28 are replaced by an existing pattern index. With at most two patterns, the
      // index is 0 or 1.
      if (type == kVoiceManagerType && patternCount_ > 0) p = (p & ~0x1F000000u) | (static_cast<std::uint32_t>(Rand(0, int(patternCount_) - 1)) << 24);
      // A type without a check accepts anything. A check that returns true rejects the bits, and
      // another draw follows, up to 20 tries.
      if (!info->checkParams || !info->checkParams(p)) return p;
    }
    // After 20 rejected draws, the node falls back to all-zero parameters.
    return 0;
  }

  // Constants, channel outputs and voice managers are left out because the generator places them
  // itself.
  std::vector<int> SignalTypes() const {
    std::vector<int> out;
    for (int t = 0; t < kTypeCount; ++t)
      if (TypeInfo(t) && t != kConstantType && t != kChannelOutType && t != kVoiceManagerType) out.push_back(t);
    return out;
  }

  int InputCount(int type) {
    const NodeTypeInfo* info = TypeInfo(type);
    // The count is minInputs plus 0..2 extra inputs, or 0..4 when the minimum is zero, capped at
    // kMaxInputs. For example, a minimum of 3 gives 3 to 5 inputs.
    return std::min(kMaxInputs, info->minInputs + Rand(0, info->minInputs == 0 ? 4 : 2));
  }

  // A node whose inputs are filled later from `pool` (nodes it may name) and constants.
  int Signal(bool loadTime) {
    int type = Pick(SignalTypes());
    int n = Add(type, loadTime, {}, Params(type));
    // The inputs are placeholders (mono constant 0) until Wire fills them. Being in free_ means
    // the node is laid out in shuffled order.
    nodes_[n].inputs.resize(InputCount(type), In{In::kMono, 0});
    free_.push_back(n);
    return n;
  }

  // Each input is a node from `pool` 60% of the time when the pool is not empty, else a constant.
  // The pool may hold `n` itself, so a node can feed itself.
  void Wire(int n, const std::vector<int>& pool) {
    for (In& in : nodes_[n].inputs)
      in = (!pool.empty() && Chance(60)) ? In{In::kNode, static_cast<std::uint32_t>(Pick(pool))} : AnyConstant();
  }

  void MakeGraph() {
    // The pattern count is fixed first so that Params for each voice manager can respect it.
    patternCount_ = static_cast<std::uint32_t>(Rand(0, 2));
    // Fixed prefix: root, channel outputs, channel lists.
    root_ = Add(Chance(50) ? 2 : (Chance(50) ? 0 : 15), true, {}, 0);
    for (int c = 0; c < 16; ++c) outs_[c] = Add(kChannelOutType, true, {}, 0);
    // A channel list starts with no inputs. Each voice manager of the channel is appended to it
    // later, so a channel without managers keeps an empty list.
    for (int c = 0; c < 16; ++c) lists_[c] = Add(Chance(80) ? 2 : 21, true, {}, 0);
    // Shared load-time effects, feeding each other (feedback included).
    std::vector<int> shared;
    // 0..5 load-time effects wired only among themselves, which produces feedback loops between
    // shared effects.
    for (int i = Rand(0, 5); i > 0; --i) shared.push_back(Signal(true));
    for (int n : shared) Wire(n, shared);
    // Voice managers and their templates; some channels stay empty.
    std::vector<int> templateRoots;
    for (int c = 0; c < 16; ++c) {
      // 60% of channels get no manager, and the rest get 1 to 3.
      for (int m = Chance(60) ? 0 : Rand(1, 3); m > 0; --m) {
        In tpl = AnyConstant();
        // 15% of managers keep the constant as their template input instead of a voice node.
        if (!Chance(15)) {
          // Reusing an earlier template root makes one template serve several managers, possibly
          // on different channels.
          if (!templateRoots.empty() && Chance(20)) {
            tpl = {In::kNode, static_cast<std::uint32_t>(Pick(templateRoots))};  // a shared template
          } else {
            std::vector<int> voice;
            // A fresh voice of 1 to 5 voice-time nodes, wired among themselves and to the shared
            // effects. Its last node becomes the template root.
            for (int i = Rand(1, 5); i > 0; --i) voice.push_back(Signal(false));
            std::vector<int> pool = voice;
            pool.insert(pool.end(), shared.begin(), shared.end());
            for (int n : voice) Wire(n, pool);
            tpl = {In::kNode, static_cast<std::uint32_t>(voice.back())};
            templateRoots.push_back(voice.back());
          }
        }
        std::vector<In> inputs{tpl};
        // Inputs 1 to 3 of the manager name a shared effect 20% of the time and are otherwise
        // constants.
        for (int k = 1; k < 4; ++k)
          inputs.push_back(!shared.empty() && Chance(20) ? In{In::kNode, static_cast<std::uint32_t>(Pick(shared))}
                                                          : AnyConstant());
        int manager = Add(kVoiceManagerType, true, inputs, Params(kVoiceManagerType));
        free_.push_back(manager);
        nodes_[lists_[c]].inputs.push_back({In::kNode, static_cast<std::uint32_t>(manager)});
      }
    }
    for (int c = 0; c < 16; ++c) {
      // Every output reads its channel's list and a volume constant.
      In signal{In::kNode, static_cast<std::uint32_t>(lists_[c])};
      In volume = AnyConstant();
      nodes_[outs_[c]].inputs = {signal, volume};
      if (Chance(10)) {  // an effect between the list and the output
        // The inserted Sum reads the list and a shared effect, or a constant when there is none.
        // The output is then rewired to it, so the list still has exactly one reader.
        int fx = Add(kSumType, true, {signal, !shared.empty() ? In{In::kNode, static_cast<std::uint32_t>(Pick(shared))} : AnyConstant()}, 0);
        free_.push_back(fx);
        nodes_[outs_[c]].inputs[0] = {In::kNode, static_cast<std::uint32_t>(fx)};
      }
    }
    // The mix reaches every channel and the shared effects.
    std::vector<In> mix;
    for (int c = 0; c < 16; ++c) mix.push_back({In::kNode, static_cast<std::uint32_t>(outs_[c])});
    // One Sum of all 16 outputs, the root's first input.
    int mixNode = Add(kSumType, true, mix, 0);
    free_.push_back(mixNode);
    std::vector<In> rootInputs{{In::kNode, static_cast<std::uint32_t>(mixNode)}};
    if (!shared.empty()) {
      std::vector<In> fx;
      for (int n : shared) fx.push_back({In::kNode, static_cast<std::uint32_t>(n)});
      // All shared effects are summed into the root's second input, so each of them is reachable.
      int fxSum = Add(kSumAltType, true, fx, 0);
      free_.push_back(fxSum);
      rootInputs.push_back({In::kNode, static_cast<std::uint32_t>(fxSum)});
    } else if (nodes_[root_].type != 2 || Chance(50)) {
      rootInputs.push_back(AnyConstant());
    }
    nodes_[root_].inputs = rootInputs;
    // Nodes nothing names, load-time and voice.
    for (int i = Rand(0, 2); i > 0; --i) {
      // 0 to 2 further nodes that nothing names, load-time or voice, wired only to shared effects.
      // They check that unreachable nodes survive the round trip.
      int n = Signal(Chance(50));
      Wire(n, shared);
    }
    // The shuffle draws from rng_, so the layout order differs from the creation order but is
    // still fixed by the seed.
    std::shuffle(free_.begin(), free_.end(), rng_);
  }

  bool Emit(std::vector<std::uint16_t>* image, PatchHeader* header) {
    // A node takes one head word, one word per input and its parameter words.
    auto size = [&](const Desc& d) { return 1 + d.inputs.size() + TypeInfo(d.type)->paramWords; };
    nodes_[root_].word = 0;
    // The fixed prefix: the root at word 0 and channel c's output at 3(c + 1), i.e. words 3, 6, …,
    // 48.
    for (int c = 0; c < 16; ++c) nodes_[outs_[c]].word = 3 * (c + 1);
    std::uint32_t w = kChannelListStart;
    for (int c = 0; c < 16; ++c) {
      nodes_[lists_[c]].word = w;
      // Channel lists follow each other from kChannelListStart with no gaps.
      w += static_cast<std::uint32_t>(size(nodes_[lists_[c]]));
    }
    std::vector<std::pair<std::uint32_t, std::uint16_t>> garbage;
    for (int n : free_) {
      // Gaps of zeros, and now and then a stray word.
      w += static_cast<std::uint32_t>(Chance(20) ? Rand(1, 3) : 0);
      if (Chance(5)) garbage.push_back({w++, static_cast<std::uint16_t>(rng_())});
      nodes_[n].word = w;
      w += static_cast<std::uint32_t>(size(nodes_[n]));
    }
    w += static_cast<std::uint32_t>(Chance(20) ? Rand(1, 2) : 0);  // trailing words before the constants
    PatchHeader h;
    // Mono constants take two words each and stereo ones four. For example, three mono and one
    // stereo constant starting at word 300 give stereoConstantsStart 306 and constantsEnd 310.
    h.constantsStart = w;
    h.stereoConstantsStart = w + 2 * static_cast<std::uint32_t>(mono_.size());
    h.constantsEnd = h.stereoConstantsStart + 4 * static_cast<std::uint32_t>(stereo_.size());
    // Everything before the constants starts at zero, so gaps read as zero words. The garbage is
    // written before the nodes, and the node words never include a garbage word.
    std::vector<std::uint16_t> img(h.constantsStart, 0);
    for (auto [at, v] : garbage) img[at] = v;
    // A reference is a node's word or a constant's address. The cast to 16 bits assumes the image
    // stays below 65536 words.
    auto ref = [&](const In& in) -> std::uint16_t {
      switch (in.kind) {
        case In::kNode: return static_cast<std::uint16_t>(nodes_[in.id].word);
        case In::kMono: return static_cast<std::uint16_t>(h.constantsStart + 2 * in.id);
        default: return static_cast<std::uint16_t>(h.stereoConstantsStart + 4 * in.id);
      }
    };
    // Each node is written as its head, then its input words, then its parameter words, low 16
    // bits first.
    for (const Desc& d : nodes_) {
      img[d.word] = MakeHead(d.type, static_cast<int>(d.inputs.size()), d.loadTime, d.bit7);
      for (std::size_t k = 0; k < d.inputs.size(); ++k) img[d.word + 1 + k] = ref(d.inputs[k]);
      for (int k = 0; k < TypeInfo(d.type)->paramWords; ++k)
        img[d.word + 1 + d.inputs.size() + k] = static_cast<std::uint16_t>(d.params >> (16 * k));
    }
    // Each 32-bit value is appended low half first, as the compiled images store constants.
    auto put32 = [&](std::uint32_t v) {
      img.push_back(static_cast<std::uint16_t>(v));
      img.push_back(static_cast<std::uint16_t>(v >> 16));
    };
    for (std::uint32_t v : mono_) put32(v);
    for (auto [l, r] : stereo_) {
      put32(l);
      put32(r);
    }
    // The pattern count comes first, then each pattern's words, of which the first is the loop
    // step.
    img.push_back(static_cast<std::uint16_t>(patternCount_));
    for (std::uint32_t p = 0; p < patternCount_; ++p) {
      // The loop step, now and then past the 32 steps (an arpeggiator using it is rejected).
      img.push_back(static_cast<std::uint16_t>(Chance(90) ? Rand(0, 31) : rng_()));
      // The remaining pattern words are zero 30% of the time, else random.
      for (int k = 1; k < kPatternWords; ++k) img.push_back(static_cast<std::uint16_t>(Chance(30) ? 0 : rng_()));
    }
    // Two bytes per word, low byte first. An odd count puts `pad` in the high byte of the last
    // word. For example, count 3 gives (b0 | b1 << 8) and (b2 | pad << 8).
    auto bytes = [&](int count) {
      int pad = Chance(20) ? Rand(1, 255) : 0;  // an odd length's pad byte need not be zero
      for (int i = 0; i < count; i += 2)
        img.push_back(static_cast<std::uint16_t>(Rand(0, 255) | ((i + 1 < count ? Rand(0, 255) : pad) << 8)));
    };
    // Data blocks belong to load-time nodes. The root and the prefix are always load-time, so
    // `owners` is never empty and Pick is valid.
    std::vector<int> owners;
    for (std::size_t n = 0; n < nodes_.size(); ++n)
      if (nodes_[n].loadTime) owners.push_back(static_cast<int>(n));
    // Each block is written as its owner's word, its byte length (0 to 9), then the bytes.
    int blocks = Rand(0, 3);
    img.push_back(static_cast<std::uint16_t>(blocks));
    for (int b = 0; b < blocks; ++b) {
      int length = Rand(0, 9);
      img.push_back(static_cast<std::uint16_t>(nodes_[Pick(owners)].word));
      img.push_back(static_cast<std::uint16_t>(length));
      bytes(length);
    }
    // 0 to 2 sample records, each a slot (usually 0..31, 5% of the time 32..40), a rate, a second
    // 32-bit value from 0 to 9000, a byte length (0 to 70), then the bytes.
    for (int s = Rand(0, 2); s > 0; --s) {
      int length = Rand(0, 70);
      img.push_back(static_cast<std::uint16_t>(Chance(95) ? Rand(0, 31) : Rand(32, 40)));
      put32(static_cast<std::uint32_t>(Pick(std::vector<int>{11025, 22050, 44100, 8000})));
      put32(static_cast<std::uint32_t>(Rand(0, 9000)));
      put32(static_cast<std::uint32_t>(length));
      bytes(length);
    }
    // The end marker closes the sample records.
    img.push_back(kEndOfSamples);
    *image = std::move(img);
    *header = h;
    // Emit never fails. Invalid images are left to the validator in the test.
    return true;
  }
};


// Every node of the tests reaches the mix through this root.
std::string WithRoot(const std::string& node, const std::string& rest = "") {
  // Summing x with the channel mix makes x reachable from the root, so the compiler and validator
  // treat it as a live load-time node.
  return "root = Sum(Sum(channels), x)\nx = " + node + "\n" + rest;
}

// Finds the word of `name` (the last match wins; 0 if it is absent), skips the head and `inputs`
// input words, and assembles `words` parameter words, low first. For example, with 4 inputs and 1
// word, this reads image[w + 5].
std::uint32_t ParamsOf(const CompiledPatch& p, const std::string& name, int inputs, int words) {
  std::uint32_t w = 0;
  for (const auto& [word, n] : p.names)
    if (n == name) w = word;
  std::uint32_t v = 0;
  for (int k = 0; k < words; ++k) v |= std::uint32_t{p.image[w + 1 + inputs + k]} << (16 * k);
  return v;
}

std::uint32_t WordOf(const CompiledPatch& p, const std::string& name) {
  for (const auto& [word, n] : p.names)
    if (n == name) return word;
  // A missing name fails the test but returns word 0, so the caller still reads the image instead
  // of crashing.
  ADD_FAILURE() << "no node " << name;
  return 0;
}

// The language knows every type of the engine, and each type's fields fit its parameter
// words without sharing a bit.
TEST(PatchLanguage, TypeTableCoversEveryEngineType) {
  // Each engine type except constants must have a language entry whose fields lie inside its
  // parameter words and do not overlap.
  for (int type = 0; type < kTypeCount; ++type) {
    const NodeTypeInfo* info = TypeInfo(type);
    if (!info || type == kConstantType) continue;
    const TypeLang* lang = LangFor(type);
    ASSERT_NE(lang, nullptr) << info->name << " (" << type << ") has no entry in the language's table";
    // `room` is the same mask as in ImageGenerator::Params, so a field past a one-word type's 16
    // bits is caught.
    std::uint32_t room = info->paramWords >= 2 ? 0xFFFFFFFFu : info->paramWords == 1 ? 0xFFFFu : 0u, used = 0;
    for (const FieldDef& f : lang->fields) {
      EXPECT_EQ(f.Mask() & ~room, 0u) << info->name << "." << f.name << " lies outside its parameter words";
      EXPECT_EQ(f.Mask() & used, 0u) << info->name << "." << f.name << " shares bits with another field";
      used |= f.Mask();
    }
    // The name-to-number lookup of the language must agree with the engine's for every named type.
    EXPECT_EQ(DefaultTypeNumber(TypeName(type)), TypeByName(info->name));
  }
}

TEST(PatchLanguage, FieldsPackIntoParameterBits) {
  struct Case {
    const char* node;
    int inputs;
    std::uint32_t params;
  } cases[] = {
      {"Envelope(0, 0, 0, 0, 0) { exponential, logGain }", 5, 0xC0},
      {"Oscillator(0, 0, 0, 0) { waveform: triangle, bipolar, tempoSync }", 4, 0xA03},
      {"Oscillator(0, 0, 0, 0) { waveform: rampPulse, negative }", 4, 0x104},
      {"SuperOscillator(0, 0, 0, 0, 0, 0) { waveform: saw, copies: 6, keytrack, randomPhase }", 6, 0x1E01},
      {"Biquad(0, 0, 0, 0) { mode: highShelf, quadratic, stages: 2 }", 4, 0x248},
      {"Biquad(0, 0, 0, 0) { mode: 5, bits: 0x30 }", 4, 0x35},  // a mode without a name, loose bits
      {"SvFilter(0, 0, 0) { lowpass, bandpass, keytrack, stages: 1 }", 3, 0x185},
      {"LaneSelect(0) { lane: right }", 1, 1},
      {"Compare(0, 0) { mode: notEqual }", 2, 3},
      {"Controller(1) { channel: 7, controller: 1 }", 1, 897},
      {"Shaper(0, 0, 0) { mode: fold }", 3, 5},
      {"Delay(0, 0) { samples }", 2, 1},
      {"FeedbackDelay(0, 0, 0, 0, 0) { pingPong }", 5, 0x80},
      {"SamplePlayer(0, 0, 0, 0, 0, 0, 0) { loop, slot: 4 }", 7, 0x48},
      {"BufferFx(0, 0, 0, 0, 0, 0) { mode: grains }", 6, 2},
      {"DlsWave() { wave: 83 }", 0, 83},
      {"SmoothHold(0, 0, 0) { gate, quadratic }", 3, 0x50},
      {"CycleTable(0, 0, 0, 0, 0) { fromInput, fixedLength }", 5, 0x2001},
      {"VoiceManager(0, 0, 0, 0)", 4, 0x7F00},
      {"VoiceManager(0, 0, 0, 0) { notes: 36..60, arp: down, octaves: 2, pattern: second, polyphony: 8, restart }", 4,
       36u | (60u << 8) | (2u << 16) | (2u << 20) | (1u << 24) | (3u << 29) | (1u << 31)},
  };
  for (const Case& c : cases) {
    // Two patterns are declared for every case so that "pattern: second" resolves. The pattern
    // index packed for it is then 1, the (1u << 24) of the expected value.
    CompiledPatch p = MustCompile(WithRoot(c.node, "pattern first {}\npattern second {}\n"));
    // A failed compile has already been reported by MustCompile, and indexing an empty image would
    // crash.
    if (p.image.empty()) continue;
    std::uint16_t head = p.image[WordOf(p, "x")];
    // The number of parameter words comes from the type written in the head, so a type override
    // changes how many words are read.
    int words = TypeInfo(HeadType(head))->paramWords;
    EXPECT_EQ(ParamsOf(p, "x", c.inputs, words), c.params) << c.node;
  }
  // The type number and the header's free bit.
  struct Head {
    const char* node;
    std::uint16_t header;
  } heads[] = {
      {"Multiply(1, 2) { type: 15 }", 0x8200 | 15},
      {"Sum(1) { type: 21, bit7 }", 0x8180 | 21},
      {"VoiceParam(1) { field: velocity }", 0x8100 | 67},
      {"VoiceParam(scale: 1) { type: 70 }", 0x8100 | 70},
  };
  // These cases compare the whole head word, which carries the type number, including overrides,
  // and the spare bit.
  for (const Head& h : heads) {
    CompiledPatch p = MustCompile(WithRoot(h.node));
    if (!p.image.empty()) {
      EXPECT_EQ(p.image[WordOf(p, "x")], h.header) << h.node;
    }
  }
}

TEST(PatchLanguage, ErrorsPointAtTheTextThatWroteTheWord) {
  struct Case {
    const char* text;
    const char* where;    // "line:col"
    const char* message;  // part of the message
  } cases[] = {
      {"root = Sum(Sum(channels))\nx = Foo(1)\n", "2:5", "unknown node type 'Foo'"},
      {"root = Sum(Sum(channels), nothing)\n", "1:27", "nothing is named 'nothing'"},
      {"root = Sum(Sum(channels), x)\nx = Envelope(0, 0, 0, 0, 0) { wobble }\n", "2:31",
       "Envelope has no field 'wobble' (fields: exponential, logGain)"},
      {"root = Sum(Sum(channels), x)\nx = SuperOscillator(0, 0, 0, 0, 0, 0) { copies: 8 }\n", "2:49",
       "copies must be 0 to 7"},
      {"root = Sum(Sum(channels), x)\nx = Envelope(atack: 0)\n", "2:14", "'atack' is not an input of Envelope"},
      {"root = Sum(Sum(channels), x)\nx = Pan(position: 0.5)\n", "2:1", "input 0 (signal) of 'x' is missing"},
      {"root = Sum(Sum(channels), x)\nx = VoiceManager(0, 0, 0, 0) { polyphony: 12 }\n", "2:43",
       "polyphony is 64, 32, 16 or 8 voices"},
      {"root = Sum(Sum(channels), x)\nx = Sum(1\n", "3:1", "expected ',' between inputs, found the end of the file"},
      {"root = Sum(Sum(channels), x)\nx = Sum(1)\nx = Sum(2)\n", "3:1", "'x' is declared twice"},
      // Rules of the image, found by the validator, at the word's place in the text:
      // a load-time node naming a voice node (the input word) ...
      {"template t {\n  v = Sum(1)\n}\nroot = Sum(Sum(channels), x)\nx = Sum(t.v)\n", "5:9",
       "'x': Sum input 0 of a load-time node names the voice node"},
      // ... a voice manager's pattern that does not exist (the header word) ...
      {"root = Sum(Sum(channels))\npattern {}\nchannel 0 {\n  m = VoiceManager(1, 0, 0, 0) { arp: up, pattern: 2 }\n}\n",
       "4:3", "'m': VoiceManager arpeggiates with pattern 2 but the image has 1 patterns"},
      // ... a channel list with parameter words, and a node over the fixed prefix.
      {"root = Sum(Sum(channels))\nchannel 3 {\n  list: DlsWave\n}\n", "2:1",
       "the channel list of channel 3 must be a load-time node without parameter words"},
      {"root = Sum(Sum(channels))\n@4 x = Sum(1)\n", "2:4", "'x' at word 4 overlaps 'ch0' at word 4"},
  };
  // Each error must begin with "test.patch:line:col: " (rfind at position 0 is a prefix test) and
  // contain the expected message.
  for (const Case& c : cases) {
    std::string error = CompileError(c.text);
    EXPECT_EQ(error.rfind(std::string("test.patch:") + c.where + ": ", 0), 0u) << c.text << "\n" << error;
    EXPECT_NE(error.find(c.message), std::string::npos) << c.text << "\n" << error;
  }
}

TEST(PatchLanguage, ReuseExpandsAsIfWrittenOut) {
  namespace fs = std::filesystem;
  // The patches are written into a fresh directory because includes are resolved next to the
  // including file.
  fs::path dir = test::TempDir("exemusic-patchlang-reuse");
  std::ofstream(dir / "voice.patch") << "# shared by every voice\n"
                                        "define pluck(wave, bright) {\n"
                                        "  env = Envelope(0, 0.2, 0, 0.3, 0.7)\n"
                                        "  osc = SuperOscillator(0, 0, 0.5, 0, 0, 1) { waveform: wave, keytrack }\n"
                                        "  tone = SvFilter(osc, bright, 0.2) { lowpass }\n"
                                        "  out = VoiceOut(tone, env, IsActive(env))\n"
                                        "}\n"
                                        "define bus(time) {\n"
                                        "  echo = FeedbackDelay(mixIn, time, 0.4, 0.2, 0.3)\n"
                                        "}\n";
  // `use … as left` gives the block's nodes the prefix `left.`, so the root can name left.echo.
  // The duplicate include must not define pluck twice.
  const std::string reused = "include \"voice.patch\"\n"
                             "include \"voice.patch\"\n"  // read once
                             "template lead = pluck(saw, 0.8)\n"
                             "template bass { use pluck(pulse, 0.3) }\n"
                             "mixIn = Sum(channels)\n"
                             "use bus(0.5) as left\n"
                             "use bus(0.75) as right\n"
                             "channel 0 { a = VoiceManager(lead, 0, 0, 0) }\n"
                             "channel 1 { b = VoiceManager(bass, 0, 0, 0) }\n"
                             "root = Sum(left.echo, right.echo)\n";
  const std::string written = "template lead {\n"
                              "  env = Envelope(0, 0.2, 0, 0.3, 0.7)\n"
                              "  osc = SuperOscillator(0, 0, 0.5, 0, 0, 1) { waveform: saw, keytrack }\n"
                              "  tone = SvFilter(osc, 0.8, 0.2) { lowpass }\n"
                              "  out = VoiceOut(tone, env, IsActive(env))\n"
                              "}\n"
                              "template bass {\n"
                              "  env = Envelope(0, 0.2, 0, 0.3, 0.7)\n"
                              "  osc = SuperOscillator(0, 0, 0.5, 0, 0, 1) { waveform: pulse, keytrack }\n"
                              "  tone = SvFilter(osc, 0.3, 0.2) { lowpass }\n"
                              "  out = VoiceOut(tone, env, IsActive(env))\n"
                              "}\n"
                              "mixIn = Sum(channels)\n"
                              "leftEcho = FeedbackDelay(mixIn, 0.5, 0.4, 0.2, 0.3)\n"
                              "rightEcho = FeedbackDelay(mixIn, 0.75, 0.4, 0.2, 0.3)\n"
                              "channel 0 { a = VoiceManager(lead.out, 0, 0, 0) }\n"
                              "channel 1 { b = VoiceManager(bass.out, 0, 0, 0) }\n"
                              "root = Sum(leftEcho, rightEcho)\n";
  // Compiling under dir/song.patch lets the relative include find voice.patch. The written-out
  // version needs no path.
  CompiledPatch a = MustCompile(reused, (dir / "song.patch").string());
  CompiledPatch b = MustCompile(written);
  EXPECT_EQ(HeaderText(a.header), HeaderText(b.header));
  // The two texts must yield the same words, which means that reuse adds nothing to the image.
  EXPECT_EQ(a.image, b.image);
  // The source-name map keeps the prefixed name of a node placed by `use`.
  EXPECT_EQ(a.names.at(WordOf(a, "left.echo")), "left.echo");
  // `templates` maps a node's word to its template's name, here for a node that came from the
  // expanded define.
  EXPECT_EQ(a.templates.at(WordOf(a, "bass.osc")), "bass");
  fs::remove_all(dir);
}

TEST(PatchLanguage, ConstantsPatternsAndDataLandWhereTheImageExpectsThem) {
  const std::string text =
      "const level = 0.25\n"
      "constants { 0.5  half = 0.5  (1, 2) }\n"
      "root = Sum(Sum(channels), x)\n"
      "x = Sum(0.5, half, level, (1, 2), (2, 1), 0.25, -0.0, f32(0x7FC00001), self)\n"
      "self = Add(self, 1)\n"  // feedback
      "loose = Add(@5, loose)\n"  // nothing reaches it, so it may name any word
      "@400 words { 7 8 }\n"
      "pattern loop 1 { repeat 16 { play 0 whole 127  rest whole } }\n"
      "speaker = Speech()\n"
      "text speaker \"hi\"\n"
      "data x \"abc\" pad 9\n";
  CompiledPatch p = MustCompile(text);
  ASSERT_FALSE(p.image.empty());
  const PatchHeader& h = p.header;
  EXPECT_EQ(h.constantsStart, 403u);  // the Speech node follows the raw words at 400 and 401
  // Mono constants: the table first, then literals in the order of the words naming them,
  // starting with the channels' volume (1.0) at word 4.
  auto mono = [&](int k) { return p.image[h.constantsStart + 2 * k] | (std::uint32_t{p.image[h.constantsStart + 2 * k + 1]} << 16); };
  // There are six mono constants: the table's 0.5, the named half (kept apart though its bits are
  // equal), the volume 1.0, 0.25 (shared by `level` and the literal), -0.0 (distinct from 0.0 by
  // its bits), and the NaN with payload 1.
  ASSERT_EQ(h.stereoConstantsStart - h.constantsStart, 2u * 6);
  std::uint32_t want[] = {FloatBits(0.5f), FloatBits(0.5f), FloatBits(1.0f), FloatBits(0.25f), FloatBits(-0.0f), 0x7FC00001u};
  for (int k = 0; k < 6; ++k) EXPECT_EQ(mono(k), want[k]) << "mono constant " << k;
  EXPECT_EQ(h.constantsEnd - h.stereoConstantsStart, 4u * 2);  // (1, 2) and (2, 1)
  std::uint32_t x = WordOf(p, "x");
  EXPECT_EQ(p.image[x + 1], h.constantsStart);      // 0.5: the first constant with its bits
  EXPECT_EQ(p.image[x + 2], h.constantsStart + 2);  // half: the named copy
  EXPECT_EQ(p.image[x + 3], h.constantsStart + 6);  // level, the same constant as the literal 0.25
  EXPECT_EQ(p.image[x + 6], h.constantsStart + 6);
  EXPECT_EQ(p.image[x + 4], h.stereoConstantsStart);
  EXPECT_EQ(p.image[x + 5], h.stereoConstantsStart + 4);
  std::uint32_t self = WordOf(p, "self");
  // A node may name itself: the feedback input is simply its own word.
  EXPECT_EQ(p.image[self + 1], self);
  // A raw @5 reference is stored as the bare word 5, without checking what lies there.
  EXPECT_EQ(p.image[WordOf(p, "loose") + 1], 5u);
  // The raw words block writes 7 and 8 at words 400 and 401.
  EXPECT_EQ(p.image[400], 7u);
  // Pattern table, then the data blocks in the order written: "hi\0" (odd, padded with 0)
  // and "abc" with the pad byte 9.
  std::vector<std::uint16_t> tail(p.image.begin() + h.constantsEnd, p.image.end());
  // Pattern count 1, then the loop step 1 written after `loop`, then two words for each of the 16
  // repeats.
  std::vector<std::uint16_t> expected{1, 1};
  for (int i = 0; i < 16; ++i) expected.insert(expected.end(), {0x7FE0, 0x00E0});
  // Then the block count 2, and each block as owner word, byte length, bytes. Three bytes take two
  // words, the last carrying the pad byte in its high half.
  expected.insert(expected.end(), {2, static_cast<std::uint16_t>(WordOf(p, "speaker")), 3, 'h' | ('i' << 8), 0,
                                   static_cast<std::uint16_t>(x), 3, 'a' | ('b' << 8), 'c' | (9 << 8), kEndOfSamples});
  EXPECT_EQ(tail, expected);
  ExpectRoundTrip(p.image, p.header, "constants, patterns and data");
}

void WriteWav(const std::string& path, const std::vector<std::int16_t>& samples, std::uint32_t rate, int channels = 1,
              int bits = 16) {
  // The canonical 44-byte PCM header: RIFF, a 16-byte fmt chunk, then the data chunk. The samples
  // are always written as 16-bit values, whatever `channels` and `bits` say.
  std::ofstream f(path, std::ios::binary);
  auto u32 = [&](std::uint32_t v) { f.write(reinterpret_cast<const char*>(&v), 4); };
  auto u16 = [&](std::uint16_t v) { f.write(reinterpret_cast<const char*>(&v), 2); };
  std::uint32_t bytes = static_cast<std::uint32_t>(samples.size() * 2);
  f << "RIFF";
  // The RIFF size counts everything after this field: 4 for "WAVE", 24 for the fmt chunk, 8 for
  // the data header, then the data bytes.
  u32(36 + bytes);
  f << "WAVEfmt ";
  u32(16);
  // Format tag 1 is integer PCM.
  u16(1);
  u16(static_cast<std::uint16_t>(channels));
  u32(rate);
  // The byte rate and block align assume 2 bytes per sample even for `bits` 8, so the 8-bit case
  // differs from a good file only in the bits field.
  u32(rate * 2 * channels);
  u16(static_cast<std::uint16_t>(2 * channels));
  u16(static_cast<std::uint16_t>(bits));
  f << "data";
  u32(bytes);
  f.write(reinterpret_cast<const char*>(samples.data()), bytes);
}

TEST(PatchLanguage, WavRecordingsBecomeGsmSampleRecords) {
  namespace fs = std::filesystem;
  fs::path dir = test::TempDir("exemusic-patchlang-wav");
  std::vector<std::int16_t> tone(1000);
  // At 441 Hz and 22050 Hz, one cycle is exactly 50 samples, so the 1000 samples hold 20 whole
  // cycles at amplitude 12000.
  for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 441.0 * i / 22050.0));
  WriteWav((dir / "tone.wav").string(), tone, 22050);
  CompiledPatch p = MustCompile("root = Sum(Sum(channels))\nsample 3 \"tone.wav\"\n", (dir / "song.patch").string());
  ASSERT_FALSE(p.image.empty());
  ImageModel m;
  std::string error;
  ASSERT_TRUE(AnalyzeImage(p.image, p.header, &m, &error)) << error;
  ASSERT_EQ(m.samples.size(), 1u);
  const SampleModel& s = m.samples[0];
  EXPECT_EQ(s.slot, 3);
  EXPECT_EQ(s.rate, 22050u);
  EXPECT_EQ(s.byteRate, 4478u);
  // The data is four encoded blocks of 65 bytes, because 1000 samples are padded up to 4 × 320.
  EXPECT_EQ(s.bytes.size(), 4u * 65);  // 1000 samples fill four blocks of 320
  // Decoded, the recording is the tone again (GSM keeps a pure tone well), then silence.
  std::vector<std::int16_t> back = DecodeGsm(s.bytes);
  // Decoding gives 4 × 320 = 1280 samples. The last 280 lie past the recording.
  ASSERT_EQ(back.size(), 1280u);
  double signal = 0, noise = 0;
  for (std::size_t i = 320; i < 960; ++i) {  // past the codec's start-up
    signal += double(tone[i]) * tone[i];
    noise += (double(back[i]) - tone[i]) * (double(back[i]) - tone[i]);
  }
  // The signal-to-error ratio over the middle two blocks must exceed 10 dB.
  EXPECT_GT(10 * std::log10(signal / noise), 10.0);
  ExpectRoundTrip(p.image, p.header, "a GSM record");

  struct Bad {
    std::uint32_t rate;
    int channels, bits;
    const char* message;
  } bad[] = {{22050, 2, 16, "2 channels; recordings must be mono"},
             {22050, 1, 8, "8-bit samples; recordings must be 16-bit"},
             {48000, 1, 16, "48000 Hz; recordings must be at 11025, 22050 or 44100 Hz"}};
  for (const Bad& b : bad) {
    // Each bad file overwrites bad.wav, so each case compiles only the flaw it describes.
    WriteWav((dir / "bad.wav").string(), tone, b.rate, b.channels, b.bits);
    error = CompileError("root = Sum(Sum(channels))\nsample 0 \"bad.wav\"\n", (dir / "song.patch").string());
    // Column 10 is the opening quote of the file name: "sample 0 " takes columns 1 to 9.
    EXPECT_NE(error.find("song.patch:2:10: "), std::string::npos) << error;
    EXPECT_NE(error.find(b.message), std::string::npos) << error;
  }
  fs::remove_all(dir);
}

// Paths that name no regular file are refused at once: reading /dev/zero or a FIFO with no
// writer would never end.
TEST(PatchLanguage, FilesThatAreNotRegularFilesAreRefused) {
  namespace fs = std::filesystem;
  fs::path dir = test::TempDir("exemusic-patchlang-special");
  const std::string fifo = (dir / "fifo").string();
  // A FIFO with no writer: opening it for reading would block, so the compiler must refuse it
  // before reading.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  struct Case {
    std::string text, message;
  } cases[] = {
      {"x = Speech() { textFile: \"fifo\" }\n", "cannot read the text file '" + fifo + "' (is not a regular file)"},
      {"include \"fifo\"\n", "cannot read the included file '" + fifo + "' (is not a regular file)"},
      {"sample 0 \".\"\n", "cannot read the WAV file '" + (dir / ".").string() + "' (is a folder, not a file)"},
      {"include \"missing.patch\"\n", "(cannot open: No such file or directory)"},
  };
  for (const Case& c : cases) {
    const std::string error = CompileError(c.text, (dir / "song.patch").string());
    EXPECT_NE(error.find(c.message), std::string::npos) << error;
  }
  fs::remove_all(dir);
}

TEST(PatchLanguage, CompiledPatchRendersInTheEngine) {
  // The divide and pan nodes are worked out by hand: a quarter, panned to the middle.
  BuiltPatch patch = test::PatchFromText(
      "root = Sum(Sum(channels), centre)\n"
      "centre = Pan(signal: Divide(1, 4), position: 0.5)\n");
  // 64 stereo frames, interleaved left and right, give 128 floats.
  std::vector<float> frames = test::Render(patch, test::SilentSequence(64, 16));
  ASSERT_EQ(frames.size(), 128u);
  // 1/4 × √0.5 ≈ 0.1768 on both lanes: the centre position scales each lane by √0.5.
  for (std::size_t i = 0; i < frames.size(); ++i) EXPECT_FLOAT_EQ(frames[i], 0.25f * std::sqrt(0.5f)) << i;
}

// A golden render of a patch as a musician writes it: one saw voice at A4, held for eight
// blocks. Worked out by hand: the envelope gives 1.0 in the trigger sample and the
// sustain 0.5 from the next one, the rising saw starts at -1, and the release of length 0
// silences the voice in the note-off sample.
TEST(PatchLanguage, GoldenSawVoice) {
  BuiltPatch patch = test::PatchFromText(R"(
    template tone {
      env = Envelope(attack: 0, decay: 0, sustain: 0.5, release: 0, gain: 1)
      saw = SuperOscillator(fm: 0, phase: 0, shape: 1, coarse: 0, fine: 0, amplitude: 1) { waveform: saw, keytrack }
      out = VoiceOut(signal: saw, amplitude: env, alive: IsActive(env))
    }
    channel 0 {
      voice = VoiceManager(template: tone, transpose: 0, glide: 0, arpStep: 0)
    }
    root = Sum(Sum(channels))
  )");
  // The checks below assume blocks of 128 samples: a note-off at block 8 lands on sample 1024.
  SequenceBuilder score(100.0f, 2048, 128);
  score.NoteOn(0, 0, 69, 100);
  score.NoteOff(0, 8, 69);
  std::vector<float> frames = test::Render(patch, score.Build());
  // 2048 stereo frames of the score, interleaved.
  ASSERT_EQ(frames.size(), 4096u);
  // About 0.009977 cycles per sample for A4 at 44.1 kHz.
  const double increment = 440.0 / 44100.0;
  EXPECT_FLOAT_EQ(frames[0], -1.0f);
  // Sample 1, at phase `increment`: the saw value 2u - 1 times the sustain 0.5.
  EXPECT_NEAR(frames[2], (2 * increment - 1) * 0.5, 1e-6);
  // 1023 × increment ≈ 10.2068, so the phase has wrapped ten times. The value is (2 × 0.2068 - 1)
  // × 0.5 ≈ -0.293.
  EXPECT_NEAR(frames[2 * 1023], (2 * (1023 * increment - 10) - 1) * 0.5, 1e-5);
  // The release of length 0 makes the note-off sample exactly zero.
  EXPECT_EQ(frames[2 * 1024], 0.0f);
  EXPECT_EQ(frames[1], frames[0]);  // both lanes alike
  test::ExpectGolden("patchlang_saw_voice", frames);
}

TEST(PatchLanguage, DrawingHasAClusterPerChannelAndTemplate) {
  CompiledPatch p = MustCompile(
      "template lead { env = Envelope(0, 0, 1, 0, 1)\n  out = VoiceOut(1, env, IsActive(env)) }\n"
      "template bass { out = VoiceOut(1, 1, 0) }\n"
      "channel 0 { m = VoiceManager(lead, 0, 0, 0) }\n"
      "channel 2 { n = VoiceManager(bass, 0, 0, 0)\n  volume: 0.5 }\n"
      "echo = FeedbackDelay(Add(Sum(channels), echo), 0.5, 0.4, 0.2, 0.3)\n"
      "root = Sum(echo)\n");
  ImageModel m;
  std::string error;
  ASSERT_TRUE(AnalyzeImage(p.image, p.header, &m, &error)) << error;
  // The compiler's names replace generated ones, so the drawing labels echo and the templates by
  // their source names.
  UseSourceNames(m, p.names, p.templates);
  std::string dot = PatchDot(m, "test");
  for (const char* part : {"subgraph cluster_ch0 {", "subgraph cluster_ch2 {", "label=\"voice template lead\"",
                           "label=\"voice template bass\"", "<b>echo</b><br/>FeedbackDelay"})
    EXPECT_NE(dot.find(part), std::string::npos) << part << "\n" << dot;
  // Channel 1 has no voice manager, so it gets no cluster.
  EXPECT_EQ(dot.find("cluster_ch1 "), std::string::npos) << "a silent channel is left out";
  // The echo feeds itself: that edge does not pull the layout.
  std::string self = "n" + std::to_string(WordOf(p, "echo"));
  EXPECT_NE(dot.find(self + " -> "), std::string::npos);
  // The echo feeds itself, and that edge carries constraint=false.
  EXPECT_NE(dot.find("constraint=false"), std::string::npos) << dot;
  std::string stats = PatchStats(m);
  EXPECT_NE(stats.find("2 voice managers on 2 channels, at most 128 voices; 2 templates"), std::string::npos) << stats;
  EXPECT_NE(stats.find("Envelope                   1 = 0 + 1"), std::string::npos) << stats;
}

TEST(PatchLanguage, DecompilingAnInvalidImageFails) {
  CompiledPatch p = MustCompile("root = Sum(Sum(channels))\n");
  p.image[3] = MakeHead(kSumType, 2, true);  // channel 0's output is no ChannelOut any more
  std::string text, error;
  EXPECT_FALSE(DecompileImage(p.image, p.header, &text, &error));
  EXPECT_NE(error.find("word 3: channel 0 must have a load-time ChannelOut"), std::string::npos) << error;
}

// The command line: a broken patch writes nothing and exits with 2; a good one writes
// the image and the header line, and decompiles to text that compiles to the same image.
TEST(PatchTool, CompileDecompileAndErrors) {
  namespace fs = std::filesystem;
  fs::path dir = test::TempDir("exemusic-patch-tool");
  std::string err;
  // Returns the tool's exit status, with its standard error captured in `err`.
  auto run = [&](const std::string& args) { return test::RunCommandSplit(std::string(EXEMUSIC_PATCH_TOOL) + " " + args, nullptr, &err); };
  auto path = [&](const char* name) { return (dir / name).string(); };
  auto read = [&](const char* name) {
    std::ifstream f(dir / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  };
  // The manager's input 1 names a voice node although the manager is load-time, which the
  // validator rejects.
  std::ofstream(dir / "bad.patch") << "template t { v = Sum(1) }\n"
                                      "channel 0 { m = VoiceManager(0, t.v, 0, 0) }\n"
                                      "root = Sum(Sum(channels))\n";
  // Exit status 2 means the patch was refused, and neither output file may be created.
  EXPECT_EQ(run("compile " + path("bad.patch") + " --image " + path("bad.bin") + " --header " + path("bad.txt")), 2);
  EXPECT_NE(err.find("bad.patch:2:33: 'm': VoiceManager input 1 of a load-time node names the voice node"),
            std::string::npos)
      << err;
  EXPECT_FALSE(fs::exists(dir / "bad.bin"));
  EXPECT_FALSE(fs::exists(dir / "bad.txt"));

  std::ofstream(dir / "good.patch") << "template t { out = VoiceOut(1, 1, 0) }\n"
                                       "channel 1 { m = VoiceManager(t, 0, 0, 0) { notes: 40..80 } }\n"
                                       "root = Multiply(Sum(channels), 0.5)\n";
  ASSERT_EQ(run("compile " + path("good.patch") + " --image " + path("a.bin") + " --header " + path("a.txt")), 0) << err;
  CompiledPatch p;
  std::string error;
  ASSERT_TRUE(CompilePatchFile(path("good.patch"), &p, &error)) << error;
  // The header file holds HeaderText and a newline.
  EXPECT_EQ(read("a.txt"), HeaderText(p.header) + "\n");
  std::string image = read("a.bin");
  // The image file is the 16-bit words as raw bytes, two per word, compared byte for byte with the
  // in-memory words.
  ASSERT_EQ(image.size(), p.image.size() * 2);
  EXPECT_EQ(std::memcmp(image.data(), p.image.data(), image.size()), 0);
  ASSERT_EQ(run("decompile --image " + path("a.bin") + " --header " + HeaderText(p.header) + " -o " + path("b.patch")), 0)
      << err;
  ASSERT_EQ(run("compile " + path("b.patch") + " --image " + path("b.bin") + " --header " + path("b.txt")), 0) << err;
  EXPECT_EQ(read("b.bin"), image);
  // A header of two values is refused with status 2, and no text file is written.
  EXPECT_EQ(run("decompile --image " + path("a.bin") + " --header 1,2 -o " + path("c.patch")), 2);
  EXPECT_FALSE(fs::exists(dir / "c.patch"));
  fs::remove_all(dir);
}

// Images no compiler would lay out: a node whose description starts inside another
// one's words (its header is the other's parameter word), and nodes in the words between
// the root and the first channel output.
TEST(PatchLanguage, OverlappingAndOddlyPlacedNodesSurviveTheRoundTrip) {
  CompiledPatch p = MustCompile(
      "root = Sum(Sum(Sum(channels), shared))\n"
      "@2 early = Sum()\n"
      "@200 a = LaneSelect(1) { lane: 0x8102 }\n"  // word 202 reads as a load-time Sum of one input,
      "@203 words { 2 }\n"                         // ... which is the node at word 2
      "shared = Sum(a, @202)\n");
  ASSERT_FALSE(p.image.empty());
  ExpectRoundTrip(p.image, p.header, "overlapping nodes");
  std::string text, message;
  ASSERT_TRUE(DecompileImage(p.image, p.header, &text, &message));
  EXPECT_NE(text.find("Sum(laneSelect1, @202)"), std::string::npos) << text;
  EXPECT_NE(text.find("words { 2 }"), std::string::npos) << text;  // the rest of the node at 202
}

// The patches in the repository: the example of the language and the songs, Lanterns among them.
TEST(PatchLanguage, ShippedPatchesCompileAndSurviveTheRoundTrip) {
  // The repository root is found from the golden directory, two levels up.
  const std::string root = std::string(EXEMUSIC_GOLDEN_DIR) + "/../../";
  for (const char* file :
       {"tools/patchlang/example.patch", "songs/placeholder/song.patch", "songs/lanterns/song.patch"}) {
    CompiledPatch p;
    std::string error;
    // lexically_normal resolves the "../.." so that error messages show a plain path.
    const std::string path = std::filesystem::path(root + file).lexically_normal().string();
    ASSERT_TRUE(CompilePatchFile(path, &p, &error)) << error;
    ExpectRoundTrip(p.image, p.header, file);
  }
}

TEST(PatchLanguage, GeneratedImagesSurviveTheRoundTrip) {
  int valid = 0;
  // 400 seeds. Images the validator rejects are skipped, because only valid images are required to
  // round-trip.
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::vector<std::uint16_t> image;
    PatchHeader header;
    ImageGenerator(seed).Make(&image, &header);
    ValidationError error;
    if (!ValidateImage(image.data(), image.size(), header, &error)) continue;
    ++valid;
    ExpectRoundTrip(image, header, "seed " + std::to_string(seed));
    // Stops at the first broken seed so that one fault does not repeat for hundreds of seeds.
    if (::testing::Test::HasFatalFailure()) return;
  }
  // At least 300 of the 400 seeds must pass the validator. Otherwise the test would check too few
  // images.
  EXPECT_GE(valid, 300) << "the generator should mostly make valid images";
}

}  // namespace
}  // namespace exemusic::patchlang
