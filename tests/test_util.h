// Shared helpers for tests: rendering a small patch, golden files, float bits.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "synth/load_song.h"
#include "tools/songkit/patch_builder.h"

namespace exemusic::test {

// A number no node type carries, for images that must be refused.
inline constexpr int kNoSuchType = 11;

// Options that make renders identical on every machine: no speech, no sound bank.
EngineOptions StableOptions();

// A sequence with no events: `samples` long, in blocks of `blockSize`, at `tempo`.
std::vector<std::uint8_t> SilentSequence(std::uint32_t samples, std::uint32_t blockSize = 128, float tempo = 100.0f);

// Ends the test, by an exception that names the validator's message, when the patch (or
// the sequence, if given) is rejected: a test's own fixture that does not load leaves
// nothing to look at, and indexing into empty results would crash the whole run.
void RequireValid(const BuiltPatch& patch, const std::vector<std::uint8_t>* sequence);

// Validates (see RequireValid) and renders every block.
std::vector<float> Render(const BuiltPatch& patch, const std::vector<std::uint8_t>& sequence,
                          const EngineOptions& options = StableOptions());

// Compiles patch text (the patch language); text that does not compile ends the test with
// the compiler's file:line:col message.
BuiltPatch PatchFromText(const std::string& text);

// Root = Sum(Mix(), x): renders `samples` of x on a patch with silent channels.
std::vector<float> RenderProbe(PatchBuilder& b, Ref x, std::uint32_t samples);

// A probe render that keeps its engine, through a Stepper: `prepare` runs after loading
// and before rendering (to fill sample slots or stand in a fake platform layer).
struct ProbeRun {
  std::unique_ptr<Engine> engine;
  BuiltPatch patch;
  std::vector<float> frames;
  Node* NodeOf(Ref r) const { return engine->nodeTable[patch.nodeWords.at(r.id)]; }
};
ProbeRun RunProbe(PatchBuilder& b, Ref x, std::uint32_t samples, const std::function<void(Engine&)>& prepare = {},
                  const EngineOptions& options = StableOptions());

// Left or right lane of interleaved frames.
std::vector<float> Lane(const std::vector<float>& frames, int lane);

// Compares bit for bit with tests/golden/NAME.f32. With EXEMUSIC_UPDATE_GOLDEN=1 in the
// environment the file is (re)written instead; find out why a golden changed before
// accepting it.
void ExpectGolden(const std::string& name, const std::vector<float>& frames);

// The frames of tests/golden/NAME.f32 (empty, failing the test, when it cannot be read).
std::vector<float> ReadGolden(const std::string& name);

// A loaded song rendered a few samples at a time, so that a test can look at the engine
// (or deliver notes by hand at a block start) between runs. Renders exactly as RenderSong.
class Stepper {
 public:
  // `prepare` runs after loading and before rendering (to fill sample slots or stand in a
  // fake platform layer).
  Stepper(const BuiltPatch& patch, const std::vector<std::uint8_t>& sequence,
          const EngineOptions& options = StableOptions(), const std::function<void(Engine&)>& prepare = {});
  Engine& engine() { return *engine_; }
  Node& NodeAt(std::uint32_t word) { return *engine_->nodeTable[word]; }
  std::uint32_t Position() const { return pos_; }
  // Renders `samples` more samples (events are dispatched at each block start) and
  // returns their frames.
  std::vector<float> Run(std::uint32_t samples);
  // Hands the engine over; the stepper is done.
  std::unique_ptr<Engine> Release() { return std::move(engine_); }

 private:
  std::unique_ptr<Engine> engine_;
  std::uint32_t blockSize_ = 0;
  std::uint32_t pos_ = 0;
};

SongData View(const BuiltPatch& patch, const std::vector<std::uint8_t>& sequence);

// A fresh, empty directory under the system's temporary folder, unique to this process.
std::string TempDir(const std::string& name);


}  // namespace exemusic::test
