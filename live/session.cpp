#include "session.h"

#include <soxr.h>
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <iterator>

#include "engine/render.h"
#include "synth/profile.h"
#include "engine/sequence.h"
#include "synth/load_song.h"
#include "voices/voice_manager.h"

namespace exemusic::live {

namespace {

constexpr std::uint32_t kFadeFrames = 1024;         // 23 ms: a reload or a jump takes over this softly
constexpr std::uint64_t kReloadMargin = 22050;      // a reload takes over this far past the playhead
constexpr std::size_t kMidiQueue = 1024;
constexpr std::size_t kTakeQueue = 1u << 16;         // keyboard events between two status reads
constexpr std::size_t kRecordQueue = 1u << 19;      // 12 s of frames between two drains
constexpr int kCheckpointBars = 2;                  // a jump renders at most this much
constexpr std::uint32_t kScoutBlocks = 64;          // the worker checks for jobs this often while copying
constexpr std::uint32_t kProfileEvery = 16;         // one block in this many is timed per channel
constexpr std::uint32_t kProfileWindow = 32;        // timed blocks per published figure (1.5 s)

double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// Mute and solo act on a channel's output stage: its value is taken away after it has been
// computed, so its level follower and everything before it run as before. Only the render
// thread sets a mask; engines rendered elsewhere (jumps, reloads) are never muted.
thread_local std::uint16_t tMutedChannels = 0;
ProcessFn gChannelOutProcess = nullptr;

void ProcessMutableChannelOut(Engine& e, Node& n) {
  if (e.profile) RenderProfile::TimedProcess(e, n);
  else gChannelOutProcess(e, n);
  if (tMutedChannels & (1u << (n.wordIndex / 3 - 1))) n.out = Stereo{};
}

void WrapChannelOuts(Engine& e) {
  for (int c = 0; c < kChannels; ++c) {
    Node* out = e.nodeTable[3 * (c + 1)];
    if (out->process == ProcessMutableChannelOut) continue;
    gChannelOutProcess = e.types->types[out->type].process;
    out->process = ProcessMutableChannelOut;
  }
}

void AtomicMax(std::atomic<float>& a, float v) {
  float old = a.load(std::memory_order_relaxed);
  while (v > old && !a.compare_exchange_weak(old, v, std::memory_order_relaxed)) {
  }
}

}  // namespace

// An engine and where it stands: the block it rendered last and how much of it was emitted.
struct Session::Track {
  std::unique_ptr<Engine> engine;
  std::unique_ptr<RenderProfile> profile;  // after the engine: it detaches before the engine goes
  std::uint64_t generation = 0;
  std::uint64_t blockStart = 0;
  std::uint64_t nextBlock = 0;
  std::vector<float> block;
  std::uint32_t read = 0, fill = 0;
  std::uint64_t end = 0;  // the song's length: nothing is played past it
  enum Purpose { kStart, kJump, kPark, kReload } purpose = kStart;
  double startedAt = 0;  // when the work that built it began
  std::uint64_t version = 0;          // the song version it plays
  std::uint64_t restoredFrom = ~std::uint64_t{0};  // the checkpoint it started from, if any

  std::uint64_t Position() const { return read < fill ? blockStart + read : nextBlock; }
  void Dispatch(bool score) {
    if (score) DispatchBlock(*engine, static_cast<std::uint32_t>(nextBlock));
  }
  void Samples(float* peaks) {
    RenderBlockSamples(*engine, block.data(), peaks);
    blockStart = nextBlock;
    nextBlock += block.size() / 2;
    read = 0;
    fill = static_cast<std::uint32_t>(block.size() / 2);
  }
};

struct Session::Job {
  enum Kind { kJump, kPark, kReload, kCatchUp } kind = kJump;
  std::uint64_t target = 0;
  std::unique_ptr<Track> track;  // catch-up: the track to render further
  double startedAt = 0;
};

Session::Session(const SongFiles& song, const SessionOptions& options)
    : song_(song), options_(options), play_(1u << 15), midi_(kMidiQueue), record_(kRecordQueue), taken_(kTakeQueue) {
  const SequenceHeader h = ReadSequenceHeader(song_.sequence.data());
  clock_ = SongClock(h.tempo, static_cast<std::int32_t>(h.totalSamples) > 0 ? h.totalSamples : 0);
  blockSize_ = h.blockSize;
  sem_init(&wake_, 0, 0);
  for (auto& p : peaks_) p.store(0);
  for (auto& p : outPeak_) p.store(0);
  for (auto& p : channelLoad_) p.store(0);
  channel_ = options_.channel;
  loopStart_ = options_.loopStart;
  loopEnd_ = options_.loopEnd;
  pendingKeys_.reserve(kMidiQueue);
  retired_.reserve(16);
  messages_.reserve(64);
  if (options_.deviceRate != static_cast<std::uint32_t>(kSampleRate)) {
    soxr_error_t err = nullptr;
    soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_I, SOXR_FLOAT32_I);
    soxr_quality_spec_t q = soxr_quality_spec(SOXR_HQ, 0);
    resampler_ = soxr_create(kSampleRate, options_.deviceRate, 2, &err, &io, &q, nullptr);
    resampled_.resize(8192 * 2);
  }
}

