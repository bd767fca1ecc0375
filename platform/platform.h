// What the engine is given from this platform: its speech synthesiser, the bytes of the
// General MIDI sound bank, its GSM decoder.
#pragma once

#include <string>

#include "../engine/engine.h"

namespace exemusic {

// `speech` false leaves Speech nodes silent; `soundBank` chooses the bank as
// ChooseSoundBank does ("" the platform's own, "none" none, else a file). A bank that
// cannot be used gives no waves, and the reason goes into *bankProblem (when given) for
// the program to report; it is left empty when the bank was used or none was chosen.
EngineOptions PlatformOptions(bool speech = true, const std::string& soundBank = "",
                              std::string* bankProblem = nullptr);

}  // namespace exemusic
