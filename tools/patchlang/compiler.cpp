/*
 * Compiles a parsed patch program into a patch image, its three-number header and a map of node
 * names, reporting each error as a CompileError at a source location. Compiler::Run goes through
 * fixed passes: resolve each node's type and parameter bits, check the declared names, bind
 * arguments to input positions, turn unit values into raw values, give every node and raw block
 * its word, give literals constant slots, then emit everything through ImageWriter and run the
 * engine's validator. The order matters: inputs need the resolved type, unit conversion needs the
 * parameters, and constant slots follow node word order, so layout must come first. While
 * emitting, sources_ records which text wrote each word, so a validator finding about a word is
 * reported at that text.
 */
#include "compiler.h"

#include <algorithm>
#include <cstring>
#include <set>
#include <span>

#include "program.h"
#include "synth/validate.h"
#include "tools/songkit/image_writer.h"
#include "types.h"

namespace exemusic::patchlang {

namespace {

// Inputs are stored as 16-bit word indexes, so every node and constant must lie below this limit.
constexpr std::uint32_t kMaxWords = 65536;  // inputs name 16-bit word indexes

// Constants are compared by bit pattern, not by value, so 0.0 and -0.0 get separate slots.
std::uint32_t Bits(float f) {
  std::uint32_t b;
  std::memcpy(&b, &f, 4);
  return b;
}

std::string Hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

// An empty list prints as "none" so that error messages never end in empty parentheses.
std::string List(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
  return out.empty() ? "none" : out;
}

// Where a word of the image came from, for the validator's findings.
struct WordSource {
  SourceLoc loc;
  std::string node;  // the node the word belongs to, if any
};

// One constant slot as raw float bits. Lookups match left and right together, so two slots with
// equal left bits but different right bits stay separate.
struct Slot {
  bool stereo;
  std::uint32_t left, right;  // single bits
};

class Compiler {
 public:
  explicit Compiler(Program& p) : p_(p) {}

  // The passes run in this order because each one reads what the one before it settled:
  // LangFor(n.type) needs the final type, ToRaw needs n.params, and literal slots are handed out
  // in order of node words.
  CompiledPatch Run() {
    for (NodeDecl& n : p_.nodes) ResolveType(n);
    CheckNames();
    for (std::size_t i = 0; i < p_.nodes.size(); ++i) inputs_.push_back(ResolveInputs(p_.nodes[i]));
    for (std::size_t i = 0; i < p_.nodes.size(); ++i) ConvertUnits(p_.nodes[i], inputs_[i]);
    Layout();
    AssignConstants();
    return Emit();
  }

 private:
  Program& p_;
  // Indexed like p_.nodes: inputs_[i][k] is the expression bound to input k of node i.
  std::vector<std::vector<Expr*>> inputs_;  // per node, by input position
  // One past the highest word any node or raw block takes. Emit uses it as constantsStart, so the
  // constants begin right after the graph.
  std::uint32_t graphEnd_ = 0;
  std::vector<Slot> mono_, stereo_;
  // CheckNames enters each named constant with index 0 to claim the name. AssignConstants then
  // overwrites it with the real slot index.
  std::map<std::string, std::pair<bool, std::size_t>> namedSlots_;  // name -> (stereo, index)
  std::map<const Expr*, std::uint32_t> constantWord_;              // literal -> its word, once placed
  // One entry per image word: the source location and node that wrote it, used by Validate.
  std::vector<WordSource> sources_;
  PatchHeader h_;

  [[noreturn]] static void Fail(const SourceLoc& at, const std::string& m) { throw CompileError(at, m); }

