// A take: the keyboard events of a session as a Standard MIDI File in SONGDIR/takes/.
#pragma once

#include <string>
#include <vector>

#include "live/session.h"

namespace exemusic::live {

// The take as file bytes. It uses the division and tempo map of the song's score (its
// bytes in `scoreMidi`; at `tempo` and 960 ticks per beat when there is none), and puts
// each event on the last tick that the score importer rounds to its block, so that the
// take appended as a track to the score and imported gives the same sequence as was
// played: its events land in their blocks after the score's own.
std::string TakeMidi(const std::vector<TakeEvent>& events, const std::string& scoreMidi, float tempo,
                     std::uint32_t blockSize);

// Writes SONGDIR/takes/take-N.mid with the first free N; *path is the file written.
bool SaveTake(const std::string& songDir, const std::string& bytes, std::string* path, std::string* error);

}  // namespace exemusic::live