Session::~Session() {
  Stop();
  if (resampler_) soxr_delete(resampler_);
  sem_destroy(&wake_);
}

std::unique_ptr<Engine> Session::Load(const SongFiles& song) {
  auto engine = std::make_unique<Engine>(options_.engine);
  LoadSong(*engine, song.View());  // in the default floating-point mode
  engine->TouchMemory();  // the render thread must not wait on the kernel for fresh pages
  return engine;
}

void Session::ResetCheckpoints(const SongFiles& song, std::uint64_t version) {
  checkpoints_.clear();
  checkpointVersion_ = version;
  checkpointsFull_ = false;
  copiedUpTo_ = 0;
  copyBytes_ = 0;
  copyBars_ = kCheckpointBars;
  const SequenceHeader h = ReadSequenceHeader(song.sequence.data());
  const SongClock clock(h.tempo, 0);
  checkpointEvery_ = std::max<std::uint64_t>(clock.BarStart(1 + kCheckpointBars) / h.blockSize, 1) * h.blockSize;
}

const Checkpoint* Session::CheckpointBefore(std::uint64_t version, std::uint64_t position) const {
  if (version != checkpointVersion_ || checkpoints_.empty()) return nullptr;
  const std::size_t k = std::min<std::size_t>(position / checkpointEvery_, checkpoints_.size() - 1);
  return checkpoints_[k].get();
}

// Keeps a copy of `e` if `position` is the next checkpoint of the song version.
void Session::KeepCheckpoint(Engine& e, std::uint64_t version, std::uint64_t position) {
  if (version != checkpointVersion_ || checkpointsFull_) return;
  if (position != checkpoints_.size() * checkpointEvery_) return;
  auto c = std::make_unique<Checkpoint>();
  c->position = position;
  if (!c->snapshot.Take(e)) {
    checkpointsFull_ = true;  // the engine called the allocator: its memory can no longer be copied
    Post("jumps render from the song's start: the engine's memory grew while playing");
    return;
  }
  std::size_t bytes = copyBytes_.load() + c->snapshot.Bytes();
  checkpoints_.push_back(std::move(c));
  if (bytes >= options_.copyBudget && checkpoints_.size() > 2) {
    // Over the budget: every other copy goes and the spacing doubles, so that the copies
    // always reach as far as the song has been played, a jump rendering a little more.
    std::size_t kept = 0;
    bytes = 0;
    for (std::size_t k = 0; k < checkpoints_.size(); k += 2) {
      bytes += checkpoints_[k]->snapshot.Bytes();
      checkpoints_[kept++] = std::move(checkpoints_[k]);
    }
    checkpoints_.resize(kept);
    checkpointEvery_ *= 2;
    copyBars_ = 2 * copyBars_;
    char text[96];
    std::snprintf(text, sizeof text, "engine copies: one every %d bars now, to stay within %.1f GB", copyBars_.load(),
                  double(options_.copyBudget) / 1e9);
    Post(text);
  }
  copyBytes_ = bytes;
  copiedUpTo_ = checkpoints_.back()->position;
}