  // ---- types and parameters ----
  void ResolveType(NodeDecl& n) {
    // The type name gives a default type number. A "type" attribute or the type's selector field
    // may choose another number, but it must still carry the same type name.
    int base = DefaultTypeNumber(n.typeName);
    if (base < 0) {
      if (n.typeName == "Constant") Fail(n.typeLoc, "constants are written as numbers where an input is expected");
      Fail(n.typeLoc, "unknown node type '" + n.typeName + "'");
    }
    const TypeLang& lang = *LangFor(base);
    n.type = base;
    n.params = DefaultParams(lang);
    // Bits given with "bits" are OR'd in after every named field, so a later field can never clear
    // them.
    std::uint32_t extra = 0;
    std::set<std::string> seen;
    for (const Attr& a : n.attrs) {
      // Each attribute name may appear once; the set catches a repeat before its value is read.
      if (!seen.insert(a.name).second) Fail(a.loc, "the field '" + a.name + "' is given twice");
      if (a.name == "bit7") {
        n.bit7 = FlagValue(a);
      } else if (a.name == "type") {
        std::uint32_t t = Number(a, 7);
        if (!TypeName(t) || n.typeName != TypeName(t))
          Fail(a.value.loc, "type " + std::to_string(t) + " is not a " + n.typeName);
        n.type = static_cast<int>(t);
      } else if (lang.selector && a.name == lang.selector) {
        n.type = static_cast<int>(EnumOrNumber(a, lang.selectorValues, 7));
        if (!TypeName(n.type) || n.typeName != TypeName(n.type))
          Fail(a.value.loc, std::to_string(n.type) + " is not a " + n.typeName + " type");
      } else if (a.name == "bits") {
        extra |= Number(a, 32);
      } else if (const FieldDef* f = FindField(lang, a.name)) {
        // A field replaces only its own masked bits in the defaults. For example, a field with
        // shift 4 and width 2 touches only bits 4 and 5.
        n.params = (n.params & ~f->Mask()) | (FieldValue(*f, a) << f->shift);
      } else {
        std::vector<std::string> names;
        for (const FieldDef& f : lang.fields) names.push_back(f.name);
        if (lang.selector) names.push_back(lang.selector);
        Fail(a.loc, n.typeName + " has no field '" + a.name + "' (fields: " + List(names) + ")");
      }
    }
    n.params |= extra;
    int words = ParamWords(n.type);
    // The parameters must fit the words the type has. With one parameter word the value 0x10000
    // fails; with no parameter words any set bit fails.
    std::uint32_t room = words >= 2 ? 0xFFFFFFFFu : words == 1 ? 0xFFFFu : 0u;
    if (n.params & ~room) {
      SourceLoc at = n.attrs.empty() ? n.typeLoc : n.attrs.front().loc;
      Fail(at, n.typeName + " has " + std::to_string(words) + " parameter words; the value " + Hex(n.params) +
                   " does not fit");
    }
  }

  // A flag written alone has no value of its own, so errors point at the attribute name.
  static const SourceLoc& ValueLoc(const Attr& a) { return a.value.kind == AttrValue::kNone ? a.loc : a.value.loc; }

  static bool FlagValue(const Attr& a) {
    if (a.value.kind == AttrValue::kNone) return true;
    // A flag is true when written alone, and otherwise takes only 0 or 1.
    if (a.value.kind == AttrValue::kNumber && (a.value.number == 0 || a.value.number == 1)) return a.value.number == 1;
    Fail(a.value.loc, a.name + " is a flag: write it alone, or as " + a.name + ": 0 or 1");
  }

  static std::uint32_t Number(const Attr& a, int width) {
    if (a.value.kind != AttrValue::kNumber) Fail(ValueLoc(a), a.name + " needs a whole number");
    // Width 7 gives a limit of 127. Width 32 or more is capped at 0xFFFFFFFF so the shift cannot
    // overflow.
    std::uint64_t limit = width >= 32 ? 0xFFFFFFFFull : (1ull << width) - 1;
    if (a.value.number < 0 || static_cast<std::uint64_t>(a.value.number) > limit)
      Fail(a.value.loc, a.name + " must be 0 to " + std::to_string(limit));
    return static_cast<std::uint32_t>(a.value.number);
  }

  // A name must be one of the listed values. Anything else must be a whole number within the
  // field's width.
  static std::uint32_t EnumOrNumber(const Attr& a, std::span<const EnumName> names, int width) {
    if (a.value.kind == AttrValue::kName) {
      if (auto v = EnumValueOf(names, a.value.text)) return *v;
      std::vector<std::string> all;
      for (const EnumName& e : names) all.push_back(e.name);
      Fail(a.value.loc, "'" + a.value.text + "' is not a value of " + a.name + " (" + List(all) + ", or a number)");
    }
    return Number(a, width);
  }

