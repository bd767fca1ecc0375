/*
 * Times every node evaluation of one attached engine and sums the time by node type, by channel
 * and by voice manager. The constructor finds each channel's voice managers from the channel lists
 * and sizes the counters. It then points the engine's profile and timedProcess at this object and
 * swaps the process operation of every shared load-time node for TimedProcess. TimedProcess keeps
 * a running channel, manager and nested-tick total on the profile, so a nested evaluation charges
 * only its own time to the innermost owner. Report and ChannelShares read the counters since the
 * last Reset; SetTiming and the destructor put each type's own operation back.
 */
#include "profile.h"

#include <x86intrin.h>

#include <algorithm>
#include <cstdio>
#include <numeric>

#include "../engine/engine.h"
#include "../engine/format.h"
#include "../voices/readers.h"
#include "../voices/voice_manager.h"

namespace exemusic {

namespace {

// The channel whose output stage node `n` is, or -1.
int ChannelOf(const Node& n) {
  // Channel output stages sit one every three words from word 3; for example, word 9 gives 9/3 - 1
  // = 2, and any result outside 0..kChannels-1 gives -1.
  if (n.type != kChannelOutType || n.wordIndex % 3 != 0) return -1;
  const int c = static_cast<int>(n.wordIndex / 3) - 1;
  return c >= 0 && c < kChannels ? c : -1;
}

// True for graph-region words whose head marks a node built at load: the shared nodes that Wrap
// may rewire.
bool LoadTimeWord(const Engine& e, std::uint32_t w) {
  return w < e.header.constantsStart && HeadLoadTime(e.image[w]);
}

}  // namespace

RenderProfile::RenderProfile(Engine& e) : e_(e) {
  const std::uint32_t end = e.header.constantsEnd;
  // One slot per word up to constantsEnd, so any node's word index can look up its manager
  // position; -1 means the word is not a tracked manager.
  managerIndex_.assign(end, -1);
  // The managers, in channel order, from the channel lists that deliver their notes.
  std::uint32_t w = kChannelListStart;
  // Each channel list is one head word followed by its inputs, so the next list starts 1 + inputs
  // words later. The walk stops at the first list word that has no built node.
  for (int c = 0; c < kChannels && w < end && e.nodeTable && e.nodeTable[w]; ++c) {
    const Node& list = *e.nodeTable[w];
    for (int k = 0; k < list.inputCount; ++k) {
      const Node* m = list.inputs[k];
      // A manager named by several lists keeps its first position and channel.
      if (!m || m->type != kVoiceManagerType || managerIndex_[m->wordIndex] >= 0) continue;
      managerIndex_[m->wordIndex] = static_cast<std::int32_t>(managerWords_.size());
      managerWords_.push_back(m->wordIndex);
      managerChannel_.push_back(c);
      channelUsed_[c] = true;
    }
    w += 1 + HeadInputs(e.image[w]);
  }
  // Each per-channel and per-manager counter has one extra last slot for evaluations under no
  // channel output or no manager.
  typeTicks_.assign(kTypeCount, 0);
  typeCalls_.assign(kTypeCount, 0);
  channelTicks_.assign(kChannels + 1, 0);
  channelCalls_.assign(kChannels + 1, 0);
  managerTicks_.assign(managerWords_.size() + 1, 0);
  managerCalls_.assign(managerWords_.size() + 1, 0);
  // Reset also takes the start clock, so the report's sample count begins at attachment.
  Reset();
  e_.profile = this;
  e_.timedProcess = TimedProcess;
  Wrap(true);
}

RenderProfile::~RenderProfile() {
  // Voices started while attached keep the wrapper, which runs them untimed from now on.
  e_.profile = nullptr;
  e_.timedProcess = nullptr;
  Wrap(false);
}

void RenderProfile::Wrap(bool timed) {
  // Without a node table there is nothing to rewire.
  if (!e_.nodeTable) return;
  // Only shared nodes: a voice word's table entry may name a released record.
  for (std::uint32_t w = 0; w < e_.header.constantsStart; ++w) {
    Node* n = e_.nodeTable[w];
    if (!n || !LoadTimeWord(e_, w)) continue;
    // OwnProcess gives back the type's own operation, so turning timing off restores what the
    // engine ran before.
    n->process = timed ? TimedProcess : OwnProcess(e_, *n);
  }
}

void RenderProfile::SetTiming(bool on) {
  e_.profile = on ? this : nullptr;
  e_.timedProcess = on ? TimedProcess : nullptr;
  Wrap(on);
}

void RenderProfile::Reset() {
  // Report divides the call counts by the samples rendered since this clock.
  startClock_ = e_.sampleClock;
  std::fill(typeTicks_.begin(), typeTicks_.end(), 0);
  std::fill(typeCalls_.begin(), typeCalls_.end(), 0);
  std::fill(channelTicks_.begin(), channelTicks_.end(), 0);
  std::fill(channelCalls_.begin(), channelCalls_.end(), 0);
  std::fill(managerTicks_.begin(), managerTicks_.end(), 0);
  std::fill(managerCalls_.begin(), managerCalls_.end(), 0);
}

void RenderProfile::TimedProcess(Engine& e, Node& n) {
  // The wrapper needs the type's own operation in every case, and runs it directly when no profile
  // is attached.
  const ProcessFn own = OwnProcess(e, n);
  RenderProfile* p = e.profile;
  if (!p) {
    own(e, n);
    return;
  }
  // The outer evaluation's attribution is saved here and restored below, because evaluations nest
  // as nodes pull their inputs.
  const std::int32_t outerChannel = p->channel_;
  const std::int32_t outerManager = p->manager_;
  const std::uint64_t outerChildTicks = p->childTicks_;
  // A channel without voice managers plays nothing of the song: its idle output stage
  // counts for whatever evaluates it.
  if (const int channel = ChannelOf(n); channel >= 0 && p->channelUsed_[channel]) p->channel_ = channel;
  if (n.type == kVoiceManagerType && p->managerIndex_[n.wordIndex] >= 0) p->manager_ = p->managerIndex_[n.wordIndex];
  // Nested evaluations add their full ticks into childTicks_, which is zeroed here so that only
  // this node's children are subtracted.
  p->childTicks_ = 0;
  const std::uint64_t start = __rdtsc();
  own(e, n);
  const std::uint64_t ticks = __rdtsc() - start;
  // Self time excludes nested evaluations: if this node takes 100 ticks and its inputs took 30, it
  // charges 70. A child total above the measured ticks gives 0.
  const std::uint64_t self = ticks > p->childTicks_ ? ticks - p->childTicks_ : 0;
  p->typeTicks_[n.type] += self;
  ++p->typeCalls_[n.type];
  // Work under no channel output falls into the last slot, "effects and mix"; work under no
  // manager falls into slot managerWords_.size().
  const int under = p->channel_ >= 0 ? p->channel_ : kChannels;
  p->channelTicks_[under] += self;
  ++p->channelCalls_[under];
  const std::size_t m = p->manager_ >= 0 ? static_cast<std::size_t>(p->manager_) : p->managerWords_.size();
  p->managerTicks_[m] += self;
  ++p->managerCalls_[m];
  p->channel_ = outerChannel;
  p->manager_ = outerManager;
  // The parent sees this node's whole time, children included, as child time to subtract from its
  // own.
  p->childTicks_ = outerChildTicks + ticks;
}

std::array<double, kChannels + 1> RenderProfile::ChannelShares() const {
  std::array<double, kChannels + 1> shares{};
  const double total = static_cast<double>(std::accumulate(channelTicks_.begin(), channelTicks_.end(), std::uint64_t{0}));
  // With no ticks recorded, every share stays 0.
  if (total <= 0.0) return shares;
  for (int c = 0; c <= kChannels; ++c) shares[c] = static_cast<double>(channelTicks_[c]) / total;
  return shares;
}

ProfileReport RenderProfile::Report() const {
  ProfileReport r;
  r.samples = e_.sampleClock - startClock_;
  // Each evaluation adds its self time to one type, one channel slot and one manager slot, so this
  // total is also the channel total and every table shares the same base.
  const double total = static_cast<double>(std::accumulate(typeTicks_.begin(), typeTicks_.end(), std::uint64_t{0}));
  // Before any sample is rendered, the calls are divided by 1.
  const double samples = r.samples ? static_cast<double>(r.samples) : 1.0;
  auto entry = [&](std::string name, std::uint64_t ticks, std::uint64_t calls) {
    return ProfileEntry{std::move(name), total > 0.0 ? static_cast<double>(ticks) / total : 0.0,
                        static_cast<double>(calls) / samples};
  };
  for (int t = 0; t < kTypeCount; ++t) {
    if (!typeCalls_[t]) continue;
    const char* name = e_.types->types[t].name;
    r.types.push_back(entry(std::string(name ? name : "?") + " (" + std::to_string(t) + ")", typeTicks_[t], typeCalls_[t]));
  }
  // The sort is stable, so types of equal share stay in type order.
  std::stable_sort(r.types.begin(), r.types.end(), [](const ProfileEntry& a, const ProfileEntry& b) { return a.share > b.share; });

  for (int c = 0; c < kChannels; ++c) {
    if (!channelUsed_[c]) continue;
    const std::string name = channelNames_[c].empty() ? "channel " + std::to_string(c)
                                                        : std::to_string(c) + " " + channelNames_[c];
    r.channels.push_back(entry(name, channelTicks_[c], channelCalls_[c]));
  }
  // The extra slot always appears last.
  r.channels.push_back(entry("effects and mix", channelTicks_[kChannels], channelCalls_[kChannels]));

  for (std::size_t m = 0; m < managerWords_.size(); ++m) {
    // Each manager's name shows the note range read from its 32-bit parameter.
    const std::uint32_t params = Param32(*e_.nodeTable[managerWords_[m]]);
    r.managers.push_back(entry("channel " + std::to_string(managerChannel_[m]) + ", notes " +
                                   std::to_string(LowestNote(params)) + ".." + std::to_string(HighestNote(params)) +
                                   " (word " + std::to_string(managerWords_[m]) + ")",
                               managerTicks_[m], managerCalls_[m]));
  }
  return r;
}

std::string FormatProfile(const ProfileReport& r) {
  std::string text;
  // snprintf cuts each row to fit the 160-byte buffer, so very long names are truncated.
  char line[160];
  auto table = [&](const char* title, const char* callsTitle, const std::vector<ProfileEntry>& entries) {
    std::snprintf(line, sizeof line, "%-44s %7s  %s\n", title, "time", callsTitle);
    text += line;
    for (const ProfileEntry& e : entries) {
      std::snprintf(line, sizeof line, "  %-42s %6.1f%%  %8.2f\n", e.name.c_str(), e.share * 100.0, e.callsPerSample);
      text += line;
    }
  };
  std::snprintf(line, sizeof line, "where the time goes, over %llu samples:\n", static_cast<unsigned long long>(r.samples));
  text += line;
  table("node type", "calls per sample", r.types);
  table("channel", "node evaluations per sample", r.channels);
  table("voice manager", "node evaluations per sample", r.managers);
  return text;
}

}  // namespace exemusic
