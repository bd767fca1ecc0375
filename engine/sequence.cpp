/*
 * Turns the delta-coded event sequence into deliveries at block starts. DecodeSequence runs once
 * at load, and ResetDispatch clears each track's position. DispatchBlock then reads every track
 * header from the start each block, and each track's index is its position, which keeps the
 * per-track tables aligned.
 */
#include "sequence.h"

#include <algorithm>
#include <cstring>

#include "engine.h"

namespace exemusic {

std::uint64_t RenderedBlocks(const SequenceHeader& h) {
  if (static_cast<std::int32_t>(h.totalSamples) <= 0 || h.blockSize == 0) return 0;
  // Rounds up: 1000 samples in blocks of 256 give (1000 + 255) / 256 = 4.
  return (std::uint64_t{h.totalSamples} + h.blockSize - 1) / h.blockSize;
}

void DecodeSequence(Engine& e) {
  SequenceHeader h = ReadSequenceHeader(e.sequence.data());
  std::uint8_t running = 0;
  std::uint8_t* track = e.sequence.data() + kSequenceHeaderBytes;
  for (std::uint32_t i = 0; i < h.byteCount; ++i) {
    // Prefix sum modulo 256, in place: 5, 3, 250 become 5, 8, 2. A second run would sum again.
    running = static_cast<std::uint8_t>(running + track[i]);
    track[i] = running;
  }
}

void ResetDispatch(Engine& e) {
  std::fill(e.seq.trackNextEvent.begin(), e.seq.trackNextEvent.end(), 0u);
  std::fill(e.seq.trackNextTime.begin(), e.seq.trackNextTime.end(), 0xFFFFFFFFu);
  e.seq.cursor = kSequenceHeaderBytes;
}

bool DispatchTrack(Engine& e, std::uint32_t blockStart, std::uint32_t track) {
  const std::uint8_t* data = e.sequence.data();
  std::uint32_t head = ReadLE32(data + e.seq.cursor);
  e.seq.cursor += 4;
  if (head == kEndOfTracks) return false;
  const TrackHead fields = ReadTrackHead(head);
  const std::uint32_t n = fields.count;
  const int controller = fields.controller;
  const std::uint32_t kind = fields.kind;
  const int channel = fields.channel;
  const std::uint8_t* planes = data + e.seq.cursor;
  auto timeOf = [&](std::uint32_t i) {
    // Ticks count whole blocks, so events fire only at block starts.
    return PlaneTick(planes, n, i) * e.seq.blockSize;
  };
  std::uint32_t i = e.seq.trackNextEvent[track];
  if (i < n) {
    std::uint32_t& next = e.seq.trackNextTime[track];
    if (next == 0xFFFFFFFFu) next = timeOf(i);
    while (next <= blockStart) {
      std::uint32_t value = planes[3 * n + i];
      if (kind == 3) {
        SetController(e, channel, value, controller);
      } else {
        // Kind 1 is a note-on with velocity from the fifth plane. Other non-controller kinds are
        // note-offs with velocity 0.
        std::int32_t velocity = kind == 1 ? planes[4 * n + i] : 0;
        e.deliverNote(e, channel, value, velocity, kind == 1);
      }
      ++i;
      e.seq.trackNextEvent[track] = i;
      if (i == n) break;
      next = timeOf(i);
    }
  }
  // The planes are skipped whether or not events fired, so the cursor reaches the next header.
  e.seq.cursor += fields.PlaneBytes();
  return true;
}

void DispatchBlock(Engine& e, std::uint32_t blockStart) {
  e.seq.cursor = kSequenceHeaderBytes;
  for (std::uint32_t track = 0; DispatchTrack(e, blockStart, track); ++track) {
  }
}

void SetController(Engine& e, int channel, std::uint32_t value, int controller) {
  std::int32_t v = static_cast<std::int32_t>(value);
  // A byte of 200 becomes 72 here and is stored as 72 / 128 = 0.5625.
  if (controller == 0) v -= 128;
  if (controller >= 112) {
    int k = controller - 112;
    int note = controller - 52;
    std::uint32_t& last = e.seq.triggerValues[channel][k];
    // Controller 112 maps to note 60. Each change sends a note-off if the last value was nonzero,
    // then a note-on if the new one is.
    if (last != 0) e.deliverNote(e, channel, static_cast<std::uint32_t>(note), v, false);
    if (v != 0) e.deliverNote(e, channel, static_cast<std::uint32_t>(note), v, true);
    last = static_cast<std::uint32_t>(v);
  }
  double stored = static_cast<double>(v) / 128.0;
  e.controllers[1 + 128 * channel + controller] = Stereo{stored, stored};
}

}  // namespace exemusic
