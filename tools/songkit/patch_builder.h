// Builds patch images and event sequences in code: the layout of the fixed prefix,
// constants, patterns, data blocks and sample records is worked out at Build(), so a
// caller only says which nodes feed which. Used by tests, tools and song generators.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "../../engine/song.h"

namespace exemusic {

// A reference to a node or a constant; resolved to a word index when the image is built.
struct Ref {
  enum Kind : std::uint8_t { kNone, kNode, kMono, kStereo, kWord } kind = kNone;
  std::uint32_t id = 0;
};

struct BuiltPatch {
  std::vector<std::uint16_t> image;
  PatchHeader header;
  std::vector<std::uint32_t> nodeWords;  // word index of each node, by its Ref id
};

class PatchBuilder {
 public:
  PatchBuilder();

  Ref Const(float value);
  Ref Const(float left, float right);

  // A node; inputs may be added or replaced later (feedback loops name nodes made later).
  Ref Add(int type, std::vector<Ref> inputs, std::vector<std::uint16_t> params = {}, bool loadTime = true);
  Ref Voice(int type, std::vector<Ref> inputs, std::vector<std::uint16_t> params = {}) {
    return Add(type, std::move(inputs), std::move(params), false);
  }
  void SetInput(Ref node, int k, Ref input);
  // A voice manager of channel c: template root, transposition, glide, arpeggiator step,
  // and its 32-bit parameter value.
  Ref Manager(int channel, Ref templateRoot, Ref transpose, Ref glide, Ref arpStep, std::uint32_t params);

  // The root (at most two inputs; by default a Sum of Mix()) and the channel outputs
  // (by default ChannelOut(ChannelList(c), 1.0)). The channel list, the Sum of the
  // channel's voice managers, must stay reachable from the root.
  void Root(int type, std::vector<Ref> inputs);
  void Channel(int c, Ref signal, Ref volume);
  Ref ChannelOut(int c) const { return Ref{Ref::kNode, channelOut_[c]}; }
  Ref ChannelList(int c) const { return Ref{Ref::kNode, channelList_[c]}; }
  Ref Mix() const { return mix_; }  // Sum of the sixteen channel outputs
  // Overrides the type of a channel list node (Sum by default).
  void ChannelListType(int c, int type) { listType_[c] = type; }

  void Pattern(const std::vector<std::uint16_t>& thirtyThreeWords);
  void DataBlock(Ref owner, const std::vector<std::uint8_t>& bytes);
  void Sample(std::uint16_t slot, std::uint32_t sampleRate, std::uint32_t gsmByteRate,
              const std::vector<std::uint8_t>& gsmBytes);

  BuiltPatch Build() const;

 private:
  struct NodeDesc {
    int type;
    std::vector<Ref> inputs;
    std::vector<std::uint16_t> params;
    bool loadTime;
  };
  struct Block {
    Ref owner;
    std::vector<std::uint8_t> bytes;
  };
  struct SampleRec {
    std::uint16_t slot;
    std::uint32_t rate, byteRate;
    std::vector<std::uint8_t> bytes;
  };
  std::vector<NodeDesc> nodes_;
  std::vector<float> mono_;
  std::vector<std::pair<float, float>> stereo_;
  std::vector<std::vector<std::uint16_t>> patterns_;
  std::vector<Block> blocks_;
  std::vector<SampleRec> samples_;
  std::uint32_t root_ = 0;
  std::uint32_t channelOut_[16] = {};
  std::uint32_t channelList_[16] = {};
  Ref mix_;
  std::vector<Ref> managers_[16];
  int listType_[16];
};

struct NoteEvent {
  std::uint32_t tick;
  std::uint8_t value;     // note or controller value
  std::uint8_t velocity;  // note-ons only
};

// Collects events per channel and writes a delta-coded sequence in the engine's track
// order: per channel its note-off track, its note-on track, then its controller tracks.
class SequenceBuilder {
 public:
  SequenceBuilder(float tempo, std::uint32_t totalSamples, std::uint32_t blockSize)
      : tempo_(tempo), totalSamples_(totalSamples), blockSize_(blockSize) {}
  void NoteOn(int channel, std::uint32_t tick, int note, int velocity);
  void NoteOff(int channel, std::uint32_t tick, int note);
  void Control(int channel, int controller, std::uint32_t tick, int value);
  // Keeps empty note tracks for every channel (as a complete score has).
  void KeepEmptyTracks(bool keep) { keepEmpty_ = keep; }
  std::vector<std::uint8_t> Build() const;

 private:
  float tempo_;
  std::uint32_t totalSamples_, blockSize_;
  bool keepEmpty_ = false;
  std::vector<NoteEvent> on_[16], off_[16];
  std::map<int, std::vector<NoteEvent>> controls_[16];
};

}  // namespace exemusic
