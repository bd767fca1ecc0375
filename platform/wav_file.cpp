/*
 * Writes byte buffers to disk through a temporary file that is renamed into place, and builds the
 * 44-byte float WAV header that goes in front of a render. WriteFileAtomically records the
 * temporary name in static storage before writing, so that RemovePartialFile, called from a signal
 * handler, can unlink it. The flag is cleared once the file has been renamed or removed.
 * WriteWavFile joins the two: the header first, then eight bytes per frame of interleaved floats.
 */
#include "wav_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>

namespace exemusic {

namespace {
// Little-endian, as RIFF fields are: the low byte goes first.
void Put16(std::uint8_t* p, std::uint16_t v) {
  p[0] = static_cast<std::uint8_t>(v);
  p[1] = static_cast<std::uint8_t>(v >> 8);
}
void Put32(std::uint8_t* p, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

// The temporary file being written, for RemovePartialFile in a signal handler.
char partialPath[PATH_MAX];
volatile std::sig_atomic_t partialPending = 0;

// The path is copied into a fixed static array because a signal handler can use only plain memory.
// A path that does not fit in PATH_MAX is not marked, so a signal removes nothing for it.
void MarkPartial(const std::string& temp) {
  if (temp.size() >= sizeof partialPath) return;
  std::memcpy(partialPath, temp.c_str(), temp.size() + 1);
  partialPending = 1;
}

bool WriteAll(int fd, const void* data, std::size_t bytes, WriteFn write) {
  const auto* p = static_cast<const std::uint8_t*>(data);
  while (bytes > 0) {
    // Each call asks for at most 2^30 bytes. A partial write advances the pointer and loops, and
    // EINTR retries the same chunk.
    ssize_t n = write(fd, p, bytes > (1u << 30) ? (1u << 30) : bytes);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    bytes -= static_cast<std::size_t>(n);
  }
  return true;
}
}  // namespace

std::array<std::uint8_t, 44> WavHeader(std::uint32_t frames) {
  std::array<std::uint8_t, 44> h{};
  // Each frame is two channels of four-byte floats. For frames = 44100, dataBytes = 352800 and the
  // RIFF size is 352836.
  const std::uint32_t dataBytes = frames * 8;
  std::memcpy(&h[0], "RIFF", 4);
  Put32(&h[4], 36 + dataBytes);
  std::memcpy(&h[8], "WAVE", 4);
  std::memcpy(&h[12], "fmt ", 4);
  Put32(&h[16], 16);
  Put16(&h[20], 3);       // IEEE float
  Put16(&h[22], 2);       // channels
  Put32(&h[24], 44100);   // sample rate
  Put32(&h[28], 352800);  // bytes per second
  Put16(&h[32], 8);       // block align
  Put16(&h[34], 32);      // bits per sample
  std::memcpy(&h[36], "data", 4);
  Put32(&h[40], dataBytes);
  return h;
}

void RemovePartialFile() {
  // The flag is cleared before unlinking, so a second call finds nothing pending and leaves the
  // path alone.
  if (partialPending) {
    partialPending = 0;
    ::unlink(partialPath);
  }
}

bool WriteFileAtomically(const std::string& path, const void* header, std::size_t headerBytes, const void* data,
                         std::size_t dataBytes, std::string* error, WriteFn write) {
  std::string temp = path + ".partial-XXXXXX";
  int fd = ::mkstemp(temp.data());
  if (fd < 0) {
    if (error) *error = path + ": cannot create a file there: " + std::strerror(errno);
    return false;
  }
  MarkPartial(temp);
  ::fchmod(fd, 0644);
  bool ok = WriteAll(fd, header, headerBytes, write) && WriteAll(fd, data, dataBytes, write);
  // errno is saved at once because close, rename and unlink can overwrite it. The reason reported
  // is that of the first failure.
  int savedErrno = errno;
  if (::close(fd) != 0 && ok) {
    ok = false;
    savedErrno = errno;
  }
  if (ok && ::rename(temp.c_str(), path.c_str()) != 0) {
    ok = false;
    savedErrno = errno;
  }
  // On any failure the temporary file is removed, so nothing is left under either name.
  if (!ok) ::unlink(temp.c_str());
  partialPending = 0;  // renamed into place or removed
  if (!ok && error) *error = path + ": cannot write: " + std::strerror(savedErrno);
  return ok;
}

bool WriteWavFile(const std::string& path, const float* interleaved, std::uint32_t frames, std::string* error) {
  auto h = WavHeader(frames);
  return WriteFileAtomically(path, h.data(), h.size(), interleaved, std::size_t{frames} * 8, error);
}

}  // namespace exemusic