  std::uint32_t FieldValue(const FieldDef& f, const Attr& a) {
    switch (f.kind) {
      case FieldKind::kFlag: return FlagValue(a) ? 1 : 0;
      case FieldKind::kNumber: return Number(a, f.width);
      case FieldKind::kEnum: return EnumOrNumber(a, f.names, f.width);
      case FieldKind::kRange: {
        // A range packs LOW into the low half of the field and HIGH into the high half. With width
        // 8, half is 4 and the limit is 15, so 3..12 becomes 3 | 12<<4 = 195.
        int half = f.width / 2;
        std::int64_t limit = (std::int64_t{1} << half) - 1;
        if (a.value.kind != AttrValue::kRange || a.value.number < 0 || a.value.high < 0 || a.value.number > limit ||
            a.value.high > limit)
          Fail(ValueLoc(a), a.name + " is a range LOW..HIGH of numbers 0 to " + std::to_string(limit));
        return static_cast<std::uint32_t>(a.value.number) | (static_cast<std::uint32_t>(a.value.high) << half);
      }
      case FieldKind::kPolyphony: {
        // Code k stands for 64>>k voices, so 16 voices is stored as code 2. Any other count fails.
        if (a.value.kind == AttrValue::kNumber)
          for (std::uint32_t code = 0; code < 4; ++code)
            if (a.value.number == (64 >> code)) return code;
        Fail(ValueLoc(a), "polyphony is 64, 32, 16 or 8 voices");
      }
      case FieldKind::kPattern: {
        // A pattern name becomes the pattern's index in declaration order, and that index must fit
        // within the field's width.
        if (a.value.kind == AttrValue::kName) {
          for (std::size_t k = 0; k < p_.patterns.size(); ++k)
            if (p_.patterns[k].name == a.value.text) {
              if (k >> f.width) Fail(a.value.loc, "only the first 32 patterns can be selected");
              return static_cast<std::uint32_t>(k);
            }
          Fail(a.value.loc, "no pattern is named '" + a.value.text + "'");
        }
        return Number(a, f.width);
      }
    }
    return 0;
  }

  // ---- names ----
  void CheckNames() {
    // An alias may not share a name with a node or a template. A named constant may not share a
    // name with those, with an alias, or with another named constant.
    auto taken = [&](const std::string& name) { return p_.names.count(name) || p_.templates.count(name); };
    for (const auto& [name, c] : p_.aliases)
      if (taken(name)) Fail(c.loc, "'" + name + "' names a constant and a node or template");
    for (const ConstantEntry& c : p_.constants) {
      if (c.name.empty()) continue;
      if (taken(c.name) || p_.aliases.count(c.name) || namedSlots_.count(c.name))
        Fail(c.loc, "'" + c.name + "' is declared twice");
      namedSlots_[c.name] = {c.stereo, 0};
    }
    // A template must hold at least one node, because a reference to a template resolves to its
    // last node.
    for (const auto& [name, nodes] : p_.templates)
      if (nodes.empty()) Fail(p_.templateLocs[name], "the template '" + name + "' holds no nodes");
  }

  // What a name written in `scope` stands for: a node, or (for a constant name) nullptr and
  // *constant set.
  int LookupNode(const Expr& e, const ConstantEntry** alias, std::string* slotName) const {
    // The name is looked up from the innermost scope outward. With scope "a.b" and name x it tries
    // a.b.x, then a.x, then x. Aliases and named constants are matched only by the bare name,
    // after every scope has failed.
    std::string scope = e.scope;
    for (;;) {
      std::string full = scope.empty() ? e.name : scope + "." + e.name;
      if (auto it = p_.names.find(full); it != p_.names.end()) return it->second;
      if (auto it = p_.templates.find(full); it != p_.templates.end()) return it->second.back();
      if (scope.empty()) break;
      std::size_t dot = scope.rfind('.');
      scope = dot == std::string::npos ? "" : scope.substr(0, dot);
    }
    if (auto it = p_.aliases.find(e.name); it != p_.aliases.end()) {
      *alias = &it->second;
      return -1;
    }
    if (namedSlots_.count(e.name)) {
      *slotName = e.name;
      return -1;
    }
    Fail(e.loc, "nothing is named '" + e.name + "'");
  }

