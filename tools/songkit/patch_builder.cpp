/*
 * Lets a caller build a patch image from Refs, giving nodes word positions only in Build, which
 * writes every record through ImageWriter; SequenceBuilder likewise gathers events per channel and
 * packs them into a byte sequence. The constructor lays down the fixed skeleton: a root, sixteen
 * channel lists, sixteen channel outputs and a Sum of those outputs feeding the root. Build puts
 * these at fixed words and the other nodes after them in Ref id order, then the constants,
 * patterns, data blocks and samples. The sequence is a 16-byte head followed by delta-coded tracks
 * and four 0xFF bytes.
 */
#include "patch_builder.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "../../nodes/arithmetic.h"
#include "../../voices/readers.h"
#include "../../voices/voice_manager.h"
#include "image_writer.h"

namespace exemusic {

namespace {

// Constants are matched by bits, so 0.0 and -0.0 stay apart and a NaN matches one with the same
// bits.
std::uint32_t FloatBits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

}  // namespace

PatchBuilder::PatchBuilder() {
  for (int& t : listType_) t = kSumType;
  // By default every channel plays its list of voice managers at unity, and the root
  // sums the sixteen channels.
  Ref unity = Const(1.0f);
  root_ = Add(kSumType, {}).id;
  for (int c = 0; c < 16; ++c) channelList_[c] = Add(kSumType, {}).id;
  std::vector<Ref> outs;
  for (int c = 0; c < 16; ++c) {
    channelOut_[c] = Add(kChannelOutType, {ChannelList(c), unity}).id;
    outs.push_back(ChannelOut(c));
  }
  mix_ = Add(kSumType, outs);
  // The root was made before the Sum existed, so its input is set here.
  nodes_[root_].inputs = {mix_};
}

Ref PatchBuilder::Const(float value) {
  for (std::size_t i = 0; i < mono_.size(); ++i)
    if (FloatBits(mono_[i]) == FloatBits(value)) return Ref{Ref::kMono, static_cast<std::uint32_t>(i)};
  mono_.push_back(value);
  return Ref{Ref::kMono, static_cast<std::uint32_t>(mono_.size() - 1)};
}

// Stereo pairs are not shared: each call adds a new pair.
Ref PatchBuilder::Const(float left, float right) {
  stereo_.push_back({left, right});
  return Ref{Ref::kStereo, static_cast<std::uint32_t>(stereo_.size() - 1)};
}

Ref PatchBuilder::Add(int type, std::vector<Ref> inputs, std::vector<std::uint16_t> params, bool loadTime) {
  nodes_.push_back(NodeDesc{type, std::move(inputs), std::move(params), loadTime});
  return Ref{Ref::kNode, static_cast<std::uint32_t>(nodes_.size() - 1)};
}

void PatchBuilder::SetInput(Ref node, int k, Ref input) {
  auto& in = nodes_.at(node.id).inputs;
  // Grows the list; any slot skipped over stays kNone, which Build refuses.
  if (in.size() <= static_cast<std::size_t>(k)) in.resize(k + 1);
  in[k] = input;
}

Ref PatchBuilder::Manager(int channel, Ref templateRoot, Ref transpose, Ref glide, Ref arpStep, std::uint32_t params) {
  Ref m = Add(kVoiceManagerType, {templateRoot, transpose, glide, arpStep},
              {static_cast<std::uint16_t>(params & 0xFFFF), static_cast<std::uint16_t>(params >> 16)});
  // The channel's list node gets these managers as inputs only at Build; its own NodeDesc keeps no
  // inputs.
  managers_[channel].push_back(m);
  return m;
}

void PatchBuilder::Root(int type, std::vector<Ref> inputs) {
  // The root's record must end before the first channel output at word 3: head plus two inputs
  // fills words 0 to 2.
  if (inputs.size() > 2) throw std::invalid_argument("the root has at most two inputs");
  nodes_[root_].type = type;
  nodes_[root_].inputs = std::move(inputs);
}

// Exactly two inputs keep each output at the three words its fixed slot allows.
void PatchBuilder::Channel(int c, Ref signal, Ref volume) { nodes_[channelOut_[c]].inputs = {signal, volume}; }

void PatchBuilder::Pattern(const std::vector<std::uint16_t>& words) {
  if (words.size() != 33) throw std::invalid_argument("a pattern has 33 words");
  patterns_.push_back(words);
}

void PatchBuilder::DataBlock(Ref owner, const std::vector<std::uint8_t>& bytes) { blocks_.push_back({owner, bytes}); }

void PatchBuilder::Sample(std::uint16_t slot, std::uint32_t rate, std::uint32_t byteRate,
                          const std::vector<std::uint8_t>& bytes) {
  samples_.push_back({slot, rate, byteRate, bytes});
}

BuiltPatch PatchBuilder::Build() const {
  BuiltPatch out;
  // Layout: root at 0, channel outputs at 3(c+1), channel lists from 51, then the other nodes.
  std::vector<std::uint32_t> at(nodes_.size(), 0);
  at[root_] = 0;
  std::vector<bool> fixed(nodes_.size(), false);
  fixed[root_] = true;
  // The sixteen three-word outputs fill words 3 to 50 (channel 15 at 48), so the lists start at
  // 51.
  std::uint32_t w = 51;
  for (int c = 0; c < 16; ++c) {
    at[channelOut_[c]] = 3 * (c + 1);
    fixed[channelOut_[c]] = true;
    at[channelList_[c]] = w;
    fixed[channelList_[c]] = true;
    // A list takes its head plus one word per manager: channel 0 with two managers spans 51 to 53,
    // and channel 1 starts at 54.
    w += 1 + static_cast<std::uint32_t>(managers_[c].size());
  }
  for (std::size_t i = 0; i < nodes_.size(); ++i) {
    if (fixed[i]) continue;
    at[i] = w;
    w += 1 + static_cast<std::uint32_t>(nodes_[i].inputs.size() + nodes_[i].params.size());
  }
  PatchHeader h;
  // Mono constants take two words and stereo four: with w = 60, three mono and two stereo give
  // stereo at 66 and the end at 74.
  h.constantsStart = w;
  h.stereoConstantsStart = w + 2 * static_cast<std::uint32_t>(mono_.size());
  h.constantsEnd = h.stereoConstantsStart + 4 * static_cast<std::uint32_t>(stereo_.size());
  auto resolve = [&](Ref r) -> std::uint16_t {
    std::uint32_t v = 0;
    switch (r.kind) {
      case Ref::kNode: v = at.at(r.id); break;
      case Ref::kMono: v = h.constantsStart + 2 * r.id; break;
      case Ref::kStereo: v = h.stereoConstantsStart + 4 * r.id; break;
      // A raw word index, passed through unchanged.
      case Ref::kWord: v = r.id; break;
      case Ref::kNone: throw std::invalid_argument("a node input was never set");
    }
    if (v > 0xFFFF) throw std::length_error("the patch is larger than 65536 words");
    return static_cast<std::uint16_t>(v);
  };
  std::vector<std::uint16_t>& img = out.image;
  // The graph region is sized and zeroed here, since Node writes records in place; everything
  // after is appended.
  img.assign(h.constantsStart, 0);
  ImageWriter write(img);
  auto emit = [&](std::uint32_t pos, int type, const std::vector<Ref>& inputs,
                  const std::vector<std::uint16_t>& params, bool loadTime) {
    std::vector<std::uint16_t> words;
    for (Ref r : inputs) words.push_back(resolve(r));
    write.Node(pos, type, words, params, loadTime);
  };
  for (std::size_t i = 0; i < nodes_.size(); ++i)
    emit(at[i], nodes_[i].type, nodes_[i].inputs, nodes_[i].params, nodes_[i].loadTime);
  // Must follow the loop above, which wrote each list node with no inputs; this writes over it
  // with the managers as inputs.
  for (int c = 0; c < 16; ++c) emit(at[channelList_[c]], listType_[c], managers_[c], {}, true);
  for (float v : mono_) write.Single(v);
  for (auto [l, r] : stereo_) {
    write.Single(l);
    write.Single(r);
  }
  // Patterns and data blocks are each preceded by their count; the sample records have no count
  // and end at the end marker.
  write.Word(static_cast<std::uint16_t>(patterns_.size()));
  for (auto& p : patterns_)
    for (std::uint16_t w : p) write.Word(w);
  write.Word(static_cast<std::uint16_t>(blocks_.size()));
  for (auto& b : blocks_) write.DataBlock(resolve(b.owner), b.bytes);
  for (auto& s : samples_) write.SampleRecord(s.slot, s.rate, s.byteRate, s.bytes);
  write.EndOfSamples();
  out.header = h;
  out.nodeWords = at;
  return out;
}

void SequenceBuilder::NoteOn(int channel, std::uint32_t tick, int note, int velocity) {
  on_[channel].push_back({tick, static_cast<std::uint8_t>(note), static_cast<std::uint8_t>(velocity)});
}
void SequenceBuilder::NoteOff(int channel, std::uint32_t tick, int note) {
  off_[channel].push_back({tick, static_cast<std::uint8_t>(note), 0});
}
void SequenceBuilder::Control(int channel, int controller, std::uint32_t tick, int value) {
  controls_[channel][controller].push_back({tick, static_cast<std::uint8_t>(value), 0});
}

std::vector<std::uint8_t> SequenceBuilder::Build() const {
  std::vector<std::uint8_t> tracks;
  auto track = [&](int channel, int kind, int controller, std::vector<NoteEvent> ev) {
    if (ev.empty() && !keepEmpty_) return;
    std::stable_sort(ev.begin(), ev.end(), [](const NoteEvent& a, const NoteEvent& b) { return a.tick < b.tick; });
    // The count must fit the head's low 16 bits.
    if (ev.size() > 0xFFFF) throw std::length_error("a track holds at most 65535 events");
    // Head: event count in bits 0 to 15, controller from bit 16, kind from bit 24 (0 off, 1 on, 3
    // controller), channel from bit 28.
    std::uint32_t head = static_cast<std::uint32_t>(ev.size()) | (controller << 16) | (kind << 24) |
                         (static_cast<std::uint32_t>(channel) << 28);
    for (int i = 0; i < 4; ++i) tracks.push_back(static_cast<std::uint8_t>(head >> (8 * i)));
    // Ticks go in three byte planes, every low byte first: tick 0x010203 gives 03, then 02, then
    // 01, so ticks carry 24 bits.
    for (int plane = 0; plane < 3; ++plane)
      for (auto& e : ev) tracks.push_back(static_cast<std::uint8_t>(e.tick >> (8 * plane)));
    for (auto& e : ev) tracks.push_back(e.value);
    // Only note-on tracks carry a velocity plane.
    if (kind == 1)
      for (auto& e : ev) tracks.push_back(e.velocity);
  };
  for (int c = 0; c < 16; ++c) {
    track(c, 0, 0, off_[c]);
    track(c, 1, 0, on_[c]);
    // The map visits controllers in rising order; its vectors are never empty, so only note tracks
    // are kept empty.
    for (auto& [controller, ev] : controls_[c]) track(c, 3, controller, ev);
  }
  std::vector<std::uint8_t> out(16);
  // The head is copied in host byte order and is not delta-coded.
  std::memcpy(&out[0], &tempo_, 4);
  std::memcpy(&out[4], &totalSamples_, 4);
  std::memcpy(&out[8], &blockSize_, 4);
  std::uint32_t count = static_cast<std::uint32_t>(tracks.size());
  std::memcpy(&out[12], &count, 4);
  std::uint8_t previous = 0;
  for (std::uint8_t b : tracks) {
    // Each byte is stored as its difference from the one before, modulo 256: 5, 7, 6 become 5, 2,
    // 255.
    out.push_back(static_cast<std::uint8_t>(b - previous));
    previous = b;
  }
  for (int i = 0; i < 4; ++i) out.push_back(0xFF);
  return out;
}

}  // namespace exemusic
