/*
 * Turns a validated image into an ImageModel. AnalyzeImage checks the image, then runs Analyzer.
 * Analyzer reads the pattern, data-block and sample lists after the constants, and decodes every
 * node reachable from the fixed nodes and the block owners. It marks as overlapping any node whose
 * words collide with ones already claimed, decodes any leftover words that fit a node description,
 * groups voice-time nodes into templates, and names everything. UseSourceNames can later replace
 * the generated names.
 */
#include "image_model.h"

#include <cstring>
#include <deque>

#include "engine/node.h"
#include "synth/validate.h"
#include "types.h"
#include "voices/voice_manager.h"

namespace exemusic::patchlang {

// One head word, one word per input, then the type's parameter words.
std::uint32_t ModelNode::Size() const {
  return 1 + static_cast<std::uint32_t>(inputs.size()) + static_cast<std::uint32_t>(ParamWords(type));
}

// Overlapping nodes count as absent, so callers treat their word like any non-node word.
const ModelNode* ImageModel::NodeAt(std::uint32_t w) const {
  auto it = nodes.find(w);
  return it == nodes.end() || it->second.overlapping ? nullptr : &it->second;
}

bool ImageModel::IsConstantWord(std::uint32_t w) const {
  // Mono constants start every 2 words: with constantsStart 100, words 100 and 102 are constants
  // and 101 is the high half of the first.
  if (w >= header.constantsStart && w < header.stereoConstantsStart) return (w - header.constantsStart) % 2 == 0;
  if (w >= header.stereoConstantsStart && w < header.constantsEnd) return (w - header.stereoConstantsStart) % 4 == 0;
  return false;
}

// Lists follow one another from kChannelListStart, each one head word plus its inputs, so list c
// is found by skipping lists 0 to c-1.
std::uint32_t ImageModel::ChannelList(int c) const {
  std::uint32_t w = kChannelListStart;
  for (int k = 0; k < c; ++k) w += 1 + HeadInputs(image[w]);
  return w;
}

std::uint32_t ImageModel::ConstantBits(std::uint32_t w, int lane) const {
  // A stereo constant keeps its left lane in its first two words and its right lane in the next
  // two; a mono constant gives the same bits for either lane.
  if (lane == 1 && w >= header.stereoConstantsStart) w += 2;
  return image[w] | (std::uint32_t{image[w + 1]} << 16);
}

float ImageModel::ConstantValue(std::uint32_t w, int lane) const {
  std::uint32_t bits = ConstantBits(w, lane);
  float f;
  std::memcpy(&f, &bits, 4);
  return f;
}

namespace {

ModelNode Decode(const std::vector<std::uint16_t>& img, std::uint32_t w) {
  ModelNode n;
  n.word = w;
  std::uint16_t head = img[w];
  const NodeHead fields = ReadHead(head);
  n.type = fields.type;
  n.bit7 = fields.bit7;
  n.loadTime = fields.loadTime;
  int count = fields.inputs;
  for (int k = 0; k < count; ++k) n.inputs.push_back(img[w + 1 + k]);
  int words = ParamWords(n.type);
  // Parameter word k supplies bits 16k and up, low word first.
  for (int k = 0; k < words; ++k) n.params |= std::uint32_t{img[w + 1 + count + k]} << (16 * k);
  return n;
}

std::string Prefix(const ModelNode& n) {
  const TypeLang* lang = LangFor(n.type);
  if (lang && lang->selector)
    if (const char* v = EnumNameOf(lang->selectorValues, static_cast<std::uint32_t>(n.type))) return v;
  std::string name = TypeName(n.type);
  // Lowercases the first letter of the type name to form the prefix for generated names.
  name[0] = static_cast<char>(name[0] - 'A' + 'a');
  return name;
}

class Analyzer {
 public:
  // Keeps references into the model's image and header, so the model must outlive Run.
  Analyzer(ImageModel& m) : m_(m), img_(m.image), h_(m.header) {}

  // The lists are read before Reach because data-block owners seed it. Fixed nodes are covered
  // first, so any later node that collides with them becomes the overlapping one.
  void Run() {
    std::vector<std::uint32_t> fixed{0};
    for (int c = 0; c < kChannels; ++c) fixed.push_back(3 * (c + 1));
    for (int c = 0; c < kChannels; ++c) fixed.push_back(m_.ChannelList(c));
    // listEnd is the word just past the last channel list.
    m_.listEnd = fixed.back() + 1 + HeadInputs(img_[fixed.back()]);
    ReadLists();
    Reach(fixed);
    covered_.assign(h_.constantsStart, 0);
    for (std::uint32_t w : fixed) Cover(m_.nodes.at(w));
    for (auto& [w, n] : m_.nodes) {
      if (IsFixed(w, fixed)) continue;
      // In word order, a node touching any word already covered is marked overlapping instead of
      // claiming its words.
      if (IsCovered(n)) n.overlapping = true;
      else Cover(n);
    }
    // The words of an overlapping node are its own too: no stray node is read from them.
    for (auto& [w, n] : m_.nodes)
      if (n.overlapping) Cover(n);
    DecodeGaps();
    FormTemplates();
    Name(fixed);
  }