  // Positional arguments fill the positions in order, counting only positional arguments. A role
  // argument goes to its role's index without moving that count. With roles in, gain: the call (x,
  // gain: y, z) puts x at 0 and y at 1, then z also lands at 1 and fails as given twice.
  std::vector<Expr*> ResolveInputs(NodeDecl& n) {
    const TypeLang& lang = *LangFor(n.type);
    std::vector<Expr*> in;
    std::vector<bool> named;
    std::size_t position = 0;
    for (Arg& a : n.args) {
      std::size_t k = position;
      if (!a.role.empty()) {
        int r = RoleIndex(lang, a.role);
        if (r < 0) {
          std::vector<std::string> roles(lang.roles.begin(), lang.roles.end());
          Fail(a.loc, "'" + a.role + "' is not an input of " + n.typeName + " (inputs: " + List(roles) + ")");
        }
        k = static_cast<std::size_t>(r);
      } else {
        ++position;
      }
      // The list grows to reach a role given out of order. The nullptr gaps this leaves are
      // reported as missing inputs below.
      if (in.size() <= k) in.resize(k + 1, nullptr);
      if (in[k]) Fail(a.loc, "input " + std::to_string(k) + " (" + RoleName(n.type, static_cast<int>(k)) + ") of '" +
                                 n.name + "' is given twice");
      in[k] = &a.expr;
    }
    for (std::size_t k = 0; k < in.size(); ++k)
      if (!in[k])
        Fail(n.loc, "input " + std::to_string(k) + " (" + RoleName(n.type, static_cast<int>(k)) + ") of '" + n.name +
                        "' is missing");
    // The node's header word records its input count, which cannot exceed 127.
    if (in.size() > 127) Fail(n.loc, "'" + n.name + "' has more inputs than a header word can count (127)");
    return in;
  }

  // A value written with a unit becomes the raw value of the input it lands on.
  void ConvertUnits(const NodeDecl& n, const std::vector<Expr*>& in) {
    for (std::size_t k = 0; k < in.size(); ++k) {
      Expr& e = *in[k];
      if (!e.quantity) continue;
      std::string why;
      // How a unit value is read depends on the input's role, which can depend on the node's
      // parameter fields. Both channels receive the one raw value.
      std::optional<float> raw = ToRaw(InputRole(n.type, static_cast<int>(k), n.params), *e.quantity, &why);
      if (!raw) Fail(e.loc, "input '" + RoleName(n.type, static_cast<int>(k)) + "' of '" + n.name + "' (" + n.typeName + ") " + why);
      e.left = e.right = *raw;
    }
  }

