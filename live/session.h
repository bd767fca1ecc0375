// A live session: the song rendered a few milliseconds ahead of the audio output on a
// render thread, with transport (pause, jumps, loops), keyboard notes delivered at block
// starts, reloads that take over with a short crossfade, and the take of what was played.
//
// Threads: the audio callback only calls Pull and PushMidi (no locks, no allocation, no
// waiting); the render thread keeps the play ring filled to one period plus `aheadFrames`;
// a worker thread builds engines and renders them from sample 0 to where they must take
// over (jumps, loop starts, reloads); the control thread (UI or headless loop) calls the rest.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <semaphore.h>
#include <string>
#include <thread>
#include <vector>

#include "engine/engine.h"
#include "engine/snapshot.h"
#include "live/ring.h"
#include "live/song_folder.h"
#include "platform/song_files.h"

struct soxr;

namespace exemusic::live {

// A copy of an engine's state at a block boundary of the score.
struct Checkpoint {
  std::uint64_t position = 0;
  EngineSnapshot snapshot;
};

struct SessionOptions {
  EngineOptions engine;
  std::uint64_t from = 0;                          // first sample played
  std::uint64_t loopStart = 0, loopEnd = 0;        // loopEnd 0: no loop
  bool score = true;                               // false: only the keyboard sounds
  int channel = 0;                                 // the keyboard's channel of the song
  std::uint32_t deviceRate = kSampleRate;          // output rate; others are resampled
  std::uint32_t periodFrames = 256;                // the output's period, in device frames
  std::uint32_t aheadFrames = 128;                 // rendered beyond one period
  int renderPriority = 10;                         // real-time priority of the render thread
  std::size_t copyBudget = std::size_t{1} << 30;   // memory the engine copies for jumps may hold
};

// A keyboard event as delivered: the song sample of its block start and the message.
struct TakeEvent {
  std::uint64_t sample;
  MidiMessage message;
};

// What the control thread shows; read with Session::Status.
struct SessionStatus {
  std::uint64_t position = 0;       // song sample being heard
  bool paused = false;
  bool ended = false;               // the song (without a loop) has been rendered to its end
  std::uint64_t loopStart = 0, loopEnd = 0;
  float peaks[16] = {};             // per channel, since the last Status call
  float outPeak[2] = {};
  std::uint16_t muted = 0, soloed = 0;
  int channel = 0;
  double renderLoad = 0;            // render time per played time, 0..1+
  std::uint64_t underruns = 0;      // periods the output found the ring short
  double jumpProgress = -1;         // 0..1 while the worker prepares a jump; -1 otherwise
  std::uint64_t playedFrames = 0;   // at the song's rate
  std::size_t allocations = 0;      // calls to the allocator by the playing engine since its load
  // Each channel's render time per played time (index 16: effects and mix), from one
  // block in kProfileEvery timed; refreshed about every 1.5 s.
  float channelLoad[17] = {};
  double lastJumpSeconds = -1;      // how long the latest jump took to be heard; -1: none yet
  double longestJumpSeconds = -1;
  int jumps = 0;
  std::uint64_t copiedUpTo = 0;     // engine copies kept so far reach this song sample
  std::size_t copyBytes = 0;        // memory they hold
  int copyBars = 0;                 // bars between two copies
};

class Session {
 public:
  // The song must have passed CheckSong.
  Session(const SongFiles& song, const SessionOptions& options);
  ~Session();
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  // Builds the first engine and renders it to `from` (on the calling thread, reporting
  // progress through `progress`), then starts the render and worker threads.
  void Start(void (*progress)(void*, double) = nullptr, void* context = nullptr);
  void Stop();

  // ---- audio thread ----
  // Fills `frames` interleaved stereo frames: rendered ones, or silence while paused or late.
  void Pull(float* out, std::uint32_t frames);
  // Queues a keyboard message for the next block start; false when the queue is full.
  bool PushMidi(const MidiMessage& m);

  // ---- control thread ----
  void TogglePause();
  void Seek(std::uint64_t sample);                 // jump; renders from 0 on the worker
  void SetLoop(std::uint64_t start, std::uint64_t end);  // end 0: off
  void Reload(const SongFiles& song);              // takes over at a block boundary
  void SetChannel(int channel);
  void ToggleMute(int channel);
  void ToggleSolo(int channel);
  SessionStatus Status();
  const SongClock& Clock() const { return clock_; }
  // Messages from the render and worker threads ("reloaded in 0.41 s"), oldest first.
  std::vector<std::string> TakeMessages();
  // Every keyboard event delivered so far.
  std::vector<TakeEvent> Take();
  // Recorded frames (the song's rate) not yet handed out, up to what has been played.
  std::size_t DrainRecording(std::vector<Frame>* into);
  void EnableRecording() { recording_ = true; }

