// A patch image taken apart: its node descriptions (the ones reached from the root, the
// data blocks and the voice templates, and those that stand unreached in the graph
// region), the voice templates they form, the constants and the lists after them. Read
// by the decompiler, the statistics and the graph drawing.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "engine/song.h"

namespace exemusic::patchlang {

struct ModelNode {
  std::uint32_t word = 0;
  int type = 0;
  bool loadTime = false;
  bool bit7 = false;
  std::vector<std::uint16_t> inputs;
  std::uint32_t params = 0;
  bool reachable = false;
  // Shares words with a node laid out before it: kept as raw words and named by word.
  bool overlapping = false;
  int templateId = -1;  // voice nodes: index into ImageModel::templates
  std::string name;     // full name ("template2.env3" for a voice node)
  std::string local;    // name inside its template (the full name for load-time nodes)
  std::uint32_t Size() const;
};

struct ModelTemplate {
  std::string name;
  std::uint32_t manager = 0;  // the voice manager whose template this is (0: none)
  std::uint32_t root = 0;
};

struct DataBlockModel {
  std::uint16_t owner = 0;
  std::string bytes;
  std::uint8_t pad = 0;  // the byte after an odd-length block
};

struct SampleModel {
  std::uint16_t slot = 0;
  std::uint32_t rate = 0, byteRate = 0;
  std::string bytes;
  std::uint8_t pad = 0;
};

struct ImageModel {
  std::vector<std::uint16_t> image;
  PatchHeader header;
  std::uint32_t listEnd = 0;               // first word after the channel lists
  std::map<std::uint32_t, ModelNode> nodes;  // by word index
  std::vector<ModelTemplate> templates;
  std::vector<std::vector<std::uint16_t>> patterns;  // 33 words each
  std::vector<DataBlockModel> blocks;
  std::vector<SampleModel> samples;

  const ModelNode* NodeAt(std::uint32_t w) const;
  bool IsConstantWord(std::uint32_t w) const;
  std::uint32_t ChannelList(int c) const;
  // The constant starting at word w: single bits of both lanes.
  std::uint32_t ConstantBits(std::uint32_t w, int lane) const;
  float ConstantValue(std::uint32_t w, int lane) const;
};

// Takes apart an image that passes the validator; false and *error otherwise.
bool AnalyzeImage(const std::vector<std::uint16_t>& image, const PatchHeader& header, ImageModel* model,
                  std::string* error);

// Replaces the generated names by the names the patch text used (from the compiler).
void UseSourceNames(ImageModel& model, const std::map<std::uint32_t, std::string>& names,
                    const std::map<std::uint32_t, std::string>& templates);

}  // namespace exemusic::patchlang
