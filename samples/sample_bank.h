// Loading recorded material at start: the GSM recordings of the sample list into the
// sample slots, and the waves of the General MIDI sound bank.
#pragma once

#include <cstdint>

namespace exemusic {

class Engine;

// Decodes every record from image word `word` up to the end word.
void LoadSampleList(Engine& e, std::uint32_t word);
// Fills the sound-bank waves; returns the number of bytes read.
std::uint32_t ScanSoundBank(Engine& e);

}  // namespace exemusic
