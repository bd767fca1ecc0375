// How late this machine wakes a real-time thread: one thread per core asks to be woken
// every millisecond and reports every wake-up more than 2 ms late, with the worst one.
// A live player at a period of 256 frames (5.8 ms) has a few milliseconds of slack; when
// this probe sees wake-ups that late, xruns come from the machine, not from the player.
//
//   exemusic-wakeup-probe [SECONDS]     (default 60; real-time priority when permitted)
#include <pthread.h>
#include <sched.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <vector>

namespace {

double Now() {
  timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

std::mutex printing;

void Probe(int core, double seconds) {
  sched_param param{};
  param.sched_priority = 50;
  const bool realTime = pthread_setschedparam(pthread_self(), SCHED_FIFO, &param) == 0;
  cpu_set_t set;
  CPU_ZERO(&set);
  CPU_SET(core, &set);
  pthread_setaffinity_np(pthread_self(), sizeof set, &set);
  const double start = Now();
  double worst = 0;
  long late = 0, wakeups = 0;
  while (Now() - start < seconds) {
    timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_nsec += 1'000'000;
    if (t.tv_nsec >= 1'000'000'000) {
      t.tv_sec += 1;
      t.tv_nsec -= 1'000'000'000;
    }
    const double due = double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
    clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &t, nullptr);
    const double by = Now() - due;
    ++wakeups;
    if (by > worst) worst = by;
    if (by > 0.002) {
      ++late;
      std::lock_guard<std::mutex> lock(printing);
      std::printf("core %d: woken %.1f ms late at %.3f s\n", core, by * 1e3, Now() - start);
    }
  }
  std::lock_guard<std::mutex> lock(printing);
  std::printf("core %d%s: %ld wake-ups, %ld more than 2 ms late, the worst %.2f ms late\n", core,
              realTime ? "" : " (no real-time priority)", wakeups, late, worst * 1e3);
}

}  // namespace

int main(int argc, char** argv) {
  const double seconds = argc > 1 ? std::atof(argv[1]) : 60.0;
  if (!(seconds > 0)) {
    std::fprintf(stderr, "usage: exemusic-wakeup-probe [SECONDS]\n");
    return 2;
  }
  std::vector<std::thread> threads;
  for (int core = 0; core < static_cast<int>(std::thread::hardware_concurrency()); ++core)
    threads.emplace_back(Probe, core, seconds);
  for (std::thread& t : threads) t.join();
}
