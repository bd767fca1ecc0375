// The General MIDI sound bank of this platform, as the sound-bank scan sees it: a DLS
// bank is scanned as it is; a SoundFont is presented as the "data" chunks of its waves.
#pragma once

#include <cstddef>
#include <cstdint>
#include <istream>
#include <string>
#include <vector>

namespace exemusic {

// The scan reads at most this many bytes of a bank (one less than 10 MiB).
inline constexpr std::size_t kSoundBankLimit = 10485759;

// The bank that the option names: "" chooses the platform's own bank (a DLS bank where
// the system has one, else the General MIDI SoundFont), "none" chooses none (returns ""),
// anything else is a file name. Returns "" when the platform has no bank.
std::string ChooseSoundBank(const std::string& option);

// The bytes of the bank at `path` as the scan takes them, at most `limit` of them: a
// SoundFont (RIFF form "sfbk") is presented through PresentSoundFont, any other file is
// read as it is. Empty when `path` is empty or cannot be read.
std::vector<std::uint8_t> ReadSoundBank(const std::string& path, std::size_t limit = kSoundBankLimit);

// For each sample header of a SoundFont, in header order: the bytes "data", the 32-bit
// little-endian byte count, the header's 16-bit samples and one zero byte (where the
// scan resumes after a chunk). A header whose samples lie
// outside the sample chunk is cut to it; a ROM or compressed sample presents no samples.
// Stops at `limit` bytes. Empty when the stream is not a SoundFont with samples.
std::vector<std::uint8_t> PresentSoundFont(std::istream& in, std::size_t limit = kSoundBankLimit);

// False, with a message, when an explicit bank file cannot be opened.
bool SoundBankReadable(const std::string& option, std::string* error);

}  // namespace exemusic