 private:
  struct Track;
  struct Job;
  void RenderThread();
  void RenderLoop();
  void WorkerThread();
  bool ProduceChunk();
  void Emit(const float* frames, std::uint32_t n);
  void DeliverKeyboard(Track& t);
  std::unique_ptr<Engine> Load(const SongFiles& song);
  std::unique_ptr<Track> Prepare(const SongFiles& song, std::uint64_t version, std::uint64_t target,
                                 const std::atomic<bool>* cancel, std::atomic<double>* progress,
                                 std::unique_ptr<Engine> loaded = nullptr, bool loadedFresh = true);
  void ResetCheckpoints(const SongFiles& song, std::uint64_t version);
  const Checkpoint* CheckpointBefore(std::uint64_t version, std::uint64_t position) const;
  void KeepCheckpoint(Engine& e, std::uint64_t version, std::uint64_t position);
  bool Scout(Engine& spare, std::uint64_t version, std::uint64_t* sparePos);
  void Post(const std::string& message);
  void DrainTake();  // moves taken_ into take_; under mutex_
  void ApplyMutes(Track& t);
  void AttachProfile(Track& t);
  void Time(Track& t, bool on);

  SongFiles song_;
  SessionOptions options_;
  SongClock clock_;
  std::uint32_t blockSize_ = 128;

  Ring<Frame> play_;                 // device rate
  Ring<MidiMessage> midi_;
  Ring<Frame> record_;               // song rate
  Ring<TakeEvent> taken_;            // keyboard events delivered, to the control thread
  std::atomic<bool> recording_{false};
  sem_t wake_;
  soxr* resampler_ = nullptr;
  std::vector<float> resampled_;

  std::atomic<bool> paused_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> ended_{false};
  std::atomic<bool> waiting_{false};  // the render thread waits for the worker: silence is expected
  std::atomic<std::uint64_t> playedDevice_{0};
  std::atomic<std::uint64_t> pushedSong_{0};   // frames handed to the play ring, at the song's rate
  std::atomic<std::uint64_t> recordedOut_{0};
  std::atomic<std::uint64_t> underruns_{0};
  std::atomic<std::uint64_t> renderPos_{0};    // song position of the next frame rendered
  std::atomic<double> renderLoad_{0};
  std::atomic<std::size_t> allocations_{0};
  std::atomic<std::uint16_t> muted_{0}, soloed_{0};
  std::atomic<int> channel_{0};
  std::atomic<std::uint64_t> loopStart_{0}, loopEnd_{0};
  std::atomic<float> peaks_[16];
  std::atomic<float> outPeak_[2];
  std::atomic<float> channelLoad_[17];

  // Render thread only.
  std::unique_ptr<Track> current_;
  std::unique_ptr<Track> fading_;     // the old track during a crossfade
  std::uint32_t fadeDone_ = 0;
  std::vector<MidiMessage> pendingKeys_;
  int heldKeys_[128] = {};
  std::uint16_t appliedMutes_ = 0;
  std::uint32_t blocksSinceTimed_ = 0, timedBlocks_ = 0;

  // Shared between the threads, under mutex_.
  std::mutex mutex_;
  std::condition_variable workerWake_;
  std::deque<std::unique_ptr<Job>> jobs_;
  std::unique_ptr<Track> ready_;      // a prepared track waiting for the render thread
  std::unique_ptr<Track> parked_;     // a track parked at the loop start
  std::vector<std::unique_ptr<Track>> retired_;  // to be destroyed off the render thread
  std::vector<std::string> messages_;
  std::vector<TakeEvent> take_;      // what taken_ brought so far
  std::atomic<bool> cancelJob_{false};
  std::atomic<double> jumpProgress_{-1};
  std::uint64_t songGeneration_ = 0;  // raised when a reload takes over
  std::uint64_t songVersion_ = 0;     // raised when a reload is asked for

  // Worker thread only: copies of a score-only engine every two bars (every four, eight...
  // once they would hold more than the budget), from the start of the song up to where it
  // has been played (and wherever a jump rendered to), for the song version
  // `checkpointVersion_`. A jump restores the nearest one before its target into a loaded
  // engine and renders only from there.
  std::vector<std::unique_ptr<Checkpoint>> checkpoints_;
  std::uint64_t checkpointVersion_ = ~std::uint64_t{0};
  std::uint64_t checkpointEvery_ = 0;
  bool checkpointsFull_ = false;       // the engine called the allocator: no more copies
  std::atomic<std::uint64_t> copiedUpTo_{0};
  std::atomic<std::size_t> copyBytes_{0};
  std::atomic<int> copyBars_{0};
  std::atomic<double> lastJump_{-1}, longestJump_{-1};
  std::atomic<int> jumps_{0};

  std::thread renderer_, worker_;
};

}  // namespace exemusic::live
