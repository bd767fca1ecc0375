// Loading a song into an engine with everything the synthesizer is made of: its node
// types, its voice managers' note entry, its recordings and the sound bank.
#pragma once

#include "../engine/engine.h"

namespace exemusic {

// Builds the synthesizer from a song: shared constants, node graph, data blocks, samples.
// The song must have passed the validator. Runs in the default floating-point mode.
void LoadSong(Engine& e, const SongData& song);

// Gives the engine the node types and the note entry without loading a song, for
// building nodes by hand.
void AttachSynth(Engine& e);

}  // namespace exemusic
