// A parsed patch: every declaration in the order it was written, with its source place.
// The parser fills it; the compiler resolves names, lays out words and emits the image.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "lexer.h"
#include "units.h"

namespace exemusic {
class SongPaths;
}

namespace exemusic::patchlang {

// A value written where an input is expected.
struct Expr {
  enum Kind { kName, kMono, kStereo, kWord, kInline } kind = kName;
  std::string name;   // kName: as written, possibly dotted ("pad.out")
  std::string scope;  // kName: the scope it was written in, for the lookup
  float left = 0.0f, right = 0.0f;
  std::uint32_t word = 0;  // kWord: an explicit word index
  int node = -1;           // kInline: the anonymous node
  std::optional<Quantity> quantity;  // kMono written with a unit: converted for its input
  SourceLoc loc;
};

struct AttrValue {
  enum Kind { kNone, kNumber, kName, kString, kRange } kind = kNone;
  std::int64_t number = 0, high = 0;  // kRange: number..high
  std::string text;                   // kName or kString
  SourceLoc loc;
};

struct Attr {
  std::string name;
  AttrValue value;
  SourceLoc loc;
};

struct Arg {
  std::string role;  // empty: by position
  Expr expr;
  SourceLoc loc;
};

struct NodeDecl {
  enum Fixed { kFree, kRoot, kChannelOut, kChannelList };
  std::string name;  // full name ("lead.env"); for an anonymous node "<parent>.<input>"
  bool anonymous = false;
  std::string typeName;
  SourceLoc typeLoc;
  std::vector<Arg> args;
  std::vector<Attr> attrs;
  bool loadTime = true;
  std::string templateName;  // voice nodes: the template they were declared in
  Fixed fixed = kFree;
  int channel = -1;
  std::optional<std::uint32_t> at;  // explicit word index
  SourceLoc loc;
  // Filled by the compiler.
  int type = -1;
  bool bit7 = false;
  std::uint32_t params = 0;
  std::uint32_t word = 0;
};

struct RawWords {
  std::optional<std::uint32_t> at;
  std::vector<std::uint16_t> words;
  SourceLoc loc;
};

// One entry of the laid-out graph region, in the order written.
struct LayoutItem {
  bool raw = false;
  int index = 0;  // into nodes or raw
};

struct ConstantEntry {
  std::string name;  // empty: reached by its value only
  bool stereo = false;
  float left = 0.0f, right = 0.0f;
  SourceLoc loc;
};

struct PatternDecl {
  std::string name;
  std::uint16_t loop = 0;
  std::vector<std::uint16_t> steps;  // at most 32; the rest are empty steps
  SourceLoc loc;
};

struct DataDecl {
  Expr owner;
  std::string bytes;
  std::uint8_t pad = 0;
  SourceLoc loc;
};

struct SampleDecl {
  std::uint16_t slot = 0;
  std::uint32_t rate = 0, byteRate = 0;
  std::string gsm;  // the GSM bytes
  std::uint8_t pad = 0;
  SourceLoc loc;
};

struct ChannelDecl {
  bool declared = false;
  std::string name;                   // ChannelOut name; the list is "<name>.list"
  std::optional<Expr> signal, volume;
  std::vector<Expr> managers;
  std::string listType = "Sum";
  std::vector<Attr> listAttrs;
  std::vector<Attr> outAttrs;
  SourceLoc loc;
};

struct Program {
  std::vector<NodeDecl> nodes;
  std::vector<RawWords> raw;
  std::vector<LayoutItem> layout;  // free nodes and raw words in written order
  std::vector<ConstantEntry> constants;
  std::map<std::string, ConstantEntry> aliases;  // const NAME = value
  std::vector<PatternDecl> patterns;
  std::vector<DataDecl> data;
  std::vector<SampleDecl> samples;
  ChannelDecl channels[16];
  std::map<std::string, int> names;                         // node name -> node
  std::map<std::string, std::vector<int>> templates;        // template name -> its nodes, in order
  std::map<std::string, SourceLoc> templateLocs;
  int root = -1;
  std::vector<std::string> files;  // every file read, resolved, in the order first read
};

// Parses a patch file and everything it includes. Every file it names must lie in the
// song's folder (see SongPaths); on its own, a patch's folder is its song's folder.
Program ParseFile(const std::string& path);
Program ParseFile(const std::string& path, const SongPaths& paths);
// Parses patch text; `path` names it in messages, and the files it names are found next to it.
Program ParseText(const std::string& text, const std::string& path);

}  // namespace exemusic::patchlang
