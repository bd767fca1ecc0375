#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <limits>
#include <random>

#include "engine/node.h"
#include "engine/validate.h"
#include "test_util.h"
#include "tools/patchlang/compiler.h"
#include "tools/patchlang/decompiler.h"
#include "tools/patchlang/graph_view.h"
#include "tools/patchlang/image_model.h"
#include "tools/patchlang/types.h"
#include "tools/patchlang/wav_gsm.h"

namespace exemusic::patchlang {
namespace {

CompiledPatch MustCompile(const std::string& text, const std::string& path = "test.patch") {
  CompiledPatch p;
  std::string error;
  EXPECT_TRUE(CompilePatchText(text, path, &p, &error)) << error;
  return p;
}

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

std::uint32_t FloatBits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

// ---- random images: valid by construction, then filtered by the validator ----

class ImageGenerator {
 public:
  explicit ImageGenerator(std::uint32_t seed) : rng_(seed) {}

  bool Make(std::vector<std::uint16_t>* image, PatchHeader* header) {
    MakeConstants();
    MakeGraph();
    return Emit(image, header);
  }

 private:
  struct In {
    enum Kind { kNode, kMono, kStereo } kind;
    std::uint32_t id;
  };
  struct Desc {
    int type;
    bool loadTime;
    bool bit7 = false;
    std::vector<In> inputs;
    std::uint32_t params = 0;
    std::uint32_t word = 0;
  };
  std::mt19937 rng_;
  std::vector<std::uint32_t> mono_;
  std::vector<std::pair<std::uint32_t, std::uint32_t>> stereo_;
  std::vector<Desc> nodes_;
  int root_ = 0, outs_[16] = {}, lists_[16] = {};
  std::vector<int> free_;  // nodes laid out freely, in any order
  std::uint32_t patternCount_ = 0;

  int Rand(int lo, int hi) { return std::uniform_int_distribution<int>(lo, hi)(rng_); }
  bool Chance(int percent) { return Rand(0, 99) < percent; }
  template <class T>
  const T& Pick(const std::vector<T>& v) { return v[Rand(0, static_cast<int>(v.size()) - 1)]; }

  std::uint32_t RandomFloatBits() {
    static const std::vector<float> pool = {0.0f, 1.0f, 0.5f, 0.75f, -0.25f, 0.1f, 1e-7f, 3.0e38f, 1.0e-40f};
    switch (Rand(0, 9)) {
      case 0: return FloatBits(-0.0f);
      case 1: return FloatBits(std::numeric_limits<float>::infinity());
      case 2: return 0x7FC00000u | static_cast<std::uint32_t>(Rand(0, 0xFFFF));  // NaN with a payload
      case 3: return static_cast<std::uint32_t>(rng_());
      default: return FloatBits(Pick(pool));
    }
  }

  void MakeConstants() {
    // A small pool of values makes duplicate constants likely.
    int mono = Rand(1, 10), stereo = Rand(0, 4);
    std::vector<std::uint32_t> values;
    for (int i = 0; i < 4; ++i) values.push_back(RandomFloatBits());
    for (int i = 0; i < mono; ++i) mono_.push_back(Pick(values));
    for (int i = 0; i < stereo; ++i) stereo_.push_back({Pick(values), Pick(values)});
  }

  In AnyConstant() {
    if (!stereo_.empty() && Chance(30)) return {In::kStereo, static_cast<std::uint32_t>(Rand(0, int(stereo_.size()) - 1))};
    return {In::kMono, static_cast<std::uint32_t>(Rand(0, int(mono_.size()) - 1))};
  }

  int Add(int type, bool loadTime, std::vector<In> inputs, std::uint32_t params) {
    Desc d{type, loadTime, Chance(5), std::move(inputs), params};
    nodes_.push_back(d);
    return static_cast<int>(nodes_.size() - 1);
  }

  // Random parameter bits, unused ones included, that the type's own check accepts.
  std::uint32_t Params(int type) {
    const NodeTypeInfo* info = TypeInfo(type);
    std::uint32_t mask = info->paramWords >= 2 ? 0xFFFFFFFFu : info->paramWords == 1 ? 0xFFFFu : 0u;
    for (int tries = 0; tries < 20; ++tries) {
      std::uint32_t p = (Chance(50) ? static_cast<std::uint32_t>(rng_()) : static_cast<std::uint32_t>(Rand(0, 15))) & mask;
      if (type == 3 && patternCount_ == 0) p &= ~0x000F0000u;  // no arpeggiator without patterns
      if (type == 3 && patternCount_ > 0) p = (p & ~0x1F000000u) | (static_cast<std::uint32_t>(Rand(0, int(patternCount_) - 1)) << 24);
      if (!info->checkParams || !info->checkParams(p)) return p;
    }
    return 0;
  }

