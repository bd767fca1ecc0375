// A small LV2 host for the plugin tests, built on lilv as DAWs are: it loads the bundle
// from the build tree, maps URIs, runs the worker synchronously (allowed for a host that
// is not real-time), keeps the log, and plays timed events through the control port in
// runs of whatever sizes a test asks for. It watches what the plugin does on the audio
// thread (in run() and the worker's responses): see RealtimeBreaches.
#pragma once

#include <lilv/lilv.h>
#include <lv2/atom/forge.h>
#include <lv2/log/log.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace exemusic::test {

inline constexpr const char* kPluginUri = "urn:exemusic:lv2";

class PluginHost {
 public:
  // Loads the bundle under `bundleParent` (a folder holding exemusic.lv2) and instantiates
  // the plugin at `rate`; ok() tells whether that worked.
  explicit PluginHost(double rate, const std::string& bundleParent = EXEMUSIC_LV2_DIR_IN_BUILD);
  ~PluginHost();
  PluginHost(const PluginHost&) = delete;
  PluginHost& operator=(const PluginHost&) = delete;

  bool ok() const { return instance_ != nullptr; }
  const std::string& log() const { return log_; }

  // Events at absolute host frames, delivered in the run that contains them.
  void SetSong(std::uint64_t frame, const std::string& path);
  void Midi(std::uint64_t frame, std::uint8_t status, std::uint8_t data1, std::uint8_t data2);
  void Tempo(std::uint64_t frame, float beatsPerMinute);

  // Renders `frames` more frames, cut into runs by `nextRunSize` (called with the frames
  // left), and returns them interleaved.
  std::vector<float> Render(std::uint64_t frames, const std::function<std::uint32_t(std::uint64_t)>& nextRunSize);
  std::vector<float> Render(std::uint64_t frames) {
    return Render(frames, [](std::uint64_t left) { return static_cast<std::uint32_t>(left < 512 ? left : 512); });
  }
  std::uint64_t Position() const { return position_; }
  void SetGain(float db) { gain_ = db; }

  // What the plugin did on the audio thread that an audio thread must not do (call the
  // allocator, lock, wait, touch a file, log other than a trace), as "malloc x2, log x1";
  // empty when nothing, or when the build cannot watch (the sanitizers).
  std::string RealtimeBreaches() const;

  // A worker queue that takes only `calls` more requests and refuses the rest (-1: all).
  void LimitWork(int calls) { workLimit_ = calls; }
  unsigned RefusedWork() const { return refusedWork_; }
  unsigned AcceptedWork() const { return acceptedWork_; }

  // Deactivates the plugin (it reports there what went wrong while playing); the host
  // cannot render any more.
  void Deactivate();

  // The plugin's state, saved into a snapshot and restored into another instance.
  LilvState* SaveState(const std::string& dir);
  void RestoreState(const LilvState* state);

  // For the worker and log callbacks.
  LV2_URID Map(const char* uri);
  void AppendLog(const std::string& text, bool fromAudioThread);
  LV2_Worker_Status Schedule(std::uint32_t size, const void* data);

 private:
  struct Pending {
    std::uint64_t frame;
    std::vector<std::uint8_t> atom;  // type-tagged body: header then bytes
  };
  void Queue(std::uint64_t frame, std::vector<std::uint8_t> atom);
  void RunWorkerResponses();
  // Runs `audio` as the host's audio thread, its forbidden calls counted.
  template <typename Audio>
  void OnAudioThread(const Audio& audio);

  LilvWorld* world_ = nullptr;
  const LilvPlugin* plugin_ = nullptr;
  LilvInstance* instance_ = nullptr;
  std::vector<std::string> uris_;
  LV2_URID_Map map_{};
  LV2_URID_Unmap unmap_{};
  LV2_Worker_Schedule schedule_{};
  LV2_Log_Log logFeature_{};
  LV2_Feature features_[4];
  const LV2_Feature* featureList_[5];
  const LV2_Worker_Interface* worker_ = nullptr;
  std::vector<std::vector<std::uint8_t>> responses_;
  bool active_ = false;

  std::vector<Pending> pending_;
  std::vector<std::uint8_t> control_, notify_;
  std::vector<float> left_, right_;
  float gain_ = 0.0f;
  std::uint64_t position_ = 0;
  std::string log_;
  std::vector<unsigned> realtimeCalls_;  // by watched function
  unsigned logsFromAudioThread_ = 0;
  int workLimit_ = -1;
  unsigned refusedWork_ = 0, acceptedWork_ = 0;
};

}  // namespace exemusic::test
