// exemusic-patch: compiles patch text into a patch image, turns an image back into text,
// and describes a patch (counts, or a Graphviz drawing).
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "platform/song_files.h"
#include "platform/wav_file.h"
#include "synth/validate.h"
#include "tools/patchlang/compiler.h"
#include "tools/patchlang/decompiler.h"
#include "tools/patchlang/graph_view.h"
#include "tools/patchlang/image_model.h"
#include "tools/patchlang/explain.h"
#include "tools/patchlang/types.h"
#include "tools/songfolder/song_folder.h"
#include "tools/songfolder/song_paths.h"

using namespace exemusic;
using namespace exemusic::patchlang;

namespace {

// Printed for -h or --help, and after any error in the arguments.
const char* kUsage =
    "usage: exemusic-patch compile IN.patch --image OUT.bin --header OUT.txt [--library DIR]\n"
    "       exemusic-patch decompile --image IN.bin --header CS,SCS,CE|FILE -o OUT.patch\n"
    "       exemusic-patch stats SONGDIR|IN.patch | --image IN.bin --header CS,SCS,CE|FILE\n"
    "       exemusic-patch dot SONGDIR|IN.patch | --image IN.bin --header CS,SCS,CE|FILE [-o OUT.dot]\n"
    "       exemusic-patch explain SONGDIR|IN.patch [NODE] | --image IN.bin --header CS,SCS,CE|FILE [NODE]\n"
    "       exemusic-patch types\n"
    "\n"
    "compile writes the raw image and its header line; an error is reported as\n"
    "file:line:col: message, with exit code 2, and nothing is written.\n"
    "stats and dot take a song folder (song.patch, score.mid, optionally song.settings; see\n"
    "tools/patchlang/LANGUAGE.md) or a single patch file.\n"
    "A patch reads only files inside its song's folder (the patch's own folder); an include\n"
    "that starts with \"library/\" comes from --library (default: the folder 'library'\n"
    "beside the song's).\n"
    "dot output renders with: dot -Tpng OUT.dot -o OUT.png\n"
    "explain lists every input of every node (or of NODE) with its raw value and its\n"
    "meaning in units, as 'attack 0.21924135 = 100.0 ms' (at 44100 Hz).\n"
    "types lists every node type's inputs, the units each takes, and the fields.\n";

// Exit code 2 marks bad input or usage, and callers pass 1 when a file cannot be written.
int Fail(const std::string& message, int code = 2) {
  std::fprintf(stderr, "exemusic-patch: %s\n", message.c_str());
  return code;
}

// The reader's own message is dropped, and callers build their own.
bool ReadFile(const std::string& path, std::string* bytes) {
  std::vector<std::uint8_t> data;
  std::string error;
  if (!ReadBinaryFile(path, &data, &error)) return false;
  bytes->assign(data.begin(), data.end());
  return true;
}

// Written atomically, so a failed write does not leave a half-written file behind.
bool WriteFile(const std::string& path, const std::string& bytes) {
  std::string error;
  return WriteFileAtomically(path, nullptr, 0, bytes.data(), bytes.size(), &error);
}

struct Options {
  std::string command, input, image, header, output, library;
  std::string node;  // explain: the one node to explain
};

// The first bare argument is the input. For explain, a second one names the node. Each option
// takes the next argument as its value, so explain song n1 -o x.txt sets input song, node n1 and
// output x.txt. Repeating an option keeps its last value.
bool ParseOptions(int argc, char** argv, Options* o, std::string* error) {
  if (argc < 2) {
    *error = "no command";
    return false;
  }
  o->command = argv[1];
  for (int i = 2; i < argc; ++i) {
    std::string a = argv[i];
    std::string* into = nullptr;
    if (a == "--image") into = &o->image;
    else if (a == "--header") into = &o->header;
    else if (a == "-o") into = &o->output;
    else if (a == "--library") into = &o->library;
    else if (!a.empty() && a[0] == '-') {
      *error = "unknown option '" + a + "'";
      return false;
    } else if (o->input.empty()) {
      o->input = a;
      continue;
    } else if (o->command == "explain" && o->node.empty()) {
      o->node = a;
      continue;
    } else {
      *error = "unexpected argument '" + a + "'";
      return false;
    }
    // A value-taking option at the end of the arguments fails, since there is nothing left for it
    // to read.
    if (i + 1 >= argc) {
      *error = "option " + a + " needs a value";
      return false;
    }
    *into = argv[++i];
  }
  return true;
}

// An image from --image and --header (the three numbers, or a file holding them).
bool LoadImage(const Options& o, std::vector<std::uint16_t>* image, PatchHeader* header, std::string* error) {
  // --header is first tried as the header text "CS,SCS,CE" itself, and only then as the name of a
  // file that holds it.
  std::string text = o.header, bytes;
  if (!ParsePatchHeader(text, header, error)) {
    if (!ReadFile(o.header, &text)) return false;  // not a file either: the parse error stands
    while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
    if (!ParsePatchHeader(text, header, error)) {
      *error = o.header + ": " + *error;
      return false;
    }
  }
  if (!ReadFile(o.image, &bytes)) {
    *error = "cannot read the image '" + o.image + "'";
    return false;
  }
  if (bytes.size() % 2) {
    *error = o.image + ": an image is made of 16-bit words, but the file has an odd number of bytes";
    return false;
  }
  image->resize(bytes.size() / 2);
  // Words are little-endian: the bytes 0x34 0x12 make the word 0x1234.
  for (std::size_t i = 0; i < image->size(); ++i)
    (*image)[i] = static_cast<std::uint16_t>(static_cast<std::uint8_t>(bytes[2 * i]) |
                                             (static_cast<std::uint8_t>(bytes[2 * i + 1]) << 8));
  return true;
}

// Does the reverse of LoadImage, writing the low byte of each word first.
std::string ImageBytes(const std::vector<std::uint16_t>& image) {
  std::string out;
  for (std::uint16_t w : image) {
    out.push_back(static_cast<char>(w & 0xFF));
    out.push_back(static_cast<char>(w >> 8));
  }
  return out;
}

// A patch file on its own: its folder is its song's.
bool CompileAlone(const Options& o, CompiledPatch* patch, std::string* error) {
  SongPaths paths;
  // A bare file name has an empty parent, so the current directory is used as its song folder.
  std::string folder = std::filesystem::path(o.input).parent_path().string();
  if (!paths.Open(folder.empty() ? "." : folder, o.library, error)) return false;
  return CompilePatchFile(o.input, paths, patch, error);
}

int Compile(const Options& o) {
  if (o.input.empty() || o.image.empty() || o.header.empty()) return Fail("compile needs IN.patch, --image and --header");
  CompiledPatch patch;
  std::string error;
  if (!CompileAlone(o, &patch, &error)) {
    // The compiler's message already reads file:line:col, so no tool prefix is added.
    std::fprintf(stderr, "%s\n", error.c_str());
    return 2;
  }
  // The header is written only after the image succeeds. A failed header write can still leave a
  // new image behind.
  if (!WriteFile(o.image, ImageBytes(patch.image)) || !WriteFile(o.header, HeaderText(patch.header) + "\n"))
    return Fail("cannot write " + o.image + " or " + o.header, 1);
  return 0;
}

int Decompile(const Options& o) {
  if (o.image.empty() || o.header.empty() || o.output.empty()) return Fail("decompile needs --image, --header and -o");
  std::vector<std::uint16_t> image;
  PatchHeader header;
  std::string error, text;
  if (!LoadImage(o, &image, &header, &error)) return Fail(error);
  if (!DecompileImage(image, header, &text, &error)) return Fail(o.image + ": " + error);
  if (!WriteFile(o.output, text)) return Fail("cannot write " + o.output, 1);
  return 0;
}

// A model of the patch given as text (with the names it uses) or as an image.
bool LoadModel(const Options& o, ImageModel* model, std::string* title, std::string* error) {
  // A positional input takes precedence over --image and --header.
  if (!o.input.empty()) {
    CompiledPatch patch;
    // A directory is loaded as a whole song folder, and a file is compiled with its parent as the
    // folder.
    if (std::filesystem::is_directory(o.input)) {
      LoadedSong song;
      if (!LoadSongFolder(o.input, SongLoadOptions{o.library}, &song, error)) return false;
      patch = std::move(song.patch);
    } else if (!CompileAlone(o, &patch, error)) {
      return false;
    }
    if (!AnalyzeImage(patch.image, patch.header, model, error)) return false;
    // The names as written replace the generated ones, so stats, dot and explain show the source's
    // names.
    UseSourceNames(*model, patch.names, patch.templates);
    *title = o.input;
    return true;
  }
  if (o.image.empty() || o.header.empty()) {
    *error = "give IN.patch, or --image and --header";
    return false;
  }
  std::vector<std::uint16_t> image;
  PatchHeader header;
  if (!LoadImage(o, &image, &header, error)) return false;
  *title = o.image;
  return AnalyzeImage(image, header, model, error);
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  std::string error;
  // Help is checked before parsing, since ParseOptions would reject -h as an unknown option.
  if (argc >= 2 && (std::string(argv[1]) == "-h" || std::string(argv[1]) == "--help")) {
    std::fputs(kUsage, stdout);
    return 0;
  }
  if (!ParseOptions(argc, argv, &o, &error)) {
    std::fprintf(stderr, "exemusic-patch: %s\n%s", error.c_str(), kUsage);
    return 2;
  }
  if (o.command == "compile") return Compile(o);
  if (o.command == "types") {
    std::fputs(TypeReference().c_str(), stdout);
    return 0;
  }
  if (o.command == "decompile") return Decompile(o);
  if (o.command == "stats" || o.command == "dot" || o.command == "explain") {
    ImageModel model;
    std::string title;
    if (!LoadModel(o, &model, &title, &error)) {
      std::fprintf(stderr, "%s\n", error.c_str());
      return 2;
    }
    std::string text;
    if (o.command == "explain") {
      if (!ExplainPatch(model, o.node, &text, &error)) return Fail(title + ": " + error);
    } else {
      // stats and dot cannot fail once the model is built.
      text = o.command == "stats" ? PatchStats(model) : PatchDot(model, title);
    }
    // Without -o the result goes to standard output.
    if (o.output.empty()) {
      std::fputs(text.c_str(), stdout);
      return 0;
    }
    return WriteFile(o.output, text) ? 0 : Fail("cannot write " + o.output, 1);
  }
  std::fprintf(stderr, "exemusic-patch: unknown command '%s'\n%s", o.command.c_str(), kUsage);
  return 2;
}
