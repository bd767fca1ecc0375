// The --record file: float stereo WAV at the song's rate, written as frames arrive.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "live/ring.h"

namespace exemusic::live {

class Recording {
 public:
  ~Recording();
  // Creates PATH.part; false with *error ("PATH: reason").
  bool Open(const std::string& path, std::string* error);
  bool Append(const std::vector<Frame>& frames, std::string* error);
  // Keeps the first `frames` frames at most, fixes the header and renames into place.
  bool Close(std::uint64_t maxFrames, std::string* error);
  std::uint64_t Frames() const { return frames_; }

 private:
  std::FILE* file_ = nullptr;
  std::string path_, part_;
  std::uint64_t frames_ = 0;
};

}  // namespace exemusic::live
