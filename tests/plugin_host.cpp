/*
 * Implements the lilv test host: the constructor points the URID, worker and log features at C
 * callbacks whose handles lead back to the host or its URI table, loads the system LV2
 * vocabularies and the build bundle, then instantiates and activates the plugin. Tests queue timed
 * atoms through SetSong, Tempo and Midi; Render packs those due in each run into an atom sequence
 * on the control port. Worker requests run at once inside Schedule, and their responses are
 * replayed after run(). run(), the responses and end_run go through OnAudioThread, whose
 * watched-call counts add up in realtimeCalls_ for RealtimeBreaches.
 */
#include "plugin_host.h"

#include <lv2/atom/util.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>

#include <algorithm>
#include <cstdarg>
#include <cstdio>
#include <cstring>

#include "realtime_watch.h"

namespace exemusic::test {

namespace {

LV2_URID MapUri(LV2_URID_Map_Handle handle, const char* uri) { return static_cast<PluginHost*>(handle)->Map(uri); }

// URIDs are 1-based indexes into uris_, matching Map: URID 3 reads uris_[2], while 0 or any id
// never handed out gives nullptr.
const char* UnmapUri(LV2_URID_Unmap_Handle handle, LV2_URID urid) {
  auto* uris = static_cast<std::vector<std::string>*>(handle);
  return urid >= 1 && urid <= uris->size() ? (*uris)[urid - 1].c_str() : nullptr;
}

// The value Watch returns is taken as whether the call came while watching; pausing the watch
// keeps vsnprintf and the host's string append out of the plugin's counts. A message counts as a
// breach only when logged while watching and not typed as a trace.
int LogVprintf(LV2_Log_Handle handle, LV2_URID type, const char* format, va_list args) {
  // Only a trace may be logged from the audio thread; the host's own work here is not the
  // plugin's.
  const bool fromAudioThread = realtime::Watch(false);
  auto* host = static_cast<PluginHost*>(handle);
  char text[8192];
  // Longer messages are cut to 8191 characters, but the return value is the full length vsnprintf
  // reports.
  int n = std::vsnprintf(text, sizeof text, format, args);
  host->AppendLog(text, fromAudioThread && type != host->Map(LV2_LOG__Trace));
  realtime::Watch(fromAudioThread);
  return n;
}

int LogPrintf(LV2_Log_Handle handle, LV2_URID type, const char* format, ...) {
  va_list args;
  va_start(args, format);
  int n = LogVprintf(handle, type, format, args);
  va_end(args);
  return n;
}

LV2_Worker_Status ScheduleWork(LV2_Worker_Schedule_Handle handle, std::uint32_t size, const void* data) {
  return static_cast<PluginHost*>(handle)->Schedule(size, data);
}

// Copies each response into responses_ (the handle Schedule passes), so it outlives the worker's
// buffer until RunWorkerResponses delivers it.
LV2_Worker_Status Respond(LV2_Worker_Respond_Handle handle, std::uint32_t size, const void* data) {
  auto* responses = static_cast<std::vector<std::vector<std::uint8_t>>*>(handle);
  const auto* bytes = static_cast<const std::uint8_t*>(data);
  responses->emplace_back(bytes, bytes + size);
  return LV2_WORKER_SUCCESS;
}

// An atom's size field counts only its body, so the header is added: a 3-byte MIDI event copies 8
// + 3 = 11 bytes.
std::vector<std::uint8_t> AtomBytes(const LV2_Atom* atom) {
  const auto* bytes = reinterpret_cast<const std::uint8_t*>(atom);
  return {bytes, bytes + sizeof(LV2_Atom) + atom->size};
}

}  // namespace

// One counter per watched function, added to by each OnAudioThread call.
PluginHost::PluginHost(double rate, const std::string& bundleParent)
    : realtimeCalls_(static_cast<std::size_t>(realtime::FunctionCount())) {
  map_ = {this, MapUri};
  unmap_ = {&uris_, UnmapUri};
  schedule_ = {this, ScheduleWork};
  logFeature_ = {this, LogPrintf, LogVprintf};
  // The features hold pointers to this object's members, which is why the host cannot be copied;
  // the list ends with a null entry as LV2 requires.
  features_[0] = {LV2_URID__map, &map_};
  features_[1] = {LV2_URID__unmap, &unmap_};
  features_[2] = {LV2_WORKER__schedule, &schedule_};
  features_[3] = {LV2_LOG__log, &logFeature_};
  for (int i = 0; i < 4; ++i) featureList_[i] = &features_[i];
  featureList_[4] = nullptr;

  world_ = lilv_world_new();
  // Only the LV2 vocabularies the system installs, so that an installed copy of the plugin in the
  // user's folder cannot stand in for the one under test.
  LilvNode* systemPath = lilv_new_string(world_, "/usr/lib/lv2");
  lilv_world_set_option(world_, LILV_OPTION_LV2_PATH, systemPath);
  lilv_node_free(systemPath);
  lilv_world_load_all(world_);
  const std::string bundle = bundleParent + "/exemusic.lv2/";
  LilvNode* bundleUri = lilv_new_file_uri(world_, nullptr, bundle.c_str());
  lilv_world_load_bundle(world_, bundleUri);
  lilv_node_free(bundleUri);
  LilvNode* uri = lilv_new_uri(world_, kPluginUri);
  plugin_ = lilv_plugins_get_by_uri(lilv_world_get_all_plugins(world_), uri);
  lilv_node_free(uri);
  // On either early return instance_ stays null, so ok() is false and the destructor frees only
  // the world.
  if (!plugin_) return;
  instance_ = lilv_plugin_instantiate(plugin_, rate, featureList_);
  if (!instance_) return;
  worker_ = static_cast<const LV2_Worker_Interface*>(lilv_instance_get_extension_data(instance_, LV2_WORKER__interface));
  // Control and notify buffers of 64 KiB, reused for every run.
  control_.resize(1 << 16);
  notify_.resize(1 << 16);
  lilv_instance_activate(instance_);
  active_ = true;
}

void PluginHost::Deactivate() {
  // active_ keeps a second call, or the destructor after an explicit Deactivate, from deactivating
  // twice.
  if (instance_ && active_) lilv_instance_deactivate(instance_);
  active_ = false;
}

PluginHost::~PluginHost() {
  Deactivate();
  if (instance_) lilv_instance_free(instance_);
  lilv_world_free(world_);
}

// Linear search, so a repeated URI gets its first id back; ids start at 1, leaving 0 unused.
LV2_URID PluginHost::Map(const char* uri) {
  for (std::size_t i = 0; i < uris_.size(); ++i)
    if (uris_[i] == uri) return static_cast<LV2_URID>(i + 1);
  uris_.emplace_back(uri);
  return static_cast<LV2_URID>(uris_.size());
}

LV2_Worker_Status PluginHost::Schedule(std::uint32_t size, const void* data) {
  // workLimit_ -1 accepts everything, 0 refuses, a positive value counts down: after LimitWork(1)
  // the first request is accepted and the next gets LV2_WORKER_ERR_NO_SPACE.
  if (workLimit_ == 0) {
    ++refusedWork_;
    return LV2_WORKER_ERR_NO_SPACE;
  }
  if (workLimit_ > 0) --workLimit_;
  ++acceptedWork_;
  // Synchronous: the work is done at once, as the host's worker thread would do it (not
  // the audio thread's doing); its responses reach the plugin after the run.
  const bool audio = realtime::Watch(false);
  const LV2_Worker_Status status = worker_->work(instance_->lv2_handle, Respond, &responses_, size, data);
  realtime::Watch(audio);
  return status;
}

void PluginHost::AppendLog(const std::string& text, bool fromAudioThread) {
  log_ += text;
  if (fromAudioThread) ++logsFromAudioThread_;
}

// Clearing before and after keeps calls made outside `audio` out of the totals.
template <typename Audio>
void PluginHost::OnAudioThread(const Audio& audio) {
  realtime::Clear();
  realtime::Watch(true);
  audio();
  realtime::Watch(false);
  for (int i = 0; i < realtime::FunctionCount(); ++i) realtimeCalls_[static_cast<std::size_t>(i)] += realtime::Calls(i);
  realtime::Clear();
}

std::string PluginHost::RealtimeBreaches() const {
  std::string breaches;
  // Joins non-zero counts as "name xN" with ", ": two malloc calls and one log give "malloc x2,
  // log x1".
  const auto add = [&breaches](const char* name, unsigned calls) {
    if (calls == 0) return;
    if (!breaches.empty()) breaches += ", ";
    breaches += std::string(name) + " x" + std::to_string(calls);
  };
  for (int i = 0; i < realtime::FunctionCount(); ++i)
    add(realtime::FunctionName(i), realtimeCalls_[static_cast<std::size_t>(i)]);
  add("log", logsFromAudioThread_);
  return breaches;
}

void PluginHost::RunWorkerResponses() {
  // Responses and the end of the run reach the plugin on the audio thread.
  while (!responses_.empty()) {
    std::vector<std::uint8_t> response = std::move(responses_.front());
    responses_.erase(responses_.begin());
    OnAudioThread([&] {
      worker_->work_response(instance_->lv2_handle, static_cast<std::uint32_t>(response.size()), response.data());
    });
  }
  if (worker_->end_run) OnAudioThread([&] { worker_->end_run(instance_->lv2_handle); });
}

void PluginHost::Queue(std::uint64_t frame, std::vector<std::uint8_t> atom) {
  // upper_bound keeps pending_ sorted by frame and puts an event after others at the same frame,
  // so queuing 100, 50, 100 delivers 50 and then the two at 100 in the order queued.
  auto at = std::upper_bound(pending_.begin(), pending_.end(), frame,
                             [](std::uint64_t f, const Pending& p) { return f < p.frame; });
  pending_.insert(at, Pending{frame, std::move(atom)});
}

void PluginHost::SetSong(std::uint64_t frame, const std::string& path) {
  // The 256 extra bytes hold the object, key and path headers; the path is forged with its
  // terminating NUL.
  std::vector<std::uint8_t> buffer(path.size() + 256);
  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, &map_);
  lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
  LV2_Atom_Forge_Frame object;
  auto ref = lv2_atom_forge_object(&forge, &object, 0, Map(LV2_PATCH__Set));
  lv2_atom_forge_key(&forge, Map(LV2_PATCH__property));
  lv2_atom_forge_urid(&forge, Map("urn:exemusic:lv2:song"));
  lv2_atom_forge_key(&forge, Map(LV2_PATCH__value));
  lv2_atom_forge_path(&forge, path.c_str(), static_cast<std::uint32_t>(path.size() + 1));
  lv2_atom_forge_pop(&forge, &object);
  // The forged atom lives in the local buffer, so its bytes are copied out before the buffer goes
  // away.
  Queue(frame, AtomBytes(lv2_atom_forge_deref(&forge, ref)));
}

