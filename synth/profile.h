// Where the render's time goes: the time of every node evaluation, gathered by node
// type, by channel and by voice manager. An attached profile replaces the process
// operation of the engine's nodes with a timing wrapper; without one the engine runs
// exactly as it always does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <vector>

#include "../engine/song.h"

namespace exemusic {

class Engine;
struct Node;

struct ProfileEntry {
  std::string name;
  double share = 0.0;           // of the time of every node evaluated, 0..1
  double callsPerSample = 0.0;  // evaluations per rendered sample
};

struct ProfileReport {
  std::uint64_t samples = 0;             // samples rendered since the profile started or was reset
  std::vector<ProfileEntry> types;       // the node types that ran, costliest first
  std::vector<ProfileEntry> channels;    // the song's channels in channel order, then "effects and mix"
  std::vector<ProfileEntry> managers;    // the voice managers, in channel order
};

// Times the nodes of one engine while it is attached. Attach it after LoadSong: the nodes
// built so far and every voice started from then on are timed. A node's own time counts
// for the innermost channel output and voice manager it is evaluated under; whatever no
// channel output reaches (effect busses, the master chain) is "effects and mix", so the
// channels' shares add up to one. The timer calls add a little to every evaluation,
// which weighs most on the smallest nodes.
class RenderProfile {
 public:
  explicit RenderProfile(Engine& e);
  ~RenderProfile();  // detaches: the engine's shared nodes run untimed again
  RenderProfile(const RenderProfile&) = delete;
  RenderProfile& operator=(const RenderProfile&) = delete;

  // Starts counting afresh (for a live display: once per refresh).
  void Reset();
  // Stops and resumes the timing (attached, it times): a player times one block in many,
  // so that the timer calls cost little. No allocation; the shared nodes' process
  // operations are set anew, so a player's own wrappers must be put back afterwards.
  void SetTiming(bool on);
  // Names for channels 0..15; an empty name reads "channel N".
  void SetChannelNames(const std::array<std::string, kChannels>& names) { channelNames_ = names; }
  ProfileReport Report() const;
  // Each channel's share of the time since the last Reset; index 16 is "effects and mix".
  std::array<double, kChannels + 1> ChannelShares() const;

  // The process operation of a timed node: runs the type's own and takes the time.
  static void TimedProcess(Engine& e, Node& n);

 private:
  void Wrap(bool timed);
  Engine& e_;
  std::uint32_t startClock_ = 0;
  std::array<std::string, kChannels> channelNames_;
  std::vector<std::int32_t> managerIndex_;  // by word index: position in managerWords_, or -1
  std::vector<std::uint32_t> managerWords_;
  std::vector<std::int32_t> managerChannel_;
  std::array<bool, kChannels> channelUsed_{};  // channels whose list holds a voice manager
  // Running attribution: the innermost channel and manager (-1: none) and the ticks of
  // the evaluations nested in the current one.
  std::int32_t channel_ = -1;
  std::int32_t manager_ = -1;
  std::uint64_t childTicks_ = 0;
  std::vector<std::uint64_t> typeTicks_, typeCalls_, channelTicks_, channelCalls_, managerTicks_, managerCalls_;
};

// Renders a report as a text table, costliest node types first.
std::string FormatProfile(const ProfileReport& r);

}  // namespace exemusic
