// Speech: a node that speaks its data block's text (while the song loads) and offers the
// result as a sample source from its first evaluation on. Its own output stays 0.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "../engine/node_types.h"

namespace exemusic {

// What a Speech node speaks through; the engine is given one at load (or none).
class SpeechSynth {
 public:
  virtual ~SpeechSynth() = default;
  // Speaks `text` (8-bit Windows-1252 characters with the XML markup of the song's
  // texts) and appends the result to `pcm` as little-endian 16-bit mono samples at
  // 44100 Hz. False, appending nothing, when no synthesiser or voice is there.
  virtual bool Speak(std::string_view text, std::vector<std::uint8_t>* pcm) = 0;
};

inline constexpr int kSpeechType = 50;

std::span<const NodeDescriptor> SpeechTypes();

struct SpeechState {
  Stereo active;            // 1.0 once spoken (or found to have nothing to speak with)
  Stereo pendingLength;     // frames spoken at load, offered from the first evaluation
  Stereo unused[9];
  Stereo sourceLength;      // frames at 44100 Hz
  const Stereo* sourceData; // the frames; also the node's buffer
};
EXEMUSIC_STATE_LAYOUT(SpeechState);
EXEMUSIC_SOURCE_LAYOUT(SpeechState);

// The node's text: its data block up to the first NUL, never past the block's end.
std::string_view SpeechText(const Node& n);

}  // namespace exemusic
