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
// SoundFont (RIFF form "sfbk") is presented through PresentSoundFont, a DLS bank (RIFF form
// "DLS ") is read as it is. An empty `path` is no bank: true, with no bytes. False, with no
// bytes and *error naming the file and the reason, when the file cannot be used as a bank:
// it cannot be opened, is not a RIFF file of those forms, is cut short of what its chunks
// announce, holds no waves, or holds a compressed sample that does not decode.
bool ReadSoundBank(const std::string& path, std::vector<std::uint8_t>* bytes, std::string* error,
                   std::size_t limit = kSoundBankLimit);

// For each sample header of a SoundFont, in header order: the bytes "data", the 32-bit
// little-endian byte count, the header's 16-bit samples and one zero byte (where the
// scan resumes after a chunk). A header whose samples lie outside the sample chunk is cut
// to it; a ROM sample presents no samples. A compressed sample (an SF3 bank) is an Ogg
// Vorbis stream, presented decoded; one that does not decode presents no samples, and
// the first such is named in *problem. Stops at `limit` bytes. Empty when the stream is
// not a SoundFont with samples.
std::vector<std::uint8_t> PresentSoundFont(std::istream& in, std::size_t limit = kSoundBankLimit,
                                           std::string* problem = nullptr);

// False, with the reason, when the option names a bank file that cannot be used.
bool SoundBankReadable(const std::string& option, std::string* error);

}  // namespace exemusic