// Renders `loaded` (or a newly loaded engine) to `target`: from the nearest checkpoint when
// there is one, else from sample 0; keeps new checkpoints on the way.
std::unique_ptr<Session::Track> Session::Prepare(const SongFiles& song, std::uint64_t version, std::uint64_t target,
                                                 const std::atomic<bool>* cancel, std::atomic<double>* progress,
                                                 std::unique_ptr<Engine> loaded, bool loadedFresh) {
  if (version != checkpointVersion_) ResetCheckpoints(song, version);
  const SequenceHeader h = ReadSequenceHeader(song.sequence.data());
  const std::uint64_t whole = target / h.blockSize * h.blockSize;
  const Checkpoint* from = CheckpointBefore(version, whole);
  auto t = std::make_unique<Track>();
  const bool fresh = !loaded || loadedFresh;
  t->engine = loaded ? std::move(loaded) : Load(song);
  bool restored = false;
  if (from) {
    InRenderMode([&] { StartRender(*t->engine); });
    restored = from->snapshot.RestoreInto(*t->engine);
  }
  if (!restored && !fresh) t->engine = Load(song);  // it has played: only a checkpoint resets it
  t->version = version;
  t->block.assign(std::size_t{h.blockSize} * 2, 0.0f);
  t->end = static_cast<std::int32_t>(h.totalSamples) > 0 ? h.totalSamples : 0;
  WrapChannelOuts(*t->engine);
  const bool score = options_.score;
  bool cancelled = false;
  InRenderMode([&] {
    if (restored) {
      t->nextBlock = from->position;
      t->restoredFrom = from->position;
    } else {
      StartRender(*t->engine);
      KeepCheckpoint(*t->engine, version, 0);
    }
    const std::uint64_t start = t->nextBlock;
    while (t->nextBlock < whole) {
      if (cancel && cancel->load(std::memory_order_relaxed)) {
        cancelled = true;
        return;
      }
      t->Dispatch(score);
      t->Samples(nullptr);
      if (t->nextBlock % checkpointEvery_ == 0) KeepCheckpoint(*t->engine, version, t->nextBlock);
      if (progress && (t->nextBlock & 0x3FFF) == 0)
        progress->store(double(t->nextBlock - start) / double(whole - start));
    }
    if (target > whole) {
      t->Dispatch(score);
      t->Samples(nullptr);
      t->read = static_cast<std::uint32_t>(target - whole);
    } else {
      t->read = t->fill = 0;
    }
  });
  if (cancelled) return nullptr;
  return t;
}

// Carries the checkpoints on towards what has been played, a few blocks at a time, with
// the spare engine; true when there was something to do.
bool Session::Scout(Engine& spare, std::uint64_t version, std::uint64_t* sparePos) {
  if (version != checkpointVersion_ || checkpointsFull_ || checkpoints_.empty()) return false;
  const std::uint64_t frontier = checkpoints_.back()->position;
  const std::uint64_t end = clock_.SongEnd();
  if (frontier + checkpointEvery_ > std::min(renderPos_.load(), end)) return false;
  bool ok = true;
  InRenderMode([&] {
    if (*sparePos < frontier || *sparePos >= frontier + checkpointEvery_) {
      ok = checkpoints_.back()->snapshot.RestoreInto(spare);
      *sparePos = frontier;
    }
    if (!ok) return;
    std::vector<float> block(std::size_t{blockSize_} * 2);
    for (std::uint32_t i = 0; i < kScoutBlocks && *sparePos < frontier + checkpointEvery_; ++i) {
      if (options_.score) DispatchBlock(spare, static_cast<std::uint32_t>(*sparePos));
      RenderBlockSamples(spare, block.data());
      *sparePos += blockSize_;
    }
    if (*sparePos == frontier + checkpointEvery_) KeepCheckpoint(spare, version, *sparePos);
  });
  if (!ok) *sparePos = ~std::uint64_t{0};
  return ok;
}

// Called off the render thread: building a profile allocates. It starts untimed.
void Session::AttachProfile(Track& t) {
  t.profile = std::make_unique<RenderProfile>(*t.engine);
  Time(t, false);
}

void Session::Time(Track& t, bool on) {
  if (!t.profile) return;
  t.profile->SetTiming(on);
  WrapChannelOuts(*t.engine);
}

