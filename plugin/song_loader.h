// Building a song for the plugin from what a musician picks: a song folder or a single
// .patch file, through the song loader (the score gives only the tempo). Runs off the
// audio thread; everything it allocates belongs to the engine it returns.
#pragma once

#include <memory>
#include <string>

#include "engine/engine.h"

namespace exemusic::plugin {

// A loaded engine, started, rendering blocks of one control period from its first sample; on failure *error is the
// compiler's "file:line:col: message" or names the file that could not be read. A sound bank that could not be
// used leaves the song without its waves and says why in *bankProblem (empty when the bank was used).
std::unique_ptr<Engine> LoadPluginSong(const std::string& path, std::string* error, std::string* bankProblem = nullptr);

}  // namespace exemusic::plugin