  // ---- layout ----
  void Layout() {
    // owner holds, for each word, the node index (0 or more), -2 - i for raw block i, or -1 when
    // the word is free. Any second claim on a word is an overlap error.
    std::vector<int> owner;  // node or -2 - raw index, per word; -1 free
    auto place = [&](std::uint32_t at, std::uint32_t size, int who, const SourceLoc& loc, const std::string& what) {
      // The sum is taken in 64 bits so that a large @ position cannot wrap around past the check.
      if (std::uint64_t{at} + size > kMaxWords) Fail(loc, what + " would end beyond word 65535");
      if (owner.size() < at + size) owner.resize(at + size, -1);
      for (std::uint32_t w = at; w < at + size; ++w)
        if (owner[w] != -1) {
          std::string other = owner[w] >= 0 ? "'" + p_.nodes[owner[w]].name + "'" : "raw words";
          Fail(loc, what + " at word " + std::to_string(at) + " overlaps " + other + " at word " + std::to_string(w));
        }
      for (std::uint32_t w = at; w < at + size; ++w) owner[w] = who;
      graphEnd_ = std::max(graphEnd_, at + size);
    };
    // A node takes its header word, one word per input, and its parameter words.
    auto placeNode = [&](int i, std::uint32_t at) {
      NodeDecl& n = p_.nodes[i];
      n.word = at;
      place(at, static_cast<std::uint32_t>(1 + inputs_[i].size() + ParamWords(n.type)), i, n.loc, "'" + n.name + "'");
    };
    std::uint32_t listWord = kChannelListStart;
    for (std::size_t i = 0; i < p_.nodes.size(); ++i) {
      const NodeDecl& n = p_.nodes[i];
      // The root node always sits at word 0, and the output node of channel c at word 3 * (c + 1),
      // so channel 15's output is at 48.
      if (n.fixed == NodeDecl::kRoot) placeNode(static_cast<int>(i), 0);
      if (n.fixed == NodeDecl::kChannelOut) placeNode(static_cast<int>(i), 3 * (n.channel + 1));
    }
    // The channel lists are packed back to back from kChannelListStart, in channel order 0 to 15.
    for (int c = 0; c < 16; ++c)
      for (std::size_t i = 0; i < p_.nodes.size(); ++i)
        if (p_.nodes[i].fixed == NodeDecl::kChannelList && p_.nodes[i].channel == c) {
          placeNode(static_cast<int>(i), listWord);
          listWord += static_cast<std::uint32_t>(1 + inputs_[i].size() + ParamWords(p_.nodes[i].type));
        }
    // Free nodes and raw blocks follow the lists in the order they were written. An explicit @
    // position moves the cursor, and placement then continues right after that item.
    std::uint32_t cursor = listWord;
    rawWord_.assign(p_.raw.size(), 0);
    for (const LayoutItem& item : p_.layout) {
      if (item.raw) {
        const RawWords& r = p_.raw[item.index];
        if (r.at) cursor = *r.at;
        rawWord_[item.index] = cursor;
        place(cursor, static_cast<std::uint32_t>(r.words.size()), -2 - item.index, r.loc, "raw words");
        cursor += static_cast<std::uint32_t>(r.words.size());
      } else {
        const NodeDecl& n = p_.nodes[item.index];
        if (n.at) cursor = *n.at;
        placeNode(item.index, cursor);
        cursor = n.word + static_cast<std::uint32_t>(1 + inputs_[item.index].size() + ParamWords(n.type));
      }
    }
  }

  // ---- constants ----
  // The constant table first, then every literal in the order of the words that name it:
  // a literal takes the first constant with the same bits, or a new one at the end.
  void AssignConstants() {
    // Every table entry gets its own slot, including duplicates, so a named constant keeps its
    // index.
    for (const ConstantEntry& c : p_.constants) {
      auto& region = c.stereo ? stereo_ : mono_;
      region.push_back({c.stereo, Bits(c.left), Bits(c.right)});
      if (!c.name.empty()) namedSlots_[c.name] = {c.stereo, region.size() - 1};
    }
    std::vector<int> order;
    for (std::size_t i = 0; i < p_.nodes.size(); ++i) order.push_back(static_cast<int>(i));
    // Literals get slots in order of the word of the node that uses them, not in source order.
    // Node words are all distinct, because overlaps have already failed.
    std::sort(order.begin(), order.end(), [&](int a, int b) { return p_.nodes[a].word < p_.nodes[b].word; });
    for (int i : order)
      for (const Expr* e : inputs_[i]) LiteralSlot(*e);
    // The literals that own data blocks are given slots after all node inputs.
    for (const DataDecl& d : p_.data) LiteralSlot(d.owner);
  }

  // A name that refers to a node or a named constant takes no slot. An alias takes one just as its
  // literal would.
  void LiteralSlot(const Expr& e) {
    Slot want;
    if (e.kind == Expr::kMono || e.kind == Expr::kStereo) {
      want = {e.kind == Expr::kStereo, Bits(e.left), Bits(e.right)};
    } else if (e.kind == Expr::kName) {
      const ConstantEntry* alias = nullptr;
      std::string slotName;
      if (LookupNode(e, &alias, &slotName) >= 0 || !alias) return;
      want = {alias->stereo, Bits(alias->left), Bits(alias->right)};
    } else {
      return;
    }
    auto& region = want.stereo ? stereo_ : mono_;
    std::size_t k = 0;
    while (k < region.size() && !(region[k].left == want.left && region[k].right == want.right)) ++k;
    if (k == region.size()) region.push_back(want);
    constantSlot_[&e] = {want.stereo, k};
  }
  std::map<const Expr*, std::pair<bool, std::size_t>> constantSlot_;