void Session::Start(void (*progress)(void*, double), void* context) {
  std::atomic<double> done{0};
  std::atomic<bool> finished{false};
  std::thread reporter;
  if (progress) {
    reporter = std::thread([&] {
      const double start = Now();
      while (!finished.load()) {
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        if (Now() - start > 0.5 && !finished.load()) progress(context, done.load());
      }
    });
  }
  current_ = Prepare(song_, 0, options_.from, nullptr, &done);
  AttachProfile(*current_);
  finished = true;
  if (reporter.joinable()) reporter.join();
  renderPos_ = current_->Position();
  // Fill the ring before the output starts, so that its first period finds frames.
  RunInRenderMode([](void* self) {
    auto& s = *static_cast<Session*>(self);
    while (s.ProduceChunk()) {
    }
  }, this);
  renderer_ = std::thread([this] { RenderThread(); });
  worker_ = std::thread([this] { WorkerThread(); });
  if (loopEnd_.load() != 0) SetLoop(loopStart_, loopEnd_);
}

void Session::Stop() {
  if (stop_.exchange(true)) return;
  sem_post(&wake_);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    cancelJob_ = true;
  }
  workerWake_.notify_all();
  if (renderer_.joinable()) renderer_.join();
  if (worker_.joinable()) worker_.join();
}

// ---------------------------------------------------------------- audio thread

void Session::Pull(float* out, std::uint32_t frames) {
  std::uint32_t got = 0;
  if (!paused_.load(std::memory_order_relaxed)) {
    got = static_cast<std::uint32_t>(play_.Pop(reinterpret_cast<Frame*>(out), frames));
    playedDevice_.fetch_add(got, std::memory_order_relaxed);
    if (got < frames && !waiting_.load(std::memory_order_relaxed) && !ended_.load(std::memory_order_relaxed))
      underruns_.fetch_add(1, std::memory_order_relaxed);
  }
  for (std::uint32_t i = 2 * got; i < 2 * frames; ++i) out[i] = 0.0f;
  sem_post(&wake_);
}

bool Session::PushMidi(const MidiMessage& m) {
  const bool ok = midi_.Push(m);
  sem_post(&wake_);
  return ok;
}

// ---------------------------------------------------------------- render thread

void Session::RenderThread() {
  // Ahead of the output by only a few milliseconds: ask for real-time scheduling, below
  // the output's own thread; without the privilege it runs as it is.
  sched_param param{};
  param.sched_priority = options_.renderPriority;
  pthread_setschedparam(pthread_self(), SCHED_FIFO, &param);
  RunInRenderMode([](void* self) { static_cast<Session*>(self)->RenderLoop(); }, this);
}

void Session::RenderLoop() {
  while (!stop_.load()) {
    if (!ProduceChunk()) {
      timespec until;
      clock_gettime(CLOCK_REALTIME, &until);
      until.tv_nsec += 2'000'000;
      if (until.tv_nsec >= 1'000'000'000) {
        until.tv_sec += 1;
        until.tv_nsec -= 1'000'000'000;
      }
      sem_timedwait(&wake_, &until);
    }
  }
}

void Session::ApplyMutes(Track&) {
  const std::uint16_t solo = soloed_.load(std::memory_order_relaxed);
  tMutedChannels = solo ? static_cast<std::uint16_t>(~solo) : muted_.load(std::memory_order_relaxed);
}

void Session::DeliverKeyboard(Track& t) {
  MidiMessage m;
  while (midi_.Pop(&m)) pendingKeys_.push_back(m);
  if (pendingKeys_.empty()) return;
  static thread_local std::uint8_t heldChannel[128];
  bool startedHere[128] = {};
  std::size_t used = 0;
  for (; used < pendingKeys_.size(); ++used) {
    const MidiMessage k = pendingKeys_[used];
    const int kind = k.status & 0xF0;
    const int note = k.data1 & 0x7F;
    const int channel = channel_.load(std::memory_order_relaxed);
    MidiMessage as = k;
    if (kind == 0x90 && k.data2 > 0) {
      DeliverNote(*t.engine, channel, static_cast<std::uint32_t>(note), k.data2, true);
      ++heldKeys_[note];
      heldChannel[note] = static_cast<std::uint8_t>(channel);
      startedHere[note] = true;
      as.status = static_cast<std::uint8_t>(0x90 | channel);
    } else if (kind == 0x80 || kind == 0x90) {
      if (heldKeys_[note] == 0) continue;  // pressed before we listened: nothing to end
      // A note that ended in the block it started would stay held (a block's note-offs are
      // handled before its note-ons): it ends one block later, as the score importer does.
      if (startedHere[note]) break;
      --heldKeys_[note];
      DeliverNote(*t.engine, heldChannel[note], static_cast<std::uint32_t>(note), 0, false);
      as = MidiMessage{static_cast<std::uint8_t>(0x80 | heldChannel[note]), static_cast<std::uint8_t>(note), 0};
    } else if (kind == 0xB0) {
      SetController(*t.engine, channel, k.data2 & 0x7F, k.data1 & 0x7F);
      as.status = static_cast<std::uint8_t>(0xB0 | channel);
    } else {
      continue;
    }
    taken_.Push(TakeEvent{t.nextBlock, as});
  }
  pendingKeys_.erase(pendingKeys_.begin(), pendingKeys_.begin() + static_cast<std::ptrdiff_t>(used));
}