 private:
  ImageModel& m_;
  const std::vector<std::uint16_t>& img_;
  const PatchHeader& h_;
  std::vector<std::uint8_t> covered_;

  static bool IsFixed(std::uint32_t w, const std::vector<std::uint32_t>& fixed) {
    for (std::uint32_t f : fixed)
      if (f == w) return true;
    return false;
  }

  bool IsCovered(const ModelNode& n) const {
    for (std::uint32_t w = n.word; w < n.word + n.Size(); ++w)
      if (covered_[w]) return true;
    return false;
  }
  void Cover(const ModelNode& n) {
    for (std::uint32_t w = n.word; w < n.word + n.Size(); ++w) covered_[w] = 1;
  }

  void ReadLists() {
    std::uint32_t pos = h_.constantsEnd;
    // A pattern count word comes first, then that many patterns of kPatternWords each.
    std::uint32_t patterns = img_[pos++];
    for (std::uint32_t p = 0; p < patterns; ++p, pos += kPatternWords)
      m_.patterns.emplace_back(img_.begin() + pos, img_.begin() + pos + kPatternWords);
    // Byte i comes from word i/2, even i from the low byte; for an odd count, pad keeps the unused
    // high byte of the last word.
    auto bytesAt = [&](std::uint32_t from, std::uint32_t count, std::uint8_t* pad) {
      std::string out;
      for (std::uint32_t i = 0; i < count; ++i) {
        std::uint16_t w = img_[from + i / 2];
        out.push_back(static_cast<char>(i % 2 ? w >> 8 : w & 0xFF));
      }
      *pad = count % 2 ? static_cast<std::uint8_t>(img_[from + count / 2] >> 8) : 0;
      return out;
    };
    std::uint32_t blocks = img_[pos++];
    for (std::uint32_t b = 0; b < blocks; ++b) {
      DataBlockModel d;
      d.owner = img_[pos];
      std::uint32_t length = img_[pos + 1];
      d.bytes = bytesAt(pos + 2, length, &d.pad);
      // Bytes round up to whole words: 5 bytes take 3 words.
      pos += 2 + (length + 1) / 2;
      m_.blocks.push_back(std::move(d));
    }
    while (img_[pos] != kEndOfSamples) {
      SampleModel s;
      s.slot = img_[pos];
      // 32-bit fields are stored low word first.
      s.rate = img_[pos + 1] | (std::uint32_t{img_[pos + 2]} << 16);
      s.byteRate = img_[pos + 3] | (std::uint32_t{img_[pos + 4]} << 16);
      std::uint32_t bytes = img_[pos + 5] | (std::uint32_t{img_[pos + 6]} << 16);
      s.bytes = bytesAt(pos + 7, bytes, &s.pad);
      pos += 7 + (bytes + 1) / 2;
      m_.samples.push_back(std::move(s));
    }
  }

  // Everything the engine can build: from the root, the channel lists, the data blocks'
  // owners and, through the voice managers, the templates.
  void Reach(const std::vector<std::uint32_t>& fixed) {
    std::deque<std::uint32_t> work(fixed.begin(), fixed.end());
    for (const DataBlockModel& d : m_.blocks) work.push_back(d.owner);
    while (!work.empty()) {
      std::uint32_t w = work.front();
      work.pop_front();
      // Words in or past the constants, and words already decoded, are not decoded as nodes.
      if (w >= h_.constantsStart || m_.nodes.count(w)) continue;
      ModelNode n = Decode(img_, w);
      n.reachable = true;
      for (std::uint16_t in : n.inputs) work.push_back(in);
      m_.nodes[w] = std::move(n);
    }
  }

