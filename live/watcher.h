// Watches a song folder (and its sub-folders, except takes/) and the folders of the files
// the song is made of (an instrument library) for saved files.
#pragma once

#include <string>
#include <vector>

namespace exemusic::live {

class FolderWatcher {
 public:
  FolderWatcher(const std::string& dir, const std::vector<std::string>& files);
  ~FolderWatcher();
  bool Watching() const { return fd_ >= 0; }
  // Reads the pending notifications without waiting; true when a song file changed.
  bool Changed();

 private:
  int fd_ = -1;
  std::vector<int> watches_;
};

}  // namespace exemusic::live
