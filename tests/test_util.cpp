/*
 * Helpers that turn built or compiled patches into loaded engines and drive them for tests, either
 * through RenderSong or sample by sample. Stepper repeats the song render's order for each sample:
 * dispatch the sequence at a block start, evaluate the root, advance the clock, and flush released
 * voices after a block's last sample. RunProbe makes a node the root's second input under a silent
 * sequence and keeps the engine for inspection, while NodeHarness evaluates one node directly with
 * the engine's current voice set. Golden files hold raw floats and are compared bit for bit, or
 * rewritten when the environment asks.
 */
#include "test_util.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>

#include "engine/render.h"
#include "engine/sequence.h"
#include "nodes/arithmetic.h"
#include "platform/platform.h"
#include "synth/validate.h"
#include "node_harness.h"
#include "synth/node_list.h"
#include "tools/patchlang/compiler.h"

namespace exemusic::test {

// Speech is off (PlatformOptions(false, ...) carries no synthesiser), so renders with these
// options do not depend on the machine's speech.
EngineOptions StableOptions() { return PlatformOptions(false, "none"); }

// Holds no events, only tempo, length and block size.
std::vector<std::uint8_t> SilentSequence(std::uint32_t samples, std::uint32_t blockSize, float tempo) {
  return SequenceBuilder(tempo, samples, blockSize).Build();
}

SongData View(const BuiltPatch& patch, const std::vector<std::uint8_t>& sequence) {
  return SongView(patch.image, sequence, patch.header);
}

// Throws the validator's text so a malformed test input fails before the engine loads it; a null
// sequence checks only the patch.
void RequireValid(const BuiltPatch& patch, const std::vector<std::uint8_t>* sequence) {
  ValidationError error;
  if (!ValidateImage(patch.image.data(), patch.image.size(), patch.header, &error))
    throw std::runtime_error("the test's patch is rejected: " + error.Text());
  if (sequence && !ValidateSequence(sequence->data(), sequence->size(), &error))
    throw std::runtime_error("the test's sequence is rejected: " + error.Text());
}

std::vector<float> Render(const BuiltPatch& patch, const std::vector<std::uint8_t>& sequence,
                          const EngineOptions& options) {
  RequireValid(patch, &sequence);
  auto engine = std::make_unique<Engine>(options);
  LoadSong(*engine, View(patch, sequence));
  // Interleaved stereo: two floats per rendered frame.
  std::vector<float> out(RenderedFrames(ReadSequenceHeader(sequence.data())) * 2);
  RenderSong(*engine, out.data());
  return out;
}

// The prepare callback sees a loaded engine before StartRender, which is where tests check what
// loading alone did.
Stepper::Stepper(const BuiltPatch& patch, const std::vector<std::uint8_t>& sequence, const EngineOptions& options,
                 const std::function<void(Engine&)>& prepare) {
  RequireValid(patch, &sequence);
  engine_ = std::make_unique<Engine>(options);
  LoadSong(*engine_, View(patch, sequence));
  if (prepare) prepare(*engine_);
  StartRender(*engine_);
  blockSize_ = engine_->seq.blockSize;
}

// pos_ survives between calls, so successive Runs continue the same blocks; with 16-sample blocks,
// dispatch happens before samples 0, 16, 32 and flushes after 15, 31, 47.
std::vector<float> Stepper::Run(std::uint32_t samples) {
  std::vector<float> frames;
  frames.reserve(std::size_t{samples} * 2);
  Engine& e = *engine_;
  InRenderMode([&] {
    for (std::uint32_t i = 0; i < samples; ++i, ++pos_) {
      if (pos_ % blockSize_ == 0) DispatchBlock(e, pos_);
      EvaluateRoot(e);
      const Node& root = *e.nodeTable[0];
      // The root's double outputs are narrowed to float, left then right.
      frames.push_back(static_cast<float>(root.out.l));
      frames.push_back(static_cast<float>(root.out.r));
      ++e.sampleClock;
      if ((pos_ + 1) % blockSize_ == 0) e.FlushReleases();
    }
  });
  return frames;
}

std::string TempDir(const std::string& name) {
  namespace fs = std::filesystem;
  // The process id keeps concurrent test processes apart; any earlier directory of that name is
  // removed first, so the caller always gets an empty one.
  const fs::path dir = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  return dir.string();
}


// Only the image and header are filled in; a compile error throws with the compiler's message.
BuiltPatch PatchFromText(const std::string& text) {
  patchlang::CompiledPatch compiled;
  std::string error;
  BuiltPatch patch;
  if (!patchlang::CompilePatchText(text, "test.patch", &compiled, &error))
    throw std::runtime_error("the test's patch text does not compile: " + error);
  patch.image = std::move(compiled.image);
  patch.header = compiled.header;
  return patch;
}

std::vector<float> RenderProbe(PatchBuilder& b, Ref x, std::uint32_t samples) { return RunProbe(b, x, samples).frames; }

ProbeRun RunProbe(PatchBuilder& b, Ref x, std::uint32_t samples, const std::function<void(Engine&)>& prepare,
                  const EngineOptions& options) {
  // Adds the root to the caller's builder, mixing voices with the probed node.
  b.Root(kSumType, {b.Mix(), x});
  ProbeRun run;
  run.patch = b.Build();
  const std::vector<std::uint8_t> sequence = SilentSequence(samples, 16);
  Stepper stepper(run.patch, sequence, options, prepare);
  // Whole blocks, as RenderSong renders them, so the engine is left as a song's render leaves it.
  run.frames = stepper.Run(static_cast<std::uint32_t>(RenderedFrames(ReadSequenceHeader(sequence.data()))));
  // Frames past the requested count were rendered only to finish the last block and are cut here.
  run.frames.resize(std::size_t{samples} * 2);
  // Ownership of the engine passes to the result so tests can read node state after the render.
  run.engine = stepper.Release();
  return run;
}

std::vector<float> Lane(const std::vector<float>& frames, int lane) {
  std::vector<float> out;
  // Lane 0 is left and lane 1 right: every second value starting at the lane.
  for (std::size_t i = static_cast<std::size_t>(lane); i < frames.size(); i += 2) out.push_back(frames[i]);
  return out;
}

NodeHarness::NodeHarness(PatchBuilder& b, Ref x, double tempo) : voice_(std::make_unique<Voice>()) {
  b.Root(kSumType, {b.Mix(), x});
  const BuiltPatch patch = b.Build();
  engine = std::make_unique<Engine>(StableOptions());
  LoadSong(*engine, View(patch, SilentSequence(16, 16, static_cast<float>(tempo))));
  // Controller 0 gets the tempo on both lanes, and currentVoice points at a Voice the harness
  // owns, so voice nodes can run without a manager.
  engine->controllers[0] = Stereo::Both(tempo);
  engine->currentVoice = voice_.get();
  node = engine->nodeTable[patch.nodeWords.at(x.id)];
}

namespace {

Ref OwnInputs(PatchBuilder& b, int type, int inputs, std::uint16_t param) {
  std::vector<Ref> in;
  // A fresh zero constant per input, so none of the node's inputs is shared.
  for (int k = 0; k < inputs; ++k) in.push_back(b.Const(0.0f, 0.0f));  // stereo constants are never shared
  std::vector<std::uint16_t> params;
  // An unknown type or one without parameter words gets no parameter.
  if (const NodeTypeInfo* info = TypeInfo(type); info && info->paramWords > 0) params.push_back(param);
  return b.Add(type, in, params);
}

}  // namespace

NodeHarness::NodeHarness(int type, int inputs, std::uint16_t param, double tempo) {
  PatchBuilder b;
  const Ref x = OwnInputs(b, type, inputs, param);
  *this = NodeHarness(b, x, tempo);
}

std::uint16_t FieldBits(int type, const char* name, std::uint32_t value) {
  const NodeTypeInfo* info = TypeInfo(type);
  if (info && info->descriptor)
    for (const ParamField& f : info->descriptor->fields)
      if (std::strcmp(f.name, name) == 0) return static_cast<std::uint16_t>((value << f.shift) & f.Mask());
  // Thrown for an unknown type, a type without a descriptor, or a name it lacks.
  throw std::invalid_argument(std::string("type ") + std::to_string(type) + " has no field " + name);
}

Stereo NodeHarness::Step() {
  // Evaluates this node alone, then advances the clock as one sample.
  node->process(*engine, *node);
  ++engine->sampleClock;
  return node->out;
}

std::vector<Stereo> NodeHarness::Run(std::uint32_t samples, const FeedFn& feed) {
  std::vector<Stereo> out;
  out.reserve(samples);
  InRenderMode([&] {
    for (std::uint32_t i = 0; i < samples; ++i) {
      // The feed runs before each step with the sample's index, so it can change the node before
      // that sample is computed.
      if (feed) feed(i, *node);
      out.push_back(Step());
    }
  });
  return out;
}

std::vector<float> ReadGolden(const std::string& name) {
  const std::string path = std::string(EXEMUSIC_GOLDEN_DIR) + "/" + name + ".f32";
  std::ifstream f(path, std::ios::binary);
  // EXPECT rather than ASSERT: a missing file fails the test but returns an empty vector; a
  // trailing partial float is dropped.
  EXPECT_TRUE(f.good()) << "cannot read " << path;
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::vector<float> frames(bytes.size() / 4);
  std::memcpy(frames.data(), bytes.data(), frames.size() * 4);
  return frames;
}

void ExpectGolden(const std::string& name, const std::vector<float>& frames) {
  const std::string path = std::string(EXEMUSIC_GOLDEN_DIR) + "/" + name + ".f32";
  const char* update = std::getenv("EXEMUSIC_UPDATE_GOLDEN");
  // Only the value "1" rewrites the golden; the function then returns without comparing.
  if (update && std::string(update) == "1") {
    std::ofstream f(path, std::ios::binary);
    f.write(reinterpret_cast<const char*>(frames.data()), static_cast<std::streamsize>(frames.size() * 4));
    ASSERT_TRUE(f.good()) << "cannot write " << path;
    return;
  }
  std::ifstream f(path, std::ios::binary);
  ASSERT_TRUE(f.good()) << path << " is missing; run with EXEMUSIC_UPDATE_GOLDEN=1 once and check it";
  std::vector<char> bytes((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // ASSERT stops here so the loop below never reads past the golden's bytes.
  ASSERT_EQ(bytes.size(), frames.size() * 4) << name << ": length differs from the golden render";
  for (std::size_t i = 0; i < frames.size(); ++i) {
    std::uint32_t want, got;
    std::memcpy(&want, &bytes[i * 4], 4);
    // Comparing bit patterns makes a sign of zero or a NaN's payload count as a difference.
    std::memcpy(&got, &frames[i], 4);
    if (want != got) {
      float wantValue;
      std::memcpy(&wantValue, &want, 4);
      // FAIL returns from the function, so only the first differing sample is reported; even
      // indexes are left and odd ones right.
      FAIL() << name << ": frame " << i / 2 << (i % 2 ? " right" : " left") << " is " << frames[i] << ", golden "
             << wantValue;
    }
  }
}

}  // namespace exemusic::test
