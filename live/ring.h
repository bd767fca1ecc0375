// Single-producer, single-consumer rings for the audio thread: no locks, no allocation
// after construction. The producer and the consumer may be any two threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace exemusic::live {

// Items of a trivially copyable type; capacity rounded up to a power of two.
template <class T>
class Ring {
 public:
  explicit Ring(std::size_t capacity) {
    std::size_t n = 1;
    while (n < capacity) n <<= 1;
    items_.resize(n);
    mask_ = n - 1;
  }

  std::size_t Capacity() const { return items_.size(); }
  std::size_t Size() const { return head_.load(std::memory_order_acquire) - tail_.load(std::memory_order_acquire); }
  std::size_t Space() const { return Capacity() - Size(); }

  // Producer: writes up to n items, returns how many fitted.
  std::size_t Push(const T* in, std::size_t n) {
    const std::size_t head = head_.load(std::memory_order_relaxed);
    const std::size_t free = Capacity() - (head - tail_.load(std::memory_order_acquire));
    if (n > free) n = free;
    for (std::size_t i = 0; i < n; ++i) items_[(head + i) & mask_] = in[i];
    head_.store(head + n, std::memory_order_release);
    return n;
  }
  bool Push(const T& item) { return Push(&item, 1) == 1; }

  // Consumer: reads up to n items, returns how many there were.
  std::size_t Pop(T* out, std::size_t n) {
    const std::size_t tail = tail_.load(std::memory_order_relaxed);
    const std::size_t avail = head_.load(std::memory_order_acquire) - tail;
    if (n > avail) n = avail;
    for (std::size_t i = 0; i < n; ++i) out[i] = items_[(tail + i) & mask_];
    tail_.store(tail + n, std::memory_order_release);
    return n;
  }
  bool Pop(T* item) { return Pop(item, 1) == 1; }

 private:
  std::vector<T> items_;
  std::size_t mask_ = 0;
  alignas(64) std::atomic<std::size_t> head_{0};
  alignas(64) std::atomic<std::size_t> tail_{0};
};

// One stereo frame as the output takes it.
struct Frame {
  float l, r;
};

// A MIDI channel message from the keyboard (running status already resolved).
struct MidiMessage {
  std::uint8_t status = 0, data1 = 0, data2 = 0;
};

}  // namespace exemusic::live