  std::vector<int> SignalTypes() const {
    std::vector<int> out;
    for (int t = 0; t < kTypeCount; ++t)
      if (TypeInfo(t) && t != kConstantType && t != 1 && t != 3) out.push_back(t);
    return out;
  }

  int InputCount(int type) {
    const NodeTypeInfo* info = TypeInfo(type);
    return std::min(kMaxInputs, info->minInputs + Rand(0, info->minInputs == 0 ? 4 : 2));
  }

  // A node whose inputs are filled later from `pool` (nodes it may name) and constants.
  int Signal(bool loadTime) {
    int type = Pick(SignalTypes());
    int n = Add(type, loadTime, {}, Params(type));
    nodes_[n].inputs.resize(InputCount(type), In{In::kMono, 0});
    free_.push_back(n);
    return n;
  }

  void Wire(int n, const std::vector<int>& pool) {
    for (In& in : nodes_[n].inputs)
      in = (!pool.empty() && Chance(60)) ? In{In::kNode, static_cast<std::uint32_t>(Pick(pool))} : AnyConstant();
  }

  void MakeGraph() {
    patternCount_ = static_cast<std::uint32_t>(Rand(0, 2));
    // Fixed prefix: root, channel outputs, channel lists.
    root_ = Add(Chance(50) ? 2 : (Chance(50) ? 0 : 15), true, {}, 0);
    for (int c = 0; c < 16; ++c) outs_[c] = Add(1, true, {}, 0);
    for (int c = 0; c < 16; ++c) lists_[c] = Add(Chance(80) ? 2 : 21, true, {}, 0);
    // Shared load-time effects, feeding each other (feedback included).
    std::vector<int> shared;
    for (int i = Rand(0, 5); i > 0; --i) shared.push_back(Signal(true));
    for (int n : shared) Wire(n, shared);
    // Voice managers and their templates; some channels stay empty.
    std::vector<int> templateRoots;
    for (int c = 0; c < 16; ++c) {
      for (int m = Chance(60) ? 0 : Rand(1, 3); m > 0; --m) {
        In tpl = AnyConstant();
        if (!Chance(15)) {
          if (!templateRoots.empty() && Chance(20)) {
            tpl = {In::kNode, static_cast<std::uint32_t>(Pick(templateRoots))};  // a shared template
          } else {
            std::vector<int> voice;
            for (int i = Rand(1, 5); i > 0; --i) voice.push_back(Signal(false));
            std::vector<int> pool = voice;
            pool.insert(pool.end(), shared.begin(), shared.end());
            for (int n : voice) Wire(n, pool);
            tpl = {In::kNode, static_cast<std::uint32_t>(voice.back())};
            templateRoots.push_back(voice.back());
          }
        }
        std::vector<In> inputs{tpl};
        for (int k = 1; k < 4; ++k)
          inputs.push_back(!shared.empty() && Chance(20) ? In{In::kNode, static_cast<std::uint32_t>(Pick(shared))}
                                                          : AnyConstant());
        int manager = Add(3, true, inputs, Params(3));
        free_.push_back(manager);
        nodes_[lists_[c]].inputs.push_back({In::kNode, static_cast<std::uint32_t>(manager)});
      }
    }
    for (int c = 0; c < 16; ++c) {
      In signal{In::kNode, static_cast<std::uint32_t>(lists_[c])};
      In volume = AnyConstant();
      nodes_[outs_[c]].inputs = {signal, volume};
      if (Chance(10)) {  // an effect between the list and the output
        int fx = Add(2, true, {signal, !shared.empty() ? In{In::kNode, static_cast<std::uint32_t>(Pick(shared))} : AnyConstant()}, 0);
        free_.push_back(fx);
        nodes_[outs_[c]].inputs[0] = {In::kNode, static_cast<std::uint32_t>(fx)};
      }
    }
    // The mix reaches every channel and the shared effects.
    std::vector<In> mix;
    for (int c = 0; c < 16; ++c) mix.push_back({In::kNode, static_cast<std::uint32_t>(outs_[c])});
    int mixNode = Add(2, true, mix, 0);
    free_.push_back(mixNode);
    std::vector<In> rootInputs{{In::kNode, static_cast<std::uint32_t>(mixNode)}};
    if (!shared.empty()) {
      std::vector<In> fx;
      for (int n : shared) fx.push_back({In::kNode, static_cast<std::uint32_t>(n)});
      int fxSum = Add(21, true, fx, 0);
      free_.push_back(fxSum);
      rootInputs.push_back({In::kNode, static_cast<std::uint32_t>(fxSum)});
    } else if (nodes_[root_].type != 2 || Chance(50)) {
      rootInputs.push_back(AnyConstant());
    }
    nodes_[root_].inputs = rootInputs;
    // Nodes nothing names, load-time and voice.
    for (int i = Rand(0, 2); i > 0; --i) {
      int n = Signal(Chance(50));
      Wire(n, shared);
    }
    std::shuffle(free_.begin(), free_.end(), rng_);
  }

