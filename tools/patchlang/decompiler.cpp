#include "decompiler.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <sstream>

#include "image_model.h"
#include "lexer.h"
#include "nodes/arithmetic.h"
#include "types.h"

namespace exemusic::patchlang {

// Prints the fewest significant digits, up to 9, that read back to the same bits. For 0.1f one
// digit gives "0.1", which reads back exactly, so the loop stops there. A NaN is printed as its
// bits so its payload survives.
std::string FormatFloat(float value) {
  std::uint32_t bits;
  std::memcpy(&bits, &value, 4);
  char buf[48];
  if (std::isnan(value)) {
    std::snprintf(buf, sizeof buf, "f32(0x%08X)", bits);
    return buf;
  }
  if (std::isinf(value)) return value < 0 ? "-inf" : "inf";
  // The sign of zero is kept, because constants are matched by their bits.
  if (value == 0.0f) return std::signbit(value) ? "-0.0" : "0";
  for (int digits = 1; digits <= 9; ++digits) {
    std::snprintf(buf, sizeof buf, "%.*g", digits, static_cast<double>(value));
    float back = std::strtof(buf, nullptr);
    std::uint32_t backBits;
    std::memcpy(&backBits, &back, 4);
    if (backBits == bits) break;
  }
  return buf;
}

namespace {

// Standard Base64: each 3 bytes become 4 characters. One leftover byte gives 2 characters and
// "==", and two leftover bytes give 3 characters and "=".
std::string Base64(const std::string& bytes) {
  static const char* kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  std::size_t i = 0;
  for (; i + 2 < bytes.size(); i += 3) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8) | std::uint8_t(bytes[i + 2]);
    for (int k = 3; k >= 0; --k) out += kAlphabet[(v >> (6 * k)) & 63];
  }
  if (i + 1 == bytes.size()) {
    std::uint32_t v = std::uint8_t(bytes[i]) << 16;
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += "==";
  } else if (i + 2 == bytes.size()) {
    std::uint32_t v = (std::uint8_t(bytes[i]) << 16) | (std::uint8_t(bytes[i + 1]) << 8);
    out += kAlphabet[(v >> 18) & 63];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += '=';
  }
  return out;
}

std::string HexWord(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%X", v);
  return buf;
}

class Writer {
 public:
  explicit Writer(const ImageModel& m) : m_(m) {}

  std::string Run() {
    ChooseConstants();
    o_ << "# Decompiled by exemusic-patch from a patch image of " << m_.image.size() << " words (header "
       << m_.header.constantsStart << "," << m_.header.stereoConstantsStart << "," << m_.header.constantsEnd
       << ").\n\n";
    WriteConstantTable();
    WritePatterns();
    o_ << "root = " << NodeText(*m_.NodeAt(0), -1) << "\n\n";
    WriteChannels();
    WriteGraph();
    WriteData();
    WriteSamples();
    return o_.str();
  }

 private:
  const ImageModel& m_;
  std::ostringstream o_;
  bool explicitTable_ = false;

  // ---- constants ----
  struct Slot {
    bool stereo;
    std::uint32_t left, right;
    bool operator==(const Slot& o) const { return stereo == o.stereo && left == o.left && right == o.right; }
  };
  // A word at or past stereoConstantsStart is a stereo slot. Both channel bit patterns are read.
  Slot SlotAt(std::uint32_t w) const {
    return {w >= m_.header.stereoConstantsStart, m_.ConstantBits(w, 0), m_.ConstantBits(w, 1)};
  }
  std::vector<Slot> Region(bool stereo) const {
    std::vector<Slot> out;
    std::uint32_t from = stereo ? m_.header.stereoConstantsStart : m_.header.constantsStart;
    std::uint32_t to = stereo ? m_.header.constantsEnd : m_.header.stereoConstantsStart;
    for (std::uint32_t w = from; w < to; w += stereo ? 4 : 2) out.push_back(SlotAt(w));
    return out;
  }
  // Turns a word into a slot index: a mono slot is 2 words wide and a stereo slot 4.
  std::size_t SlotIndex(std::uint32_t w) const {
    return w >= m_.header.stereoConstantsStart ? (w - m_.header.stereoConstantsStart) / 4
                                                : (w - m_.header.constantsStart) / 2;
  }
  // The first slot of its region holding the same bits: the slot a literal names.
  bool IsFirstOfItsValue(std::uint32_t w) const {
    Slot s = SlotAt(w);
    auto region = Region(s.stereo);
    for (std::size_t k = 0; k < region.size(); ++k)
      if (region[k] == s) return k == SlotIndex(w);
    return false;
  }

