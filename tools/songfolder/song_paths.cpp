/*
 * Resolves each name a song file gives into a path to open, refusing any that would land outside
 * the song's folder or, for an include starting with "library/", outside the library's folder.
 * Open must succeed first: it keeps the song folder both as given and canonical, and the library
 * folder as given and, when it can be resolved, canonical. Resolve works from the folder of the
 * naming file, resolves symbolic links in the joined path, then checks containment element by
 * element. The shown paths it returns are built from the names as written, for messages.
 */
#include "song_paths.h"

#include <algorithm>
#include <filesystem>
#include <system_error>

namespace exemusic {

namespace {

namespace fs = std::filesystem;

constexpr const char* kLibraryPrefix = "library/";

// Both paths absolute and free of "." and "..".
bool Inside(const fs::path& p, const fs::path& root) {
  // Compares whole path elements, not characters: root "/a/b" and p "/a/bc/x" differ at "b"
  // against "bc", so p is outside, though a string prefix test would take it as inside.
  auto rootEnd = root.end();
  // Dropping the empty last element lets "/a/b/x" match the root "/a/b/".
  if (!root.empty() && root.filename().empty()) --rootEnd;  // "/a/b/" ends with an empty element
  return std::mismatch(root.begin(), rootEnd, p.begin(), p.end()).first == rootEnd;
}

std::string Join(const std::string& dir, const std::string& name) {
  return dir.empty() ? name : (fs::path(dir) / name).string();
}

}  // namespace

const char* SongFileUseName(SongFileUse use) {
  switch (use) {
    case SongFileUse::kInclude: return "included file";
    case SongFileUse::kText: return "text file";
    case SongFileUse::kRecording: return "recording";
    case SongFileUse::kScore: return "score";
    case SongFileUse::kPatch: return "patch file";
    case SongFileUse::kSettings: return "settings";
  }
  // Reached only for a value outside the listed enumerators.
  return "file";
}

// Example: "songs/mine/" loses its trailing empty element to become "songs/mine", giving
// "songs/library"; "." or "" gives "../library"; ".." gives "../../library", since its parent_path
// would be empty.
std::string SongPaths::DefaultLibraryFolder(const std::string& songFolder) {
  fs::path folder = fs::path(songFolder).lexically_normal();
  if (folder.filename().empty()) folder = folder.parent_path();  // "songs/mine/"
  if (folder.empty() || folder == ".") return "../library";
  if (folder.filename() == "..") return (folder / ".." / "library").string();
  return (folder.parent_path() / "library").string();
}

bool SongPaths::Open(const std::string& songFolder, const std::string& libraryFolder, std::string* error) {
  std::error_code ec;
  fs::path real = fs::canonical(songFolder, ec);
  if (ec || !fs::is_directory(real, ec)) {
    *error = songFolder + ": " + (ec ? ec.message() : std::string("is not a folder"));
    return false;
  }
  songShown_ = songFolder;
  songReal_ = real.string();
  libraryShown_ = libraryFolder.empty() ? DefaultLibraryFolder(songFolder) : libraryFolder;
  // The library need not exist: weakly_canonical resolves what exists. On error libraryReal_ stays
  // empty, so every "library/" include is refused and no file counts as inside the library.
  fs::path libraryReal = fs::weakly_canonical(fs::absolute(libraryShown_, ec), ec);
  libraryReal_ = ec ? std::string() : libraryReal.string();
  return true;
}

bool SongPaths::Resolve(const std::string& name, const std::string& from, SongFileUse use, std::string* readPath,
                        std::string* shownPath, std::string* why) const {
  if (name.empty()) {
    *why = "the " + std::string(SongFileUseName(use)) + " has an empty name";
    return false;
  }
  if (name.find('\0') != std::string::npos) {
    *why = "a file name cannot hold a zero byte";
    return false;
  }
  if (fs::path(name).is_absolute()) {
    *why = "'" + name + "' is an absolute path; a song names its files relative to its own folder, "
           "so that it can read nothing outside it";
    return false;
  }
  std::error_code ec;
  fs::path base, root;
  std::string rel = name;
  const char* rootName = "the song's folder";
  // A starts-with test. Only includes may reach the library; "library/drums/x" leaves rel as
  // "drums/x".
  if (use == SongFileUse::kInclude && name.rfind(kLibraryPrefix, 0) == 0) {
    rel = name.substr(std::char_traits<char>::length(kLibraryPrefix));
    // Checked on each call, since Open accepts a library folder that does not exist.
    if (libraryReal_.empty() || !fs::is_directory(libraryReal_, ec)) {
      *why = "'" + name + "' is in the instrument library, but there is no library folder '" + libraryShown_ + "'";
      return false;
    }
    base = root = libraryReal_;
    rootName = "the instrument library's folder";
    *shownPath = Join(libraryShown_, rel);
  } else {
    const std::string fromDir = fs::path(from).parent_path().string();
    // An empty parent means `from` sits in the current directory.
    base = fs::weakly_canonical(fs::absolute(fromDir.empty() ? "." : fromDir, ec), ec);
    if (ec) {
      *why = "cannot find the folder of '" + from + "': " + ec.message();
      return false;
    }
    // A library file names the library's own files; a song file the song's.
    const bool inLibrary = !libraryReal_.empty() && Inside(base, libraryReal_) && !Inside(base, songReal_);
    root = inLibrary ? fs::path(libraryReal_) : fs::path(songReal_);
    if (inLibrary) rootName = "the instrument library's folder";
    *shownPath = Join(fromDir, rel);
  }
  const fs::path joined = base / rel;
  // Resolves symbolic links in the part that exists and removes "." and "..", so the containment
  // test sees where the file really is.
  const fs::path real = fs::weakly_canonical(joined, ec);
  if (ec) {
    *why = "cannot resolve '" + name + "': " + ec.message();
    return false;
  }
  if (Inside(real, root)) {
    *readPath = real.string();
    return true;
  }
  const std::string rule = std::string("; a song reads only the files inside ") + rootName;
  // Tells the two causes apart: if the path is inside by text alone, the escape came from a link;
  // "../x" named from the song folder's top is outside even by text, so it climbs.
  if (Inside(joined.lexically_normal(), root))
    *why = "'" + name + "' is a symbolic link, or goes through one, to a place outside " + rootName + rule;
  else
    *why = "'" + name + "' climbs out of " + rootName + " with '..'" + rule;
  return false;
}

}  // namespace exemusic
