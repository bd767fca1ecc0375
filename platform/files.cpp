/*
 * Reads a whole regular file into memory under a size cap, giving a short reason on failure, and
 * turns arbitrary bytes into text a terminal can show. ReadWholeFile opens the path without
 * blocking, checks type and size on that same descriptor, then reads until the size it found is
 * filled, closing the descriptor on every way out.
 */
#include "files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace exemusic {

bool ReadWholeFile(const std::string& path, std::string* bytes, std::string* why, std::size_t maxBytes) {
  auto fail = [&](const std::string& reason) {
    *why = reason;
    return false;
  };
  // O_NONBLOCK: opening a FIFO with no writer must not wait for one.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return fail(std::string("cannot open: ") + std::strerror(errno));
  struct stat st {};
  // fstat on the open descriptor, not stat on the path, so the file checked is the one read.
  if (::fstat(fd, &st) != 0) {
    // errno is saved first because close may overwrite it.
    const int err = errno;
    ::close(fd);
    return fail(std::string("cannot read: ") + std::strerror(err));
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return fail(S_ISDIR(st.st_mode) ? "is a folder, not a file" : "is not a regular file");
  }
  if (static_cast<std::uint64_t>(st.st_size) > maxBytes) {
    ::close(fd);
    // With the default limit this reads "larger than 256 MiB"; a limit under 1 MiB would print 0.
    return fail("larger than " + std::to_string(maxBytes >> 20) + " MiB");
  }
  bytes->resize(static_cast<std::size_t>(st.st_size));
  std::size_t done = 0;
  while (done < bytes->size()) {
    const ssize_t got = ::read(fd, bytes->data() + done, bytes->size() - done);
    if (got < 0 && errno == EINTR) continue;
    // A read of 0 before the buffer is full means the file got shorter after fstat.
    if (got <= 0) {
      const int err = got < 0 ? errno : 0;
      ::close(fd);
      return fail(err ? std::string("cannot read: ") + std::strerror(err) : "changed size while being read");
    }
    done += static_cast<std::size_t>(got);
  }
  ::close(fd);
  return true;
}

std::string PrintableBytes(std::string_view bytes) {
  std::string out;
  for (const char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    // The backslash is escaped too, so every backslash in the output starts an \xNN; a newline
    // becomes \x0A.
    if (b >= 0x20 && b < 0x7F && b != '\\') {
      out.push_back(c);
    } else {
      static const char kHex[] = "0123456789ABCDEF";
      out += {'\\', 'x', kHex[b >> 4], kHex[b & 15]};
    }
  }
  return out;
}

}  // namespace exemusic