  // The compiler gives literals constants in the order of the words that name them; when
  // that order rebuilds the image's constants, literals alone say it all. Otherwise the
  // table is written out and later copies of a value are named.
  void ChooseConstants() {
    // meet replays the compiler's first-fit assignment, starting from an empty table, over every
    // input word in node order. It reports whether each constant word is where a literal of that
    // value would have been placed.
    std::vector<Slot> mono, stereo;
    auto meet = [&](std::uint32_t w) {
      if (!m_.IsConstantWord(w)) return true;
      Slot s = SlotAt(w);
      auto& region = s.stereo ? stereo : mono;
      std::size_t k = 0;
      while (k < region.size() && !(region[k] == s)) ++k;
      if (k == region.size()) region.push_back(s);
      return k == SlotIndex(w);
    };
    bool ok = true;
    for (const auto& [w, n] : m_.nodes)
      if (!n.overlapping)
        for (std::uint16_t in : n.inputs) ok = meet(in) && ok;
    for (const DataBlockModel& d : m_.blocks) ok = meet(d.owner) && ok;
    // The table is written out if any reference misses its slot, or if the simulated regions
    // differ from the image's. For example, mono constants [2.0, 1.0] where 1.0 is met first would
    // simulate [1.0, 2.0].
    explicitTable_ = !ok || mono != Region(false) || stereo != Region(true);
  }

  // For example, mono slot 3 is named "k3" and stereo slot 1 "ks1".
  std::string ConstantName(std::uint32_t w) const {
    return (w >= m_.header.stereoConstantsStart ? "ks" : "k") + std::to_string(SlotIndex(w));
  }

  std::string Literal(std::uint32_t w) const {
    if (w >= m_.header.stereoConstantsStart)
      return "(" + FormatFloat(m_.ConstantValue(w, 0)) + ", " + FormatFloat(m_.ConstantValue(w, 1)) + ")";
    return FormatFloat(m_.ConstantValue(w, 0));
  }

  void WriteConstantTable() {
    if (!explicitTable_) return;
    o_ << "constants {\n";
    const PatchHeader& h = m_.header;
    // Every slot is listed in order so that indexes are kept. Later copies of a value get a name,
    // because a literal would resolve to the first copy.
    for (std::uint32_t w = h.constantsStart; w < h.constantsEnd; w += w >= h.stereoConstantsStart ? 4 : 2) {
      o_ << "  ";
      if (!IsFirstOfItsValue(w)) o_ << ConstantName(w) << " = ";
      o_ << Literal(w) << "\n";
    }
    o_ << "}\n\n";
  }

  // ---- references ----
  // How input word w is written by a node of template `context` (-1: load-time).
  std::string Ref(std::uint32_t w, int context) const {
    // A constant that is the first of its value can be written as a literal, since the compiler
    // reuses the first match. A later copy must be named. A word that holds no node is written as
    // @WORD.
    if (m_.IsConstantWord(w)) return IsFirstOfItsValue(w) ? Literal(w) : ConstantName(w);
    const ModelNode* n = m_.NodeAt(w);
    if (!n) return "@" + std::to_string(w);
    // Inside its own template a node is referred to by its local name, and from anywhere else by
    // its full name.
    if (n->templateId >= 0 && n->templateId == context) return n->local;
    return n->name;
  }

  std::string NodeText(const ModelNode& n, int context) const {
    const TypeLang& lang = *LangFor(n.type);
    std::string out = TypeName(n.type);
    out += "(";
    // Inputs are labelled with role names only when every input has a role. Otherwise all of them
    // are written by position.
    bool byRole = n.inputs.size() <= lang.roles.size() && !n.inputs.empty();
    for (std::size_t k = 0; k < n.inputs.size(); ++k) {
      if (k) out += ", ";
      if (byRole) out += std::string(lang.roles[k]) + ": ";
      out += Ref(n.inputs[k], context);
    }
    out += ")";
    std::string fields = Fields(n, lang);
    if (!fields.empty()) out += " { " + fields + " }";
    return out;
  }