void PluginHost::Tempo(std::uint64_t frame, float beatsPerMinute) {
  std::vector<std::uint8_t> buffer(256);
  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, &map_);
  lv2_atom_forge_set_buffer(&forge, buffer.data(), buffer.size());
  LV2_Atom_Forge_Frame object;
  auto ref = lv2_atom_forge_object(&forge, &object, 0, Map(LV2_TIME__Position));
  lv2_atom_forge_key(&forge, Map(LV2_TIME__beatsPerMinute));
  lv2_atom_forge_float(&forge, beatsPerMinute);
  lv2_atom_forge_pop(&forge, &object);
  Queue(frame, AtomBytes(lv2_atom_forge_deref(&forge, ref)));
}

void PluginHost::Midi(std::uint64_t frame, std::uint8_t status, std::uint8_t data1, std::uint8_t data2) {
  std::vector<std::uint8_t> atom(sizeof(LV2_Atom) + 3);
  // A bare MIDI event: a header of body size 3 and the midi:MidiEvent type, then status and two
  // data bytes.
  LV2_Atom header{3, Map(LV2_MIDI__MidiEvent)};
  std::memcpy(atom.data(), &header, sizeof header);
  atom[sizeof header] = status;
  atom[sizeof header + 1] = data1;
  atom[sizeof header + 2] = data2;
  Queue(frame, std::move(atom));
}

