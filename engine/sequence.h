// The score: undoing the delta coding at load, and delivering due events at block starts.
#pragma once

#include <cstdint>

namespace exemusic {

class Engine;

void DecodeSequence(Engine& e);
// Points the cursor at the first track header and resets the per-track tables.
void ResetDispatch(Engine& e);
// Handles the track at the cursor; false once the end marker is read.
bool DispatchTrack(Engine& e, std::uint32_t blockStart, std::uint32_t track);
// Delivers every event due at or before blockStart, track by track.
void DispatchBlock(Engine& e, std::uint32_t blockStart);
void SetController(Engine& e, int channel, std::uint32_t value, int controller);

}  // namespace exemusic
