#include "speech.h"

#include <cstring>
#include <vector>

#include "../engine/engine.h"

namespace exemusic {

std::string_view SpeechText(const Node& n) {
  if (!n.dataBlock) return {};
  // A data block's byte length is the image word just before its bytes.
  std::uint16_t length;
  std::memcpy(&length, n.dataBlock - 2, 2);
  const auto* text = reinterpret_cast<const char*>(n.dataBlock);
  const void* nul = std::memchr(text, 0, length);
  return std::string_view(text, nul ? static_cast<const char*>(nul) - text : length);
}

namespace {

// The text is spoken while the song loads, so that rendering never waits for the
// synthesiser nor calls the allocator; the frames wait in the node's buffer (their count
// in `pendingLength`) and become its source at its first evaluation, as if spoken then.
void SpeakAtLoad(Engine& e, Node& n) {
  if (!e.speech || n.buffer) return;
  std::vector<std::uint8_t> pcm;
  if (!e.speech->Speak(SpeechText(n), &pcm)) return;
  // Whole 16-bit samples only: an odd last byte is dropped.
  const std::size_t count = pcm.size() / 2;
  auto* frames = static_cast<Stereo*>(e.BlockAlloc(count * sizeof(Stereo)));
  for (std::size_t i = 0; i < count; ++i) {
    std::int16_t v;
    std::memcpy(&v, &pcm[2 * i], 2);
    frames[i] = Stereo::Both(v / 32768.0);
  }
  StateOf<SpeechState>(n).pendingLength = Stereo::Both(static_cast<double>(count));
  n.buffer = frames;
  e.MarkConstant(frames);
}

void ProcessSpeech(Engine& e, Node& n) {
  if (!BeginSample(e, n)) return;
  SpeechState& s = StateOf<SpeechState>(n);
  if (AnyBits(s.active)) return;
  s.active = Stereo::Both(1.0);
  if (!n.buffer) return;
  s.sourceLength = s.pendingLength;
  s.sourceData = static_cast<const Stereo*>(n.buffer);
}

constexpr TypeNumber kSpeechNumbers[] = {{kSpeechType, ProcessSpeech, ProcessSpeech}};
constexpr NodeDescriptor kSpeechTypes[] = {
    {.name = "Speech", .numbers = kSpeechNumbers, .reserve = SpeakAtLoad},
};

}  // namespace

std::span<const NodeDescriptor> SpeechTypes() { return kSpeechTypes; }

}  // namespace exemusic
