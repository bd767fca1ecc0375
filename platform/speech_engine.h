// The platform's text-to-speech behind Speech nodes (espeak-ng, resampled with soxr), and
// the translation of the texts' XML markup into the SSML that the synthesiser reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "../samples/speech.h"

namespace exemusic {

// The process's synthesiser. It is set up at its first use and lives until the process
// ends; calls from several threads are serialised.
SpeechSynth* SystemSpeech();

// The SSML for a marked-up text: <lang langid="409"/> selects a voice by language,
// <silence msec="N"/> becomes a break, <emph> emphasis, <rate>, <pitch> and <volume>
// prosody; other tags are dropped with their text kept. An empty tag holds until its
// enclosing element ends. Text is escaped and converted to UTF-8.
std::string TranslateSpeechMarkup(std::string_view text);

}  // namespace exemusic