  // Each mono slot takes 2 words and each stereo slot 4. With constantsStart 100, mono slot 3 is
  // at word 106.
  std::uint32_t SlotWord(bool stereo, std::size_t k) const {
    return stereo ? h_.stereoConstantsStart + 4 * static_cast<std::uint32_t>(k)
                  : h_.constantsStart + 2 * static_cast<std::uint32_t>(k);
  }

  // Constant slots must already be assigned, because at() throws for a literal that
  // AssignConstants has not seen.
  std::uint32_t WordOf(const Expr& e) {
    switch (e.kind) {
      case Expr::kWord: return e.word;
      case Expr::kInline: return p_.nodes[e.node].word;
      case Expr::kMono:
      case Expr::kStereo: {
        auto [stereo, k] = constantSlot_.at(&e);
        return SlotWord(stereo, k);
      }
      case Expr::kName: {
        const ConstantEntry* alias = nullptr;
        std::string slotName;
        int node = LookupNode(e, &alias, &slotName);
        if (node >= 0) return p_.nodes[node].word;
        if (alias) {
          auto [stereo, k] = constantSlot_.at(&e);
          return SlotWord(stereo, k);
        }
        auto [stereo, k] = namedSlots_.at(slotName);
        return SlotWord(stereo, k);
      }
    }
    return 0;
  }

  // ---- emission: through the image writer, each word written marked with its source ----
  void Cover(const std::vector<std::uint16_t>& img, const SourceLoc& loc, const std::string& node = "") {
    sources_.resize(img.size(), {loc, node});
  }
  static std::span<const std::uint8_t> AsBytes(const std::string& s) {
    return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
  }

  CompiledPatch Emit() {
    // The mono constants start right after the graph, and the stereo ones after the mono ones. For
    // example, graphEnd 200 with 3 mono and 2 stereo slots gives the header 200,206,214.
    h_.constantsStart = graphEnd_;
    h_.stereoConstantsStart = h_.constantsStart + 2 * static_cast<std::uint32_t>(mono_.size());
    h_.constantsEnd = h_.stereoConstantsStart + 4 * static_cast<std::uint32_t>(stereo_.size());
    SourceLoc start = p_.nodes[p_.root].loc;
    start.line = start.col = 1;
    if (h_.constantsEnd > kMaxWords)
      Fail(start, "the graph and its constants take " + std::to_string(h_.constantsEnd) +
                      " words; inputs can only name the first 65536");

    CompiledPatch out;
    std::vector<std::uint16_t>& img = out.image;
    // The graph area starts out zero-filled, so any gap between placed items stays zero.
    img.assign(graphEnd_, 0);
    sources_.assign(graphEnd_, {start, ""});
    ImageWriter write(img);
    for (std::size_t i = 0; i < p_.nodes.size(); ++i) {
      const NodeDecl& n = p_.nodes[i];
      const auto& in = inputs_[i];
      std::uint32_t w = n.word;
      std::vector<std::uint16_t> inputWords, paramWords;
      for (const Expr* e : in) inputWords.push_back(static_cast<std::uint16_t>(WordOf(*e)));
      // Parameter words are written low 16 bits first.
      for (int k = 0; k < ParamWords(n.type); ++k) paramWords.push_back(static_cast<std::uint16_t>(n.params >> (16 * k)));
      write.Node(w, n.type, inputWords, paramWords, n.loadTime, n.bit7);
      sources_[w] = {n.loc, n.name};
      for (std::size_t k = 0; k < in.size(); ++k) sources_[w + 1 + k] = {in[k]->loc, n.name};
      for (std::size_t k = 0; k < paramWords.size(); ++k)
        sources_[w + 1 + in.size() + k] = {n.attrs.empty() ? n.loc : n.attrs.front().loc, n.name};
      // Only nodes with a written name go into the name map. Load-time nodes are left out of the
      // template map.
      if (!n.anonymous) out.names[w] = n.name;
      if (!n.loadTime && !n.templateName.empty()) out.templates[w] = n.templateName;
    }
    // Raw words go into the words Layout gave them, which no node overlaps.
    EmitRaw(img);
    // The constant slots are written after the graph and the raw words, to match the header
    // computed above.
    for (const Slot& s : mono_) write.Word32(s.left);
    for (const Slot& s : stereo_) {
      write.Word32(s.left);
      write.Word32(s.right);
    }
    Cover(img, start);
    // A count word comes first. Each pattern then gets its loop word and kPatternWords - 1 step
    // words, with zeros after its last step.
    write.Word(static_cast<std::uint16_t>(p_.patterns.size()));
    Cover(img, p_.patterns.empty() ? start : p_.patterns[0].loc);
    for (const PatternDecl& pat : p_.patterns) {
      write.Word(pat.loop);
      for (int k = 0; k < kPatternWords - 1; ++k) write.Word(k < static_cast<int>(pat.steps.size()) ? pat.steps[k] : 0);
      Cover(img, pat.loc);
    }
    // The data blocks are preceded by their count, and each names its owner by the owner's word.
    write.Word(static_cast<std::uint16_t>(p_.data.size()));
    Cover(img, p_.data.empty() ? start : p_.data[0].loc);
    for (const DataDecl& d : p_.data) {
      write.DataBlock(static_cast<std::uint16_t>(WordOf(d.owner)), AsBytes(d.bytes), d.pad);
      Cover(img, d.loc);
    }
    for (const SampleDecl& s : p_.samples) {
      write.SampleRecord(s.slot, s.rate, s.byteRate, AsBytes(s.gsm), s.pad);
      Cover(img, s.loc);
    }
    // The samples have no count: an end marker follows the last record.
    write.EndOfSamples();
    Cover(img, p_.samples.empty() ? start : p_.samples.back().loc);
    out.header = h_;
    // The image is checked last. If it fails, Fail throws, so no CompiledPatch is returned.
    Validate(out);
    return out;
  }

