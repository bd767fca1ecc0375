// Loading recorded material at start: the GSM recordings of the sample list into the
// sample slots, and the waves of the General MIDI sound bank.
#pragma once

#include <cstdint>

#include "../engine/format.h"

namespace exemusic {

class Engine;

// Decodes every record from image word `word` up to the end word into the sample slots.
// A record naming a slot of 32 or more is skipped; a rate of 0 or above 44100 Hz stores
// an empty sample, as does a failed decode or a missing decoder.
void LoadSampleList(Engine& e, std::uint32_t word, GsmDecodeFn decode);

// Fills the sound-bank waves from the bank bytes the engine was given; returns the
// number of bytes scanned.
std::uint32_t ScanSoundBank(Engine& e);
// The scan itself, over `count` bytes already read: every "data" chunk becomes a wave.
// Stops after the last wave slot and never reads past `count`.
std::uint32_t ScanSoundBank(Engine& e, const std::uint8_t* bytes, std::uint32_t count);

}  // namespace exemusic
