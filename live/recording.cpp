/*
 * Writes the --record WAV through a temporary PATH.part file. Open writes a header for zero
 * frames, Append writes raw Frame structs as they arrive, and Close cuts the file to the kept
 * length, rewrites the header with the final count and renames the part file to PATH. A Recording
 * destroyed without Close deletes the part file, and so does a failed Close, so PATH is only
 * created by a successful Close.
 */
#include "recording.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "platform/wav_file.h"

namespace exemusic::live {

namespace {
// Must be called right after the failing call, before anything else can change errno.
std::string Reason(const std::string& path) { return path + ": " + std::strerror(errno); }
}  // namespace

Recording::~Recording() {
  if (file_) {
    std::fclose(file_);
    ::unlink(part_.c_str());
  }
}

bool Recording::Open(const std::string& path, std::string* error) {
  path_ = path;
  part_ = path + ".part";
  file_ = std::fopen(part_.c_str(), "wb");
  if (!file_) {
    *error = Reason(part_);
    return false;
  }
  const auto header = WavHeader(0);
  if (std::fwrite(header.data(), 1, header.size(), file_) != header.size()) {
    *error = Reason(part_);
    return false;
  }
  return true;
}

bool Recording::Append(const std::vector<Frame>& frames, std::string* error) {
  if (!file_ || frames.empty()) return true;
  if (std::fwrite(frames.data(), sizeof(Frame), frames.size(), file_) != frames.size()) {
    *error = Reason(part_);
    return false;
  }
  frames_ += frames.size();
  return true;
}

bool Recording::Close(std::uint64_t maxFrames, std::string* error) {
  if (!file_) return true;
  // kept is the smallest of the frames written, the requested maximum and 0x1FFFFFFF.
  const std::uint64_t kept = std::min<std::uint64_t>({frames_, maxFrames, 0x1FFFFFFFull});
  const auto header = WavHeader(static_cast<std::uint32_t>(kept));
  // fflush runs first so buffered frames reach the file before ftruncate cuts it at 44 header
  // bytes plus kept frames.
  bool ok = std::fflush(file_) == 0 && ::ftruncate(fileno(file_), static_cast<off_t>(44 + kept * sizeof(Frame))) == 0 &&
            std::fseek(file_, 0, SEEK_SET) == 0 && std::fwrite(header.data(), 1, header.size(), file_) == header.size();
  // fclose runs even when an earlier step failed, and its own failure also counts.
  ok = (std::fclose(file_) == 0) && ok;
  file_ = nullptr;
  if (!ok || std::rename(part_.c_str(), path_.c_str()) != 0) {
    *error = Reason(path_);
    ::unlink(part_.c_str());
    return false;
  }
  // After Close, Frames() reports the kept count rather than the count written.
  frames_ = kept;
  return true;
}

}  // namespace exemusic::live
