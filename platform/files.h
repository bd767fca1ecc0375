// Reading a whole input file (a patch, score, image, sequence or recording a user hands
// us), with the checks every tool shares.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace exemusic {

// Larger than any song input needs; a limit, so that a wrong path cannot eat the memory.
inline constexpr std::size_t kMaxInputFileBytes = std::size_t{256} << 20;

// Reads the regular file at `path` into `bytes`. Directories, devices and pipes are refused
// (reading /dev/zero or a FIFO would never end), and so is a file over `maxBytes`; `why`
// then gives the reason ("is not a regular file"), for the caller to put beside the path.
bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* why,
                   std::size_t maxBytes = kMaxInputFileBytes);

// Bytes from a file (a chunk id, a magic number) as text any terminal shows: printable
// ASCII as it is, every other byte as \xNN, so that a zero byte cannot cut a message off
// and control bytes never reach the terminal.
std::string PrintableBytes(std::string_view bytes);

}  // namespace exemusic
