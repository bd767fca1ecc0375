// exemusic as an LV2 instrument: the entry points a host calls. The song is a path
// parameter; loading it runs on the host's worker thread and swaps the new engine in
// between two runs, so that run() only renders.
#include <lv2/atom/atom.h>
#include <lv2/atom/forge.h>
#include <lv2/atom/util.h>
#include <lv2/core/lv2.h>
#include <lv2/core/lv2_util.h>
#include <lv2/log/log.h>
#include <lv2/log/logger.h>
#include <lv2/midi/midi.h>
#include <lv2/patch/patch.h>
#include <lv2/state/state.h>
#include <lv2/time/time.h>
#include <lv2/urid/urid.h>
#include <lv2/worker/worker.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <mutex>
#include <new>
#include <string>

#include "performer.h"
#include "song_loader.h"

namespace exemusic::plugin {
namespace {

constexpr const char* kPluginUri = "urn:exemusic:lv2";
constexpr const char* kSongUri = "urn:exemusic:lv2:song";
constexpr std::size_t kMaxPath = 4096;

enum Port : std::uint32_t { kControl = 0, kNotify, kLeft, kRight, kGain };

struct Uris {
  LV2_URID atomPath, atomFloat, atomDouble, atomInt, atomLong, atomObject, atomBlank, atomUrid;
  LV2_URID midiEvent, timePosition, timeBeatsPerMinute;
  LV2_URID patchSet, patchGet, patchProperty, patchValue;
  LV2_URID song;

  explicit Uris(LV2_URID_Map* m) {
    auto map = [m](const char* uri) { return m->map(m->handle, uri); };
    atomPath = map(LV2_ATOM__Path);
    atomFloat = map(LV2_ATOM__Float);
    atomDouble = map(LV2_ATOM__Double);
    atomInt = map(LV2_ATOM__Int);
    atomLong = map(LV2_ATOM__Long);
    atomObject = map(LV2_ATOM__Object);
    atomBlank = map(LV2_ATOM__Blank);
    atomUrid = map(LV2_ATOM__URID);
    midiEvent = map(LV2_MIDI__MidiEvent);
    timePosition = map(LV2_TIME__Position);
    timeBeatsPerMinute = map(LV2_TIME__beatsPerMinute);
    patchSet = map(LV2_PATCH__Set);
    patchGet = map(LV2_PATCH__Get);
    patchProperty = map(LV2_PATCH__property);
    patchValue = map(LV2_PATCH__value);
    song = map(kSongUri);
  }
};

// A song built by the worker: the engine and the path it came from. The audio thread
// holds the one playing; the worker builds and frees them.
struct PlayingSong {
  std::unique_ptr<Engine> engine;
  std::string path;
  PlayingSong* nextRetired = nullptr;  // replaced songs waiting for the worker to free them

  ~PlayingSong() { delete nextRetired; }
};

// Messages between run() and the worker: a load request carries the path's characters
// after the kind; a refused request carries only the kind; the others carry a song.
enum class Job : std::uint32_t { kLoad, kLoaded, kFree, kRefusedPath };
struct SongMessage {
  Job kind;
  PlayingSong* song;
};

struct Plugin {
  LV2_URID_Map* map = nullptr;
  LV2_Worker_Schedule* schedule = nullptr;
  LV2_Log_Logger logger{};
  bool bankReported = false;  // the sound bank's problem is logged once
  Uris uris;
  LV2_Atom_Forge forge{};
  std::unique_ptr<Performer> performer;

  const LV2_Atom_Sequence* control = nullptr;
  LV2_Atom_Sequence* notify = nullptr;
  float* left = nullptr;
  float* right = nullptr;
  const float* gain = nullptr;

  PlayingSong* playing = nullptr;  // the audio thread's
  PlayingSong* retired = nullptr;  // the audio thread's: replaced songs the worker could not take yet
  bool announce = false;          // the song's path goes out on the notify port

  // The path saved with the host's session; shared by the worker, save and restore.
  std::mutex songMutex;
  std::string songPath;

