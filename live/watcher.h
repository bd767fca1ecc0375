// Watches a song folder (and its sub-folders, except takes/) for saved files.
#pragma once

#include <string>
#include <vector>

namespace exemusic::live {

class FolderWatcher {
 public:
  explicit FolderWatcher(const std::string& dir);
  ~FolderWatcher();
  bool Watching() const { return fd_ >= 0; }
  // Reads the pending notifications without waiting; true when a song file changed.
  bool Changed();

 private:
  int fd_ = -1;
  std::vector<int> watches_;
};

}  // namespace exemusic::live
