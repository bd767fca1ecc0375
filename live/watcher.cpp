/*
 * Reports saved song files using one non-blocking inotify descriptor. The constructor watches the
 * song folder, the folder of every listed file and each direct sub-folder of the song folder that
 * is not hidden and not named takes. Changed drains every pending event and reports whether any of
 * them named a song file.
 */
#include "watcher.h"

#include <dirent.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>

namespace exemusic::live {

namespace {
constexpr std::uint32_t kMask = IN_CLOSE_WRITE | IN_MOVED_TO | IN_CREATE | IN_DELETE | IN_MODIFY | IN_MOVED_FROM;

// Editors' swap and backup files, and our own partial writes, are not the song.
bool SongFile(const char* name) {
  const std::size_t n = std::strlen(name);
  auto ends = [&](const char* s) {
    const std::size_t k = std::strlen(s);
    return n >= k && std::strcmp(name + n - k, s) == 0;
  };
  return n > 0 && name[0] != '.' && name[0] != '#' && !ends("~") && !ends(".swp") && !ends(".part") && !ends(".tmp");
}
}  // namespace

FolderWatcher::FolderWatcher(const std::string& dir, const std::vector<std::string>& files) {
  fd_ = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
  // If inotify cannot be set up, nothing is watched: Watching is false and Changed always returns
  // false.
  if (fd_ < 0) return;
  // A folder watched twice gives the same watch back.
  watches_.push_back(inotify_add_watch(fd_, dir.c_str(), kMask));
  for (const std::string& f : files)
    watches_.push_back(inotify_add_watch(fd_, std::filesystem::path(f).parent_path().c_str(), kMask));
  if (DIR* d = opendir(dir.c_str())) {
    while (dirent* e = readdir(d)) {
      // takes/ is skipped, so saving a take never counts as a change to the song.
      if (e->d_type != DT_DIR || e->d_name[0] == '.' || std::strcmp(e->d_name, "takes") == 0) continue;
      watches_.push_back(inotify_add_watch(fd_, (dir + "/" + e->d_name).c_str(), kMask));
    }
    closedir(d);
  }
}

FolderWatcher::~FolderWatcher() {
  if (fd_ >= 0) close(fd_);
}

bool FolderWatcher::Changed() {
  if (fd_ < 0) return false;
  bool changed = false;
  alignas(inotify_event) char buf[8192];
  for (;;) {
    // The descriptor is non-blocking, so once the queue is empty read fails instead of waiting,
    // and the loop ends.
    const ssize_t n = read(fd_, buf, sizeof buf);
    if (n <= 0) break;
    for (ssize_t at = 0; at < n;) {
      const auto* ev = reinterpret_cast<const inotify_event*>(buf + at);
      // Events on a watched folder itself carry no name, and events on sub-folders carry IN_ISDIR;
      // neither counts. Names such as "a.txt~" or ".a.swp" are filtered out by SongFile.
      if (ev->len > 0 && !(ev->mask & IN_ISDIR) && SongFile(ev->name)) changed = true;
      // Events vary in length: each is the fixed header followed by len bytes of name.
      at += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
    }
  }
  return changed;
}

}  // namespace exemusic::live
