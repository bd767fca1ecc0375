// The one rule for every file a song names: it lies inside the song's own folder, or,
// for an include that starts with "library/", inside the instrument library's folder.
// A shared song must not be able to read the files of the person who plays it, so an
// absolute path, a ".." that climbs out, or a symbolic link that points out is refused.
#pragma once

#include <string>

namespace exemusic {

// What a name stands for, for the messages and for where "library/" applies.
enum class SongFileUse { kInclude, kText, kRecording, kScore, kPatch, kSettings };

const char* SongFileUseName(SongFileUse use);  // "include", "text file", ...

class SongPaths {
 public:
  // The folder "library" beside `songFolder`: songs/library for songs/mine.
  static std::string DefaultLibraryFolder(const std::string& songFolder);

  // `songFolder` must be a folder; `libraryFolder` may be empty (the default) and need
  // not exist. False with *error when the song folder cannot be opened.
  bool Open(const std::string& songFolder, const std::string& libraryFolder, std::string* error);

  // Resolves `name`, written in the file `from` (a path this object resolved, or the
  // song folder's own name for names the song's settings give).
  // *readPath: the resolved path to open; *shownPath: the path as the user would write
  // it, for messages. On refusal *why states the rule broken, without the place.
  bool Resolve(const std::string& name, const std::string& from, SongFileUse use, std::string* readPath,
               std::string* shownPath, std::string* why) const;

  const std::string& songFolder() const { return songShown_; }
  const std::string& libraryFolder() const { return libraryShown_; }

 private:
  std::string songShown_, songReal_;
  std::string libraryShown_, libraryReal_;
};

}  // namespace exemusic