std::vector<float> PluginHost::Render(std::uint64_t frames,
                                      const std::function<std::uint32_t(std::uint64_t)>& nextRunSize) {
  std::vector<float> out;
  out.reserve(frames * 2);
  LV2_Atom_Forge forge;
  lv2_atom_forge_init(&forge, &map_);
  for (std::uint64_t done = 0; done < frames;) {
    // The run size is kept between 1 and the frames left: with 700 left, an answer of 0 gives 1
    // and 1000 gives 700.
    const std::uint32_t n = std::max<std::uint32_t>(1, std::min<std::uint64_t>(nextRunSize(frames - done), frames - done));
    lv2_atom_forge_set_buffer(&forge, control_.data(), control_.size());
    LV2_Atom_Forge_Frame sequence;
    lv2_atom_forge_sequence_head(&forge, &sequence, 0);
    std::size_t used = 0;
    // Events with frames before position_ + n belong to this run, timed from its start: with
    // position_ 128 and n 200, an event at 300 goes in at 172, while one at 328 waits.
    while (used < pending_.size() && pending_[used].frame < position_ + n) {
      lv2_atom_forge_frame_time(&forge, static_cast<std::int64_t>(pending_[used].frame - position_));
      lv2_atom_forge_raw(&forge, pending_[used].atom.data(), static_cast<std::uint32_t>(pending_[used].atom.size()));
      // Pads each event to the 8-byte alignment the atom sequence format requires.
      lv2_atom_forge_pad(&forge, static_cast<std::uint32_t>(pending_[used].atom.size()));
      ++used;
    }
    lv2_atom_forge_pop(&forge, &sequence);
    pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(used));
    auto* notify = reinterpret_cast<LV2_Atom*>(notify_.data());
    // The notify port's size is reset to its capacity before each run, telling the plugin how much
    // room it may fill.
    notify->size = static_cast<std::uint32_t>(notify_.size() - sizeof(LV2_Atom));
    notify->type = 0;
    // The channel buffers only grow, so their storage can move; the ports are reconnected on every
    // run for that reason.
    if (left_.size() < n) {
      left_.resize(n);
      right_.resize(n);
    }
    lilv_instance_connect_port(instance_, 0, control_.data());
    lilv_instance_connect_port(instance_, 1, notify_.data());
    lilv_instance_connect_port(instance_, 2, left_.data());
    lilv_instance_connect_port(instance_, 3, right_.data());
    lilv_instance_connect_port(instance_, 4, &gain_);
    OnAudioThread([&] { lilv_instance_run(instance_, n); });
    // Worker responses from this run reach the plugin before the next run starts.
    RunWorkerResponses();
    for (std::uint32_t i = 0; i < n; ++i) {
      out.push_back(left_[i]);
      out.push_back(right_[i]);
    }
    position_ += n;
    done += n;
  }
  return out;
}

LilvState* PluginHost::SaveState(const std::string& dir) {
  // `dir` is lilv's save directory; no scratch, copy or link directory and no port-value callback
  // are given.
  return lilv_state_new_from_instance(plugin_, instance_, &map_, nullptr, nullptr, nullptr, dir.c_str(), nullptr,
                                      nullptr, LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE, featureList_);
}

void PluginHost::RestoreState(const LilvState* state) {
  // With no set_value callback, only the plugin's own state is restored, not port values.
  lilv_state_restore(state, instance_, nullptr, nullptr, 0, featureList_);
}

}  // namespace exemusic::test
