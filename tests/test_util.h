// Shared helpers for tests: rendering a small patch, golden files, float bits.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "engine/engine.h"
#include "tools/songkit/patch_builder.h"

namespace exemusic::test {

// Options that make renders identical on every machine: no speech, no sound bank.
EngineOptions StableOptions();

// A sequence with no events: `samples` long, in blocks of `blockSize`, at `tempo`.
std::vector<std::uint8_t> SilentSequence(std::uint32_t samples, std::uint32_t blockSize = 128, float tempo = 100.0f);

// Validates (failing the test with the validator's message) and renders every block.
std::vector<float> Render(const BuiltPatch& patch, const std::vector<std::uint8_t>& sequence,
                          const EngineOptions& options = StableOptions());

// Compiles patch text (the patch language); text that does not compile fails the test
// with the compiler's file:line:col message and gives an empty patch.
BuiltPatch PatchFromText(const std::string& text);

// Root = Sum(Mix(), x): renders `samples` of x on a patch with silent channels.
std::vector<float> RenderProbe(PatchBuilder& b, Ref x, std::uint32_t samples);

// Left or right lane of interleaved frames.
std::vector<float> Lane(const std::vector<float>& frames, int lane);

// Compares bit for bit with tests/golden/NAME.f32. With EXEMUSIC_UPDATE_GOLDEN=1 in the
// environment the file is (re)written instead; find out why a golden changed before
// accepting it.
void ExpectGolden(const std::string& name, const std::vector<float>& frames);

SongData View(const BuiltPatch& patch, const std::vector<std::uint8_t>& sequence);

// A fresh, empty directory under the system's temporary folder, unique to this process.
std::string TempDir(const std::string& name);

// Runs a shell command; returns its exit code (-1 when it did not exit) and what it
// wrote to standard output and standard error.
int RunCommand(const std::string& command, std::string* out = nullptr, std::string* err = nullptr);

}  // namespace exemusic::test