  static std::string Fields(const ModelNode& n, const TypeLang& lang) {
    std::vector<std::string> items;
    // A selector type is written as its value's name. Without a selector, the type number is
    // written only when it differs from the name's default.
    if (lang.selector) {
      items.push_back(std::string(lang.selector) + ": " +
                      EnumNameOf(lang.selectorValues, static_cast<std::uint32_t>(n.type)));
    } else if (n.type != DefaultTypeNumber(TypeName(n.type))) {
      items.push_back("type: " + std::to_string(n.type));
    }
    DecodedParams d = DecodeParams(lang, n.params);
    for (auto [f, v] : d.fields) {
      std::string item = f->name;
      switch (f->kind) {
        case FieldKind::kFlag: break;
        case FieldKind::kEnum:
          if (const char* e = EnumNameOf(f->names, v)) item += std::string(": ") + e;
          else item += ": " + std::to_string(v);
          break;
        case FieldKind::kRange: {
          // This reverses the compiler's packing: 195 with width 8 gives 3..12.
          std::uint32_t half = (1u << (f->width / 2)) - 1;
          item += ": " + std::to_string(v & half) + ".." + std::to_string(v >> (f->width / 2));
          break;
        }
        // Polyphony code 2 is written as 64 >> 2 = 16 voices.
        case FieldKind::kPolyphony: item += ": " + std::to_string(64 >> v); break;
        default: item += ": " + std::to_string(v);
      }
      items.push_back(item);
    }
    // Bits that no field covers are written as bits: so they are not lost.
    if (d.looseBits) items.push_back("bits: " + HexWord(d.looseBits));
    if (n.bit7) items.push_back("bit7");
    std::string out;
    for (const std::string& s : items) out += (out.empty() ? "" : ", ") + s;
    return out;
  }

  // ---- sections ----
  void WritePatterns() {
    for (const auto& p : m_.patterns) {
      o_ << "pattern loop " << p[0] << " {\n";
      std::vector<std::uint16_t> steps(p.begin() + 1, p.end());
      while (!steps.empty() && steps.back() == 0) steps.pop_back();
      for (std::size_t i = 0; i < steps.size();) {
        // Runs of a repeated step or step pair become one repeat.
        std::size_t best = 1, times = 1;
        // Repeats of one step and of a pair of steps are both tried, and whichever covers more
        // steps wins. For A B A B A the pair repeats twice, covering 4 steps, so the output is
        // repeat 2 { A B } followed by A.
        for (std::size_t len = 1; len <= 2; ++len) {
          std::size_t reps = 1;
          while (i + (reps + 1) * len <= steps.size() &&
                 std::equal(steps.begin() + i, steps.begin() + i + len, steps.begin() + i + reps * len))
            ++reps;
          if (reps > 1 && reps * len > best * times) best = len, times = reps;
        }
        if (times > 1) {
          o_ << "  repeat " << times << " {";
          for (std::size_t k = 0; k < best; ++k) o_ << " " << Step(steps[i + k]);
          o_ << " }\n";
        } else {
          o_ << "  " << Step(steps[i]) << "\n";
        }
        i += best * times;
      }
      o_ << "}\n\n";
    }
  }

  static std::string Step(std::uint16_t w) {
    if (w == 0) return "empty";
    // The low 6 bits hold the offset plus 32, bits 6 and 7 the length, and the high byte the
    // velocity. For example, 100<<8 | 1<<6 | 35 is played at +3, with length 1 and velocity 100.
    int offset = (w & 63) - 32;
    std::string length = EnumNameOf(kStepLengths, (w >> 6) & 3);
    int velocity = w >> 8;
    std::string off = (offset > 0 ? "+" : "") + std::to_string(offset);
    if (velocity) return "play " + off + " " + length + " " + std::to_string(velocity);
    return "rest " + length + (offset ? " " + off : "");
  }

  void WriteChannels() {
    // A channel is written only where it differs from the defaults: the output's signal is the
    // channel list, its volume is the literal 1, and the list is a plain Sum with no voices.
    for (int c = 0; c < kChannels; ++c) {
      const ModelNode& out = *m_.NodeAt(3 * (c + 1));
      const ModelNode& list = *m_.NodeAt(m_.ChannelList(c));
      std::vector<std::string> items;
      if (out.inputs[0] != list.word) items.push_back("signal: " + Ref(out.inputs[0], -1));
      std::string volume = Ref(out.inputs[1], -1);
      if (volume != "1") items.push_back("volume: " + volume);
      if (out.bit7) items.push_back("output: { bit7 }");
      if (list.type != kSumType || list.bit7) {
        std::string fields = Fields(list, *LangFor(list.type));
        items.push_back(std::string("list: ") + TypeName(list.type) + (fields.empty() ? "" : " { " + fields + " }"));
      }
      if (!list.inputs.empty()) {
        std::string voices = "voices: ";
        for (std::size_t k = 0; k < list.inputs.size(); ++k) voices += (k ? ", " : "") + Ref(list.inputs[k], -1);
        items.push_back(voices);
      }
      if (items.empty()) continue;
      o_ << "channel " << c << " {\n";
      for (const std::string& s : items) o_ << "  " << s << "\n";
      o_ << "}\n\n";
    }
  }