void Session::Emit(const float* frames, std::uint32_t n) {
  if (recording_.load(std::memory_order_relaxed)) record_.Push(reinterpret_cast<const Frame*>(frames), n);
  pushedSong_.fetch_add(n, std::memory_order_relaxed);
  for (std::uint32_t i = 0; i < 2 * n; i += 2) {
    AtomicMax(outPeak_[0], std::fabs(frames[i]));
    AtomicMax(outPeak_[1], std::fabs(frames[i + 1]));
  }
  if (!resampler_) {
    play_.Push(reinterpret_cast<const Frame*>(frames), n);
    return;
  }
  std::size_t done = 0;
  soxr_process(resampler_, frames, n, nullptr, resampled_.data(), resampled_.size() / 2, &done);
  play_.Push(reinterpret_cast<const Frame*>(resampled_.data()), done);
}

// Renders and emits at most one block's worth; false when there is nothing to do now.
bool Session::ProduceChunk() {
  const double ratio = double(options_.deviceRate) / kSampleRate;
  const std::size_t target = options_.periodFrames + static_cast<std::size_t>(options_.aheadFrames * ratio);
  if (play_.Size() >= target || play_.Space() < blockSize_ * ratio + 64) return false;

  // Hand-overs prepared by the worker.
  const std::uint64_t pos = current_->Position();
  std::uint64_t stopAt = ~std::uint64_t{0};
  {
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      if (ready_) {
        const std::uint64_t at = ready_->Position();
        const bool reload = ready_->purpose == Track::kReload;
        if (!reload || at == pos) {
          if (fading_) retired_.push_back(std::move(fading_));
          const double took = Now() - ready_->startedAt;
          char text[128];
          std::snprintf(text, sizeof text, "%s %s in %.2f s", reload ? "reloaded at" : "jumped to",
                        clock_.Position(at).c_str(), took);
          std::string message = text;
          if (!reload) {
            lastJump_.store(took, std::memory_order_relaxed);
            if (took > longestJump_.load(std::memory_order_relaxed)) longestJump_.store(took, std::memory_order_relaxed);
            jumps_.fetch_add(1, std::memory_order_relaxed);
            message += ready_->restoredFrom != ~std::uint64_t{0}
                           ? " (from the copy at " + clock_.Position(ready_->restoredFrom) + ")"
                           : " (from the start)";
          }
          messages_.push_back(message);
          fading_ = std::move(current_);
          current_ = std::move(ready_);
          fadeDone_ = 0;
          ended_ = false;
          if (reload) {
            ++songGeneration_;
            if (parked_) retired_.push_back(std::move(parked_));
          }
          workerWake_.notify_all();
        } else if (at < pos || at > pos + 4 * kReloadMargin) {
          auto job = std::make_unique<Job>();
          job->kind = Job::kCatchUp;
          job->startedAt = ready_->startedAt;
          job->track = std::move(ready_);
          jobs_.push_back(std::move(job));
          workerWake_.notify_all();
        } else {
          stopAt = at;
        }
      }
    }
  }

  const std::uint64_t loopEnd = loopEnd_.load(std::memory_order_relaxed);
  std::uint64_t here = current_->Position();
  if (loopEnd != 0 && here >= loopEnd) {
    std::unique_lock<std::mutex> lock(mutex_);
    if (!parked_ || parked_->Position() != loopStart_.load()) {
      waiting_ = true;
      workerWake_.notify_all();
      return false;
    }
    retired_.push_back(std::move(current_));
    if (fading_) retired_.push_back(std::move(fading_));
    current_ = std::move(parked_);
    auto job = std::make_unique<Job>();
    job->kind = Job::kPark;
    jobs_.push_back(std::move(job));
    workerWake_.notify_all();
    waiting_ = false;
    here = current_->Position();
  }
  waiting_ = false;
  const std::uint64_t end = current_->end;
  if (here >= end) {
    ended_ = true;
    return false;
  }

  const double started = Now();
  ApplyMutes(*current_);
  if (current_->read == current_->fill) {
    float peaks[16] = {};
    const bool timed = ++blocksSinceTimed_ >= kProfileEvery && current_->profile;
    if (timed) Time(*current_, true);
    current_->Dispatch(options_.score);
    DeliverKeyboard(*current_);
    current_->Samples(peaks);
    for (int c = 0; c < 16; ++c) AtomicMax(peaks_[c], peaks[c]);
    if (timed) {
      Time(*current_, false);
      blocksSinceTimed_ = 0;
      if (++timedBlocks_ >= kProfileWindow) {
        timedBlocks_ = 0;
        const auto shares = current_->profile->ChannelShares();
        const double load = renderLoad_.load(std::memory_order_relaxed);
        for (int c = 0; c <= kChannels; ++c) channelLoad_[c].store(static_cast<float>(shares[c] * load), std::memory_order_relaxed);
        current_->profile->Reset();
      }
    }
  }
  std::uint64_t n = current_->fill - current_->read;
  if (loopEnd != 0 && here < loopEnd) n = std::min(n, loopEnd - here);
  if (stopAt > here) n = std::min(n, stopAt - here);
  n = std::min(n, end - here);
  float mixed[2 * 1024];
  n = std::min<std::uint64_t>(n, 1024);
  const float* src = current_->block.data() + 2 * current_->read;
  if (fading_ && fadeDone_ < kFadeFrames) {
    for (std::uint64_t i = 0; i < n; ++i) {
      Track& f = *fading_;
      float l = 0, r = 0;
      if (f.Position() < f.end) {
        if (f.read == f.fill) {
          f.Dispatch(options_.score);
          f.Samples(nullptr);
        }
        l = f.block[2 * f.read];
        r = f.block[2 * f.read + 1];
        ++f.read;
      }
      const float g = fadeDone_ < kFadeFrames ? float(fadeDone_ + 1) / float(kFadeFrames) : 1.0f;
      mixed[2 * i] = src[2 * i] * g + l * (1.0f - g);
      mixed[2 * i + 1] = src[2 * i + 1] * g + r * (1.0f - g);
      ++fadeDone_;
    }
    src = mixed;
  }
  if (fading_ && fadeDone_ >= kFadeFrames) {
    // Handed to the worker when the lock is free: the render thread never waits for it.
    std::unique_lock<std::mutex> lock(mutex_, std::try_to_lock);
    if (lock.owns_lock()) {
      retired_.push_back(std::move(fading_));
      workerWake_.notify_all();
    }
  }
  Emit(src, static_cast<std::uint32_t>(n));
  current_->read += static_cast<std::uint32_t>(n);
  renderPos_.store(current_->Position(), std::memory_order_relaxed);
  allocations_.store(current_->engine->AllocationsWhileRendering(), std::memory_order_relaxed);
  const double took = Now() - started;
  const double load = took / (double(n) / kSampleRate);
  renderLoad_.store(renderLoad_.load(std::memory_order_relaxed) * 0.99 + load * 0.01, std::memory_order_relaxed);
  return true;
}

