// The float WAV file the player and the renderer write.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace exemusic {

// The 44-byte header: IEEE float, 2 channels, 44100 Hz, 32 bits, for `frames` sample pairs.
std::array<std::uint8_t, 44> WavHeader(std::uint32_t frames);

// Writes the header and `frames` float pairs into a temporary file beside `path` and
// renames it into place, so no half-written file is ever left under `path`. On failure
// returns false and puts "PATH: reason" into *error.
bool WriteWavFile(const std::string& path, const float* interleaved, std::uint32_t frames, std::string* error);

// The system call that writes the bytes; tests pass one that fails like a full disk.
using WriteFn = ssize_t (*)(int fd, const void* data, std::size_t bytes);

// The same writing discipline for any bytes (raw float output).
bool WriteFileAtomically(const std::string& path, const void* header, std::size_t headerBytes, const void* data,
                         std::size_t dataBytes, std::string* error, WriteFn write = ::write);

// Removes the temporary file of a write in progress, if there is one. Safe to call from a
// signal handler, so that an interrupted program leaves no partial file behind.
void RemovePartialFile();

}  // namespace exemusic