  // Words no reached node covers: a description that fits is a node nothing names; other
  // nonzero words stay raw.
  void DecodeGaps() {
    for (std::uint32_t p = 0; p < h_.constantsStart; ++p) {
      // Zero words are skipped.
      if (covered_[p] || img_[p] == 0) continue;
      int type = HeadType(img_[p]);
      int count = HeadInputs(img_[p]);
      // Words whose type has no description, or whose input count exceeds kMaxInputs, stay raw.
      if (!LangFor(type) || count > kMaxInputs) continue;
      std::uint32_t size = 1 + static_cast<std::uint32_t>(count + ParamWords(type));
      if (p + size > h_.constantsStart) continue;
      bool free = true;
      for (std::uint32_t w = p; w < p + size; ++w) free = free && !covered_[w];
      if (!free) continue;
      ModelNode n = Decode(img_, p);
      Cover(n);
      m_.nodes[p] = std::move(n);
      // Skips the rest of the decoded node; the loop's ++p covers the last word.
      p += size - 1;
    }
  }

  void FormTemplates() {
    for (auto& [w, n] : m_.nodes) {
      if (n.overlapping || n.type != kVoiceManagerType || n.inputs.empty()) continue;
      const ModelNode* root = m_.NodeAt(n.inputs[0]);
      // A template starts only at a voice-time root not already in one, so managers sharing a root
      // share the template of the first in word order.
      if (!root || root->loadTime || root->templateId >= 0) continue;
      int id = static_cast<int>(m_.templates.size());
      m_.templates.push_back({"template" + std::to_string(id + 1), w, n.inputs[0]});
      std::deque<std::uint32_t> work{n.inputs[0]};
      while (!work.empty()) {
        auto it = m_.nodes.find(work.front());
        work.pop_front();
        // The walk stops at load-time nodes and at nodes already assigned, so templates never
        // share nodes.
        if (it == m_.nodes.end() || it->second.overlapping || it->second.loadTime || it->second.templateId >= 0) continue;
        it->second.templateId = id;
        for (std::uint16_t in : it->second.inputs) work.push_back(in);
      }
    }
    // All remaining voice-time nodes go into one "unreached" template, with manager 0 and the
    // first such node as its root.
    int unreached = -1;
    for (auto& [w, n] : m_.nodes) {
      if (n.overlapping || n.loadTime || n.templateId >= 0) continue;
      if (unreached < 0) {
        unreached = static_cast<int>(m_.templates.size());
        m_.templates.push_back({"unreached", 0, w});
      }
      n.templateId = unreached;
    }
  }

  void Name(const std::vector<std::uint32_t>& fixed) {
    std::map<std::string, int> counts;
    for (auto& [w, n] : m_.nodes) {
      if (n.overlapping) continue;
      if (w == 0) {
        n.local = "root";
      } else if (IsFixed(w, fixed) && w < kChannelListStart) {
        // An output at word 6 becomes "ch1".
        n.local = "ch" + std::to_string(w / 3 - 1);
      } else if (IsFixed(w, fixed)) {
        for (int c = 0; c < kChannels; ++c)
          if (m_.ChannelList(c) == w) n.local = "ch" + std::to_string(c) + ".list";
      } else {
        std::string prefix = Prefix(n);
        // Each prefix has its own counter, numbered in word order starting at 1.
        n.local = prefix + std::to_string(++counts[prefix]);
      }
      // Nodes in a template get the template's name in front, e.g. "template1." plus the local
      // name.
      n.name = n.templateId >= 0 ? m_.templates[n.templateId].name + "." + n.local : n.local;
    }
  }
};

}  // namespace

bool AnalyzeImage(const std::vector<std::uint16_t>& image, const PatchHeader& header, ImageModel* model,
                  std::string* error) {
  ValidationError v;
  // Analyzer reads words at positions taken from the image itself, so it runs only on an image the
  // validator accepts.
  if (!ValidateImage(image.data(), image.size(), header, &v)) {
    *error = "the image is not valid: " + v.Text();
    return false;
  }
  *model = ImageModel{};
  model->image = image;
  model->header = header;
  Analyzer(*model).Run();
  return true;
}

void UseSourceNames(ImageModel& model, const std::map<std::uint32_t, std::string>& names,
                    const std::map<std::uint32_t, std::string>& templates) {
  for (auto& [w, n] : model.nodes) {
    auto tpl = templates.find(w);
    // A name given for a word renames whichever template the node at that word belongs to.
    if (tpl != templates.end() && n.templateId >= 0) model.templates[n.templateId].name = tpl->second;
    if (auto it = names.find(w); it != names.end()) {
      n.name = n.local = it->second;
      // When the full name starts with the template name and a dot, the local name is the part
      // after it.
      if (tpl != templates.end() && n.name.rfind(tpl->second + ".", 0) == 0) n.local = n.name.substr(tpl->second.size() + 1);
    } else if (!n.overlapping) {
      n.local.clear();  // written inline, without a name
    }
  }
}

}  // namespace exemusic::patchlang
