// The text-to-speech layer behind Speech nodes: a small interface, the platform's
// synthesiser (espeak-ng, resampled with soxr), and the translation of the texts' XML
// markup into the SSML that the synthesiser reads.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace exemusic {

class SpeechSynth {
 public:
  virtual ~SpeechSynth() = default;
  // Speaks `text` (8-bit Windows-1252 characters with the XML markup of the song's
  // texts) and appends the result to `pcm` as little-endian 16-bit mono samples at
  // 44100 Hz. False, appending nothing, when no synthesiser or voice is there.
  virtual bool Speak(std::string_view text, std::vector<std::uint8_t>* pcm) = 0;
};

// The process's synthesiser. It is set up at its first use and lives until the process
// ends; calls from several threads are serialised.
SpeechSynth* SystemSpeech();

// The SSML for a marked-up text: <lang langid="409"/> selects a voice by language,
// <silence msec="N"/> becomes a break, <emph> emphasis, <rate>, <pitch> and <volume>
// prosody; other tags are dropped with their text kept. An empty tag holds until its
// enclosing element ends. Text is escaped and converted to UTF-8.
std::string TranslateSpeechMarkup(std::string_view text);

}  // namespace exemusic