  Plugin(LV2_URID_Map* m, double rate) : map(m), uris(m), performer(std::make_unique<Performer>(rate)) {}
  ~Plugin() {
    performer->Swap(nullptr);
    delete playing;
    delete retired;
  }
};

float GainFactor(const float* db) {
  if (!db || !(*db > -90.0f)) return db ? 0.0f : 1.0f;
  return *db == 0.0f ? 1.0f : std::pow(10.0f, *db / 20.0f);
}

// Loads a song on the calling (non-audio) thread; logs what went wrong.
PlayingSong* LoadLogged(Plugin& p, const std::string& path) {
  std::string error;
  auto song = std::make_unique<PlayingSong>();
  std::string bankProblem;
  song->engine = LoadPluginSong(path, &error, &bankProblem);
  if (!song->engine) {
    lv2_log_error(&p.logger, "%s\nexemusic: the previous song keeps playing\n", error.c_str());
    return nullptr;
  }
  if (!bankProblem.empty() && !p.bankReported) {
    p.bankReported = true;
    lv2_log_warning(&p.logger, "exemusic: %s; playing without it\n", bankProblem.c_str());
  }
  song->path = path;
  lv2_log_note(&p.logger, "exemusic: playing %s\n", path.c_str());
  std::lock_guard<std::mutex> lock(p.songMutex);
  p.songPath = path;
  return song.release();
}

// Puts `song` in place of the playing one and returns the one it replaces.
PlayingSong* Play(Plugin& p, PlayingSong* song) {
  p.performer->Swap(song->engine.get());
  PlayingSong* previous = p.playing;
  p.playing = song;
  p.announce = true;
  return previous;
}

LV2_Handle Instantiate(const LV2_Descriptor*, double rate, const char*, const LV2_Feature* const* features) {
  LV2_URID_Map* map = nullptr;
  LV2_Worker_Schedule* schedule = nullptr;
  LV2_Log_Log* log = nullptr;
  const char* missing = lv2_features_query(features, LV2_LOG__log, &log, false, LV2_URID__map, &map, true,
                                           LV2_WORKER__schedule, &schedule, true, nullptr);
  LV2_Log_Logger logger;
  lv2_log_logger_init(&logger, map, log);
  if (missing) {
    lv2_log_error(&logger, "exemusic: the host does not provide %s\n", missing);
    return nullptr;
  }
  auto* p = new (std::nothrow) Plugin(map, rate);
  if (!p) return nullptr;
  p->schedule = schedule;
  p->logger = logger;
  lv2_atom_forge_init(&p->forge, map);
  if (rate != kEngineRate) {
    if (p->performer->Resampling())
      lv2_log_note(&p->logger,
                   "exemusic: the song renders at %u Hz and is resampled to %.0f Hz; events take effect %.1f ms "
                   "after their time\n",
                   kEngineRate, rate, 1000.0 * static_cast<double>(p->performer->Lead()) / kEngineRate);
    else
      lv2_log_error(&p->logger, "exemusic: no resampler from %u Hz to %.0f Hz; the output is silent\n", kEngineRate,
                    rate);
  }
  return p;
}

void ConnectPort(LV2_Handle handle, std::uint32_t port, void* data) {
  auto& p = *static_cast<Plugin*>(handle);
  switch (port) {
    case kControl: p.control = static_cast<const LV2_Atom_Sequence*>(data); break;
    case kNotify: p.notify = static_cast<LV2_Atom_Sequence*>(data); break;
    case kLeft: p.left = static_cast<float*>(data); break;
    case kRight: p.right = static_cast<float*>(data); break;
    case kGain: p.gain = static_cast<const float*>(data); break;
    default: break;
  }
}

float NumberOf(const Uris& u, const LV2_Atom* atom) {
  if (atom->type == u.atomFloat) return reinterpret_cast<const LV2_Atom_Float*>(atom)->body;
  if (atom->type == u.atomDouble) return static_cast<float>(reinterpret_cast<const LV2_Atom_Double*>(atom)->body);
  if (atom->type == u.atomInt) return static_cast<float>(reinterpret_cast<const LV2_Atom_Int*>(atom)->body);
  if (atom->type == u.atomLong) return static_cast<float>(reinterpret_cast<const LV2_Atom_Long*>(atom)->body);
  return 0.0f;
}

void HandleObject(Plugin& p, std::uint32_t frame, const LV2_Atom_Object* object) {
  const Uris& u = p.uris;
  if (object->body.otype == u.timePosition) {
    const LV2_Atom* bpm = nullptr;
    lv2_atom_object_get(object, u.timeBeatsPerMinute, &bpm, 0);
    if (bpm) p.performer->Tempo(frame, NumberOf(u, bpm));
  } else if (object->body.otype == u.patchGet) {
    p.announce = p.playing != nullptr;
  } else if (object->body.otype == u.patchSet) {
    const LV2_Atom* property = nullptr;
    const LV2_Atom* value = nullptr;
    lv2_atom_object_get(object, u.patchProperty, &property, u.patchValue, &value, 0);
    if (!property || property->type != u.atomUrid || reinterpret_cast<const LV2_Atom_URID*>(property)->body != u.song)
      return;
    if (!value || value->type != u.atomPath || value->size == 0 || value->size > kMaxPath) {
      // Said by the worker: the audio thread does not log.
      const Job refused = Job::kRefusedPath;
      p.schedule->schedule_work(p.schedule->handle, sizeof refused, &refused);
      return;
    }
    // The worker gets the kind and the path's characters; the host copies the message.
    char message[sizeof(Job) + kMaxPath];
    const Job load = Job::kLoad;
    std::memcpy(message, &load, sizeof load);
    std::memcpy(message + sizeof load, LV2_ATOM_BODY_CONST(value), value->size);
    message[sizeof load + value->size - 1] = 0;
    p.schedule->schedule_work(p.schedule->handle, static_cast<std::uint32_t>(sizeof load + value->size), message);
  }
}

void Announce(Plugin& p) {
  if (!p.notify) return;
  const std::uint32_t capacity = p.notify->atom.size;
  lv2_atom_forge_set_buffer(&p.forge, reinterpret_cast<std::uint8_t*>(p.notify), capacity);
  LV2_Atom_Forge_Frame sequence;
  lv2_atom_forge_sequence_head(&p.forge, &sequence, 0);
  if (p.announce && p.playing) {
    LV2_Atom_Forge_Frame frame;
    lv2_atom_forge_frame_time(&p.forge, 0);
    lv2_atom_forge_object(&p.forge, &frame, 0, p.uris.patchSet);
    lv2_atom_forge_key(&p.forge, p.uris.patchProperty);
    lv2_atom_forge_urid(&p.forge, p.uris.song);
    lv2_atom_forge_key(&p.forge, p.uris.patchValue);
    const std::string& path = p.playing->path;
    lv2_atom_forge_path(&p.forge, path.c_str(), static_cast<std::uint32_t>(path.size()) + 1);
    lv2_atom_forge_pop(&p.forge, &frame);
    p.announce = false;
  }
  lv2_atom_forge_pop(&p.forge, &sequence);
}

// Hands the replaced songs to the worker to free; they wait for a later run when its
// queue is full.
void FreeRetired(Plugin& p) {
  if (!p.retired) return;
  const SongMessage free{Job::kFree, p.retired};
  if (p.schedule->schedule_work(p.schedule->handle, sizeof free, &free) == LV2_WORKER_SUCCESS) p.retired = nullptr;
}

void Run(LV2_Handle handle, std::uint32_t frames) {
  auto& p = *static_cast<Plugin*>(handle);
  const Uris& u = p.uris;
  FreeRetired(p);
  if (p.control) {
    LV2_ATOM_SEQUENCE_FOREACH(p.control, event) {
      const std::uint32_t frame = static_cast<std::uint32_t>(event->time.frames);
      if (event->body.type == u.midiEvent) {
        p.performer->Midi(frame, static_cast<const std::uint8_t*>(LV2_ATOM_BODY_CONST(&event->body)), event->body.size);
      } else if (event->body.type == u.atomObject || event->body.type == u.atomBlank) {
        HandleObject(p, frame, reinterpret_cast<const LV2_Atom_Object*>(&event->body));
      }
    }
  }
  if (p.left && p.right) p.performer->Run(p.left, p.right, frames, GainFactor(p.gain));
  Announce(p);
}

LV2_Worker_Status Work(LV2_Handle handle, LV2_Worker_Respond_Function respond, LV2_Worker_Respond_Handle target,
                       std::uint32_t size, const void* data) {
  auto& p = *static_cast<Plugin*>(handle);
  Job kind;
  if (size < sizeof kind) return LV2_WORKER_ERR_UNKNOWN;
  std::memcpy(&kind, data, sizeof kind);
  if (kind == Job::kFree && size == sizeof(SongMessage)) {
    delete static_cast<const SongMessage*>(data)->song;
    return LV2_WORKER_SUCCESS;
  }
  if (kind == Job::kRefusedPath) {
    lv2_log_error(&p.logger, "exemusic: the song must be a path of at most %zu bytes\n", kMaxPath - 1);
    return LV2_WORKER_SUCCESS;
  }
  if (kind != Job::kLoad || size <= sizeof kind) return LV2_WORKER_ERR_UNKNOWN;
  const char* chars = static_cast<const char*>(data) + sizeof kind;
  const std::string path(chars, strnlen(chars, size - sizeof kind));
  PlayingSong* song = LoadLogged(p, path);
  if (!song) return LV2_WORKER_SUCCESS;
  const SongMessage loaded{Job::kLoaded, song};
  if (respond(target, sizeof loaded, &loaded) != LV2_WORKER_SUCCESS) {
    delete song;
    return LV2_WORKER_ERR_NO_SPACE;
  }
  return LV2_WORKER_SUCCESS;
}

LV2_Worker_Status WorkResponse(LV2_Handle handle, std::uint32_t size, const void* data) {
  auto& p = *static_cast<Plugin*>(handle);
  if (size != sizeof(SongMessage)) return LV2_WORKER_ERR_UNKNOWN;
  const auto* loaded = static_cast<const SongMessage*>(data);
  if (loaded->kind != Job::kLoaded) return LV2_WORKER_ERR_UNKNOWN;
  // The song it replaces is freed on the worker thread, never here.
  if (PlayingSong* previous = Play(p, loaded->song)) {
    previous->nextRetired = p.retired;
    p.retired = previous;
    FreeRetired(p);
  }
  return LV2_WORKER_SUCCESS;
}

const void* StateValue(LV2_State_Retrieve_Function retrieve, LV2_State_Handle handle, LV2_URID key,
                       LV2_URID wantedType, std::size_t* size) {
  std::uint32_t type = 0, flags = 0;
  const void* value = retrieve(handle, key, size, &type, &flags);
  return value && type == wantedType ? value : nullptr;
}

// The host's form of a path for its saved session (abstract), or back (absolute); the path
// itself when the host maps none.
std::string MapPath(const LV2_Feature* const* features, const std::string& path, bool abstract) {
  auto* map = static_cast<LV2_State_Map_Path*>(lv2_features_data(features, LV2_STATE__mapPath));
  if (!map) return path;
  char* mapped = abstract ? map->abstract_path(map->handle, path.c_str()) : map->absolute_path(map->handle, path.c_str());
  if (!mapped) return path;
  std::string result = mapped;
  auto* freePath = static_cast<LV2_State_Free_Path*>(lv2_features_data(features, LV2_STATE__freePath));
  if (freePath) freePath->free_path(freePath->handle, mapped);
  else std::free(mapped);
  return result;
}

LV2_State_Status Save(LV2_Handle handle, LV2_State_Store_Function store, LV2_State_Handle target, std::uint32_t,
                      const LV2_Feature* const* features) {
  auto& p = *static_cast<Plugin*>(handle);
  std::string path;
  {
    std::lock_guard<std::mutex> lock(p.songMutex);
    path = p.songPath;
  }
  if (path.empty()) return LV2_STATE_SUCCESS;
  path = MapPath(features, path, true);
  return store(target, p.uris.song, path.c_str(), path.size() + 1, p.uris.atomPath,
               LV2_STATE_IS_POD | LV2_STATE_IS_PORTABLE);
}

LV2_State_Status Restore(LV2_Handle handle, LV2_State_Retrieve_Function retrieve, LV2_State_Handle source,
                         std::uint32_t, const LV2_Feature* const* features) {
  auto& p = *static_cast<Plugin*>(handle);
  std::size_t size = 0;
  const auto* value = static_cast<const char*>(StateValue(retrieve, source, p.uris.song, p.uris.atomPath, &size));
  if (!value || size == 0) return LV2_STATE_SUCCESS;
  const std::string path = MapPath(features, std::string(value, strnlen(value, size)), false);
  // Restoring never runs beside run(): the song is built and swapped in right here.
  PlayingSong* song = LoadLogged(p, path);
  if (!song) return LV2_STATE_ERR_UNKNOWN;
  delete Play(p, song);
  return LV2_STATE_SUCCESS;
}

// The engine reserves its voices' memory at load; a song that outgrew the reserves made
// run() call the allocator, which a musician should hear about (dropouts).
void Deactivate(LV2_Handle handle) {
  auto& p = *static_cast<Plugin*>(handle);
  if (!p.playing) return;
  const std::size_t calls = p.playing->engine->AllocationsWhileRendering();
  if (calls > 0)
    lv2_log_warning(&p.logger, "exemusic: %s called the allocator %zu times while playing\n",
                    p.playing->path.c_str(), calls);
}

void Cleanup(LV2_Handle handle) { delete static_cast<Plugin*>(handle); }

const void* ExtensionData(const char* uri) {
  static const LV2_Worker_Interface worker = {Work, WorkResponse, nullptr};
  static const LV2_State_Interface state = {Save, Restore};
  if (std::strcmp(uri, LV2_WORKER__interface) == 0) return &worker;
  if (std::strcmp(uri, LV2_STATE__interface) == 0) return &state;
  return nullptr;
}

const LV2_Descriptor kDescriptor = {kPluginUri, Instantiate, ConnectPort, nullptr, Run, Deactivate, Cleanup,
                                    ExtensionData};

}  // namespace
}  // namespace exemusic::plugin

extern "C" LV2_SYMBOL_EXPORT const LV2_Descriptor* lv2_descriptor(std::uint32_t index) {
  return index == 0 ? &exemusic::plugin::kDescriptor : nullptr;
}
