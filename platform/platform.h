// What the engine is given from this platform: its speech synthesiser, the bytes of the
// General MIDI sound bank, its GSM decoder.
#pragma once

#include <string>

#include "../engine/engine.h"

namespace exemusic {

// `speech` false leaves Speech nodes silent; `soundBank` chooses the bank as
// ChooseSoundBank does ("" the platform's own, "none" none, else a file).
EngineOptions PlatformOptions(bool speech = true, const std::string& soundBank = "");

}  // namespace exemusic
