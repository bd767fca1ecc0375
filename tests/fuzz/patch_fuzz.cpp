// Patch text from outside, compiled. A text that compiles must decompile, compile back
// to the same image and header, and render. The text is compiled as if from a folder
// that does not exist, and texts that name an absolute path are skipped, so nothing is
// read from disk (an include of /dev/zero would never end).
#include <string>

#include "fuzz_target.h"
#include "fuzz_util.h"
#include "tools/patchlang/compiler.h"
#include "tools/patchlang/decompiler.h"

using namespace exemusic;

namespace {
constexpr const char* kPath = "/nonexistent-exemusic-fuzz/song.patch";
}

EXEMUSIC_FUZZ_TARGET(patch) {
  const std::string text(reinterpret_cast<const char*>(data), size);
  if (text.find("\"/") != std::string::npos || text.find("\\x2") != std::string::npos) return;
  patchlang::CompiledPatch compiled;
  std::string error;
  if (!patchlang::CompilePatchText(text, kPath, &compiled, &error)) {
    FUZZ_CHECK(!error.empty());
    return;
  }
  std::string decompiled;
  FUZZ_CHECK(patchlang::DecompileImage(compiled.image, compiled.header, &decompiled, &error));
  patchlang::CompiledPatch again;
  if (!patchlang::CompilePatchText(decompiled, kPath, &again, &error)) {
    std::fprintf(stderr, "%s\n--- decompiled:\n%s\n", error.c_str(), decompiled.c_str());
    FUZZ_CHECK(false);
  }
  FUZZ_CHECK(again.image == compiled.image);
  FUZZ_CHECK(again.header.constantsStart == compiled.header.constantsStart &&
             again.header.stereoConstantsStart == compiled.header.stereoConstantsStart &&
             again.header.constantsEnd == compiled.header.constantsEnd);

  FUZZ_CHECK(fuzz::RenderBounded(fuzz::SongOf(compiled.image, compiled.header, fuzz::DefaultSequence())));
}