  // rawWord_ holds the first word Layout gave each raw block.
  void EmitRaw(std::vector<std::uint16_t>& img) {
    for (std::size_t i = 0; i < p_.raw.size(); ++i) {
      const RawWords& r = p_.raw[i];
      for (std::size_t k = 0; k < r.words.size(); ++k) {
        img[rawWord_[i] + k] = r.words[k];
        sources_[rawWord_[i] + k] = {r.loc, ""};
      }
    }
  }
  std::vector<std::uint32_t> rawWord_;

  void Validate(const CompiledPatch& out) {
    ValidationError error;
    if (ValidateImage(out.image.data(), out.image.size(), out.header, &error)) return;
    SourceLoc at = sources_.empty() ? SourceLoc{} : sources_[0].loc;
    at.line = at.col = 1;
    std::string message = error.message;
    if (error.where.rfind("word ", 0) == 0) {
      std::size_t w = std::stoul(error.where.substr(5));
      if (w < sources_.size()) {
        at = sources_[w].loc;
        if (!sources_[w].node.empty()) message = "'" + sources_[w].node + "': " + message;
      }
      message += " (word " + std::to_string(w) + ")";
    }
    Fail(at, message);
  }
};

}  // namespace

// Joined with commas and no spaces, for example "200,206,214".
std::string HeaderText(const PatchHeader& h) {
  return std::to_string(h.constantsStart) + "," + std::to_string(h.stereoConstantsStart) + "," +
         std::to_string(h.constantsEnd);
}

namespace {
// *out is assigned only after Run returns, so a CompileError leaves it as it was. The list of
// files read is moved in only on success.
template <class Parse>
bool Compile(Parse parse, CompiledPatch* out, std::string* error) {
  try {
    Program p = parse();
    *out = Compiler(p).Run();
    out->files = std::move(p.files);
    return true;
  } catch (const CompileError& e) {
    *error = e.Text();
    return false;
  }
}
}  // namespace

bool CompilePatchFile(const std::string& path, CompiledPatch* out, std::string* error) {
  return Compile([&] { return ParseFile(path); }, out, error);
}

bool CompilePatchFile(const std::string& path, const SongPaths& paths, CompiledPatch* out, std::string* error) {
  return Compile([&] { return ParseFile(path, paths); }, out, error);
}

bool CompilePatchText(const std::string& text, const std::string& path, CompiledPatch* out, std::string* error) {
  return Compile([&] { return ParseText(text, path); }, out, error);
}

}  // namespace exemusic::patchlang