  bool Emit(std::vector<std::uint16_t>* image, PatchHeader* header) {
    auto size = [&](const Desc& d) { return 1 + d.inputs.size() + TypeInfo(d.type)->paramWords; };
    nodes_[root_].word = 0;
    for (int c = 0; c < 16; ++c) nodes_[outs_[c]].word = 3 * (c + 1);
    std::uint32_t w = kChannelListStart;
    for (int c = 0; c < 16; ++c) {
      nodes_[lists_[c]].word = w;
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
    h.constantsStart = w;
    h.stereoConstantsStart = w + 2 * static_cast<std::uint32_t>(mono_.size());
    h.constantsEnd = h.stereoConstantsStart + 4 * static_cast<std::uint32_t>(stereo_.size());
    std::vector<std::uint16_t> img(h.constantsStart, 0);
    for (auto [at, v] : garbage) img[at] = v;
    auto ref = [&](const In& in) -> std::uint16_t {
      switch (in.kind) {
        case In::kNode: return static_cast<std::uint16_t>(nodes_[in.id].word);
        case In::kMono: return static_cast<std::uint16_t>(h.constantsStart + 2 * in.id);
        default: return static_cast<std::uint16_t>(h.stereoConstantsStart + 4 * in.id);
      }
    };
    for (const Desc& d : nodes_) {
      img[d.word] = static_cast<std::uint16_t>((d.loadTime ? 0x8000 : 0) | (d.inputs.size() << 8) | (d.bit7 ? 0x80 : 0) | d.type);
      for (std::size_t k = 0; k < d.inputs.size(); ++k) img[d.word + 1 + k] = ref(d.inputs[k]);
      for (int k = 0; k < TypeInfo(d.type)->paramWords; ++k)
        img[d.word + 1 + d.inputs.size() + k] = static_cast<std::uint16_t>(d.params >> (16 * k));
    }
    auto put32 = [&](std::uint32_t v) {
      img.push_back(static_cast<std::uint16_t>(v));
      img.push_back(static_cast<std::uint16_t>(v >> 16));
    };
    for (std::uint32_t v : mono_) put32(v);
    for (auto [l, r] : stereo_) {
      put32(l);
      put32(r);
    }
    img.push_back(static_cast<std::uint16_t>(patternCount_));
    for (std::uint32_t p = 0; p < patternCount_ * kPatternWords; ++p)
      img.push_back(static_cast<std::uint16_t>(Chance(30) ? 0 : rng_()));
    auto bytes = [&](int count) {
      int pad = Chance(20) ? Rand(1, 255) : 0;  // an odd length's pad byte need not be zero
      for (int i = 0; i < count; i += 2)
        img.push_back(static_cast<std::uint16_t>(Rand(0, 255) | ((i + 1 < count ? Rand(0, 255) : pad) << 8)));
    };
    std::vector<int> owners;
    for (std::size_t n = 0; n < nodes_.size(); ++n)
      if (nodes_[n].loadTime) owners.push_back(static_cast<int>(n));
    int blocks = Rand(0, 3);
    img.push_back(static_cast<std::uint16_t>(blocks));
    for (int b = 0; b < blocks; ++b) {
      int length = Rand(0, 9);
      img.push_back(static_cast<std::uint16_t>(nodes_[Pick(owners)].word));
      img.push_back(static_cast<std::uint16_t>(length));
      bytes(length);
    }
    for (int s = Rand(0, 2); s > 0; --s) {
      int length = Rand(0, 70);
      img.push_back(static_cast<std::uint16_t>(Rand(0, 40)));
      put32(static_cast<std::uint32_t>(Pick(std::vector<int>{11025, 22050, 44100, 8000})));
      put32(static_cast<std::uint32_t>(Rand(0, 9000)));
      put32(static_cast<std::uint32_t>(length));
      bytes(length);
    }
    img.push_back(kEndOfSamples);
    *image = std::move(img);
    *header = h;
    return true;
  }
};

TEST(PatchLanguage, GeneratedImagesSurviveTheRoundTrip) {
  int valid = 0;
  for (std::uint32_t seed = 1; seed <= 400; ++seed) {
    std::vector<std::uint16_t> image;
    PatchHeader header;
    ImageGenerator(seed).Make(&image, &header);
    ValidationError error;
    if (!ValidateImage(image.data(), image.size(), header, &error)) continue;
    ++valid;
    ExpectRoundTrip(image, header, "seed " + std::to_string(seed));
    if (::testing::Test::HasFatalFailure()) return;
  }
  EXPECT_GE(valid, 300) << "the generator should mostly make valid images";
}

}  // namespace
}  // namespace exemusic::patchlang
