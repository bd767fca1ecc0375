#include "sample_bank.h"

#include "../engine/engine.h"

namespace exemusic {

// Not built yet: no recordings and no sound bank.
void LoadSampleList(Engine&, std::uint32_t) {}
std::uint32_t ScanSoundBank(Engine&) { return 0; }

}  // namespace exemusic