// ---------------------------------------------------------------- worker thread

void Session::WorkerThread() {
  // A loaded engine kept ready, so that a jump starts rendering at once (loading the
  // song's samples takes a good part of a second). Between jobs it carries the
  // checkpoints on; an engine the render thread is done with becomes the spare.
  std::unique_ptr<Engine> spare;
  std::uint64_t spareVersion = 0;
  bool spareFresh = false;
  std::uint64_t sparePos = ~std::uint64_t{0};  // where the spare stands, if at a checkpoint's song position
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_.load()) {
    // Engines are torn down here, never on the render thread; one may become the spare.
    for (auto& old : retired_) {
      if (spare || !old || old->version != songVersion_ || old->engine->AllocationsWhileRendering() != 0) continue;
      old->profile.reset();
      spare = std::move(old->engine);
      spareVersion = old->version;
      spareFresh = false;
      sparePos = ~std::uint64_t{0};
    }
    if (!retired_.empty()) {
      // Torn down without the lock, which the render thread takes at hand-overs.
      std::vector<std::unique_ptr<Track>> dying(std::make_move_iterator(retired_.begin()),
                                                std::make_move_iterator(retired_.end()));
      retired_.clear();  // keeps its capacity: the render thread appends without allocating
      lock.unlock();
      dying.clear();
      lock.lock();
      continue;
    }
    const bool wantPark = loopEnd_.load() != 0 && !parked_;
    if (jobs_.empty() && !wantPark) {
      if (!spare || spareVersion != songVersion_) {
        const SongFiles song = song_;
        spareVersion = songVersion_;
        lock.unlock();
        spare.reset();
        spare = Load(song);
        spareFresh = true;
        sparePos = ~std::uint64_t{0};
        lock.lock();
        continue;
      }
      const std::uint64_t version = songVersion_;
      lock.unlock();
      const bool scouted = Scout(*spare, version, &sparePos);
      if (scouted) spareFresh = false;
      lock.lock();
      if (!scouted) workerWake_.wait_for(lock, std::chrono::milliseconds(200));
      continue;
    }
    std::unique_ptr<Job> job;
    if (!jobs_.empty()) {
      job = std::move(jobs_.front());
      jobs_.pop_front();
    } else {
      job = std::make_unique<Job>();
      job->kind = Job::kPark;
    }
    if (job->kind == Job::kPark && (parked_ || loopEnd_.load() == 0)) continue;
    if (job->startedAt == 0) job->startedAt = Now();
    cancelJob_ = false;
    const SongFiles song = song_;
    const std::uint64_t generation = songGeneration_;
    const std::uint64_t version = songVersion_;
    std::unique_ptr<Engine> loaded;
    const bool loadedFresh = spareFresh;
    if (spare && spareVersion == songVersion_) loaded = std::move(spare);
    lock.unlock();

    std::unique_ptr<Track> track;
    Track::Purpose purpose = Track::kJump;
    switch (job->kind) {
      case Job::kJump:
        jumpProgress_ = 0;
        track = Prepare(song, version, job->target, &cancelJob_, &jumpProgress_, std::move(loaded), loadedFresh);
        jumpProgress_ = -1;
        break;
      case Job::kPark:
        purpose = Track::kPark;
        track = Prepare(song, version, loopStart_.load(), &cancelJob_, nullptr, std::move(loaded), loadedFresh);
        break;
      case Job::kReload:
        purpose = Track::kReload;
        track = Prepare(song, version, (renderPos_.load() + kReloadMargin) / blockSize_ * blockSize_, &cancelJob_,
                        nullptr);
        break;
      case Job::kCatchUp: {
        purpose = Track::kReload;
        track = std::move(job->track);
        const std::uint64_t target = (renderPos_.load() + 2 * kReloadMargin) / blockSize_ * blockSize_;
        if (track->Position() > target) {
          // Behind it after a jump back: start again, from a checkpoint if there is one.
          track = Prepare(song, version, target, &cancelJob_, nullptr);
          break;
        }
        InRenderMode([&] {
          while (track->nextBlock < target) {
            track->Dispatch(options_.score);
            track->Samples(nullptr);
          }
          track->read = track->fill = 0;
        });
        break;
      }
    }

    lock.lock();
    if (loaded) spare = std::move(loaded);  // not used by this job: keep it
    if (!track) continue;  // cancelled
    if (!track->profile) AttachProfile(*track);
    track->purpose = purpose;
    track->startedAt = job->startedAt;
    track->generation = generation;
    if (purpose == Track::kPark) {
      if (generation == songGeneration_ && loopEnd_.load() != 0 && !parked_) parked_ = std::move(track);
      else retired_.push_back(std::move(track));
    } else {
      if (ready_) retired_.push_back(std::move(ready_));
      ready_ = std::move(track);
    }
    sem_post(&wake_);
  }
}