  // Free nodes and raw words in word order: a node that does not follow the previous one
  // is placed with @WORD, and voice nodes go into their template's block.
  void WriteGraph() {
    const PatchHeader& h = m_.header;
    // Marks the words taken by nodes that do not overlap another node. Only the graph area below
    // constantsStart is covered.
    std::vector<std::uint8_t> covered(h.constantsStart, 0);
    for (const auto& [w, n] : m_.nodes)
      if (!n.overlapping)
        for (std::uint32_t k = w; k < w + n.Size(); ++k) covered[k] = 1;
    std::uint32_t lastEnd = 0;
    // lastEnd is one past the last word that is taken or nonzero, which is where the compiler's
    // graph would end without trailing raw words.
    for (std::uint32_t w = 0; w < h.constantsStart; ++w)
      if (covered[w] || m_.image[w] != 0) lastEnd = w + 1;
    // The cursor starts where the compiler's cursor starts, after the channel lists, so a node
    // placed right there needs no @.
    std::uint32_t cursor = m_.listEnd;
    int block = -1;
    auto enter = [&](int t) {
      if (t == block) return;
      if (block >= 0) o_ << "}\n\n";
      if (t >= 0) o_ << "template " << m_.templates[t].name << " {\n";
      block = t;
    };
    auto place = [&](std::uint32_t w) { return w == cursor ? std::string() : "@" + std::to_string(w) + " "; };
    const std::string indent = "  ";
    for (std::uint32_t w = 0; w < h.constantsStart;) {
      const ModelNode* n = m_.NodeAt(w);
      // The root, the channel outputs and the channel lists are written in their own sections, so
      // they are skipped here.
      bool fixed = w == 0 || (w < kChannelListStart && w % 3 == 0 && w <= 48) ||
                   (w >= kChannelListStart && w < m_.listEnd);
      if (n && !fixed) {
        enter(n->templateId);
        o_ << (block >= 0 ? indent : "") << place(w) << n->local << " = " << NodeText(*n, n->templateId) << "\n";
        cursor = w + n->Size();
        w = cursor;
        continue;
      }
      // A zero before lastEnd is skipped because the compiler's zero-filled gaps recreate it.
      if (covered[w] || (m_.image[w] == 0 && w < lastEnd)) {
        ++w;
        continue;
      }
      // A run of raw words: nonzero ones, and every word after the last node.
      std::uint32_t end = w;
      while (end < h.constantsStart && !covered[end] && (m_.image[end] != 0 || end >= lastEnd)) ++end;
      // Raw words are written outside any template block.
      enter(-1);
      o_ << place(w) << "words {";
      for (std::uint32_t k = w; k < end; ++k) o_ << " " << m_.image[k];
      o_ << " }\n";
      cursor = end;
      w = end;
    }
    // Closes an open template block.
    enter(-1);
    o_ << "\n";
  }

  void WriteData() {
    for (const DataBlockModel& d : m_.blocks) {
      std::string owner = Ref(d.owner, -1);
      // A block is written as text only when its one zero byte is the last byte and it has no
      // padding. The compiler is left to add that final zero byte back.
      bool text = !d.bytes.empty() && d.bytes.back() == '\0' && d.bytes.find('\0') == d.bytes.size() - 1 && d.pad == 0;
      if (text) {
        o_ << "text " << owner << " " << QuoteBytes(d.bytes.substr(0, d.bytes.size() - 1)) << "\n";
      } else {
        o_ << "data " << owner << " " << QuoteBytes(d.bytes);
        if (d.pad) o_ << " pad " << int(d.pad);
        o_ << "\n";
      }
    }
    if (!m_.blocks.empty()) o_ << "\n";
  }

  void WriteSamples() {
    for (const SampleModel& s : m_.samples) {
      // Sample bytes are written as Base64 inside the quotes.
      o_ << "sample " << s.slot << " rate " << s.rate << " byteRate " << s.byteRate << " gsm \"" << Base64(s.bytes)
         << "\"";
      if (s.pad) o_ << " pad " << int(s.pad);
      o_ << "\n";
    }
  }
};

}  // namespace

// If the image cannot be analyzed, *text is left unchanged and *error holds the reason.
bool DecompileImage(const std::vector<std::uint16_t>& image, const PatchHeader& header, std::string* text,
                    std::string* error) {
  ImageModel model;
  if (!AnalyzeImage(image, header, &model, error)) return false;
  *text = Writer(model).Run();
  return true;
}

}  // namespace exemusic::patchlang