// ---------------------------------------------------------------- control thread

void Session::TogglePause() { paused_ = !paused_.load(); }

void Session::Seek(std::uint64_t sample) {
  sample = std::min(sample, clock_.SongEnd());
  std::lock_guard<std::mutex> lock(mutex_);
  // The latest jump wins: drop queued ones and stop the one being rendered.
  std::erase_if(jobs_, [](const std::unique_ptr<Job>& j) { return j->kind == Job::kJump; });
  cancelJob_ = true;
  auto job = std::make_unique<Job>();
  job->kind = Job::kJump;
  job->target = sample;
  job->startedAt = Now();
  jobs_.push_front(std::move(job));
  workerWake_.notify_all();
}

void Session::SetLoop(std::uint64_t start, std::uint64_t end) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (parked_ && (end == 0 || parked_->Position() != start)) retired_.push_back(std::move(parked_));
  loopStart_ = start;
  loopEnd_ = end;
  workerWake_.notify_all();
}

void Session::Reload(const SongFiles& song) {
  std::lock_guard<std::mutex> lock(mutex_);
  song_ = song;
  const SequenceHeader h = ReadSequenceHeader(song_.sequence.data());
  clock_ = SongClock(h.tempo, static_cast<std::int32_t>(h.totalSamples) > 0 ? h.totalSamples : 0);
  std::erase_if(jobs_, [](const std::unique_ptr<Job>& j) { return j->kind != Job::kJump; });
  ++songVersion_;
  if (parked_) retired_.push_back(std::move(parked_));
  auto job = std::make_unique<Job>();
  job->kind = Job::kReload;
  job->startedAt = Now();
  jobs_.push_back(std::move(job));
  workerWake_.notify_all();
}

void Session::SetChannel(int channel) { channel_ = channel & 15; }
void Session::ToggleMute(int channel) { muted_ ^= static_cast<std::uint16_t>(1u << (channel & 15)); }
void Session::ToggleSolo(int channel) { soloed_ ^= static_cast<std::uint16_t>(1u << (channel & 15)); }

SessionStatus Session::Status() {
  SessionStatus s;
  const double ratio = double(kSampleRate) / options_.deviceRate;
  const std::uint64_t queued = static_cast<std::uint64_t>(play_.Size() * ratio);
  const std::uint64_t at = renderPos_.load();
  s.position = at > queued ? at - queued : 0;
  s.paused = paused_;
  s.ended = ended_ && play_.Size() == 0;
  s.loopStart = loopStart_;
  s.loopEnd = loopEnd_;
  for (int c = 0; c < 16; ++c) s.peaks[c] = peaks_[c].exchange(0);
  for (int c = 0; c < 2; ++c) s.outPeak[c] = outPeak_[c].exchange(0);
  s.muted = muted_;
  s.soloed = soloed_;
  s.channel = channel_;
  s.renderLoad = renderLoad_;
  s.underruns = underruns_;
  s.jumpProgress = jumpProgress_;
  s.playedFrames = static_cast<std::uint64_t>(playedDevice_.load() * ratio);
  s.allocations = allocations_.load();
  for (int c = 0; c <= kChannels; ++c) s.channelLoad[c] = channelLoad_[c].load();
  s.lastJumpSeconds = lastJump_.load();
  s.longestJumpSeconds = longestJump_.load();
  s.jumps = jumps_.load();
  s.copiedUpTo = copiedUpTo_.load();
  s.copyBytes = copyBytes_.load();
  s.copyBars = copyBars_.load();
  std::lock_guard<std::mutex> lock(mutex_);
  DrainTake();
  return s;
}

void Session::DrainTake() {
  TakeEvent event;
  while (taken_.Pop(&event)) take_.push_back(event);
}

void Session::Post(const std::string& message) {
  std::lock_guard<std::mutex> lock(mutex_);
  messages_.push_back(message);
}

std::vector<std::string> Session::TakeMessages() {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<std::string> out;
  out.swap(messages_);
  return out;
}

std::vector<TakeEvent> Session::Take() {
  std::lock_guard<std::mutex> lock(mutex_);
  DrainTake();
  return take_;
}

std::size_t Session::DrainRecording(std::vector<Frame>* into) {
  const double ratio = double(kSampleRate) / options_.deviceRate;
  const std::uint64_t played = static_cast<std::uint64_t>(playedDevice_.load() * ratio);
  const std::uint64_t due = played > recordedOut_ ? played - recordedOut_ : 0;
  const std::size_t before = into->size();
  into->resize(before + due);
  const std::size_t got = record_.Pop(into->data() + before, due);
  into->resize(before + got);
  recordedOut_ += got;
  return got;
}

}  // namespace exemusic::live
