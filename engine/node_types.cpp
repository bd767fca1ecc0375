#include "node_types.h"

#include <cstring>

#include "../nodes/arithmetic.h"
#include "../nodes/buffer_fx.h"
#include "../nodes/delays.h"
#include "../nodes/dynamics.h"
#include "../nodes/filters.h"
#include "../nodes/graphic_eq.h"
#include "../nodes/noise.h"
#include "../nodes/oscillators.h"
#include "../nodes/reverb.h"
#include "../nodes/shaper.h"
#include "../nodes/smooth_hold.h"
#include "../samples/cycle_table.h"
#include "../samples/sample_player.h"
#include "../samples/speech.h"
#include "../voices/envelope.h"
#include "../voices/readers.h"
#include "../voices/voice_manager.h"

namespace exemusic {

void Define(NodeTypeTable& t, const TypeDef& d) {
  NodeTypeInfo& info = t.types[d.type];
  info.name = d.name;
  info.paramWords = d.paramWords;
  info.minInputs = d.minInputs;
  info.process = d.process;
  info.bufferBytes = d.bufferBytes;
  info.init = d.bufferBytes ? InitWorkBuffer : nullptr;
  info.checkParams = d.checkParams;
  info.reserve = d.reserve;
  info.voiceBytes = d.voiceBytes;
  info.placeholder = false;
}

void DefinePlaceholder(NodeTypeTable& t, int type, const char* name, int paramWords,
                       std::size_t bufferBytes) {
  Define(t, TypeDef{type, name, paramWords, 0, ProcessPlaceholder, bufferBytes});
  t.types[type].placeholder = true;
}

static NodeTypeTable BuildTable() {
  NodeTypeTable t;
  RegisterArithmetic(t);
  RegisterVoiceManager(t);
  RegisterEnvelope(t);
  RegisterReaders(t);
  RegisterOscillators(t);
  RegisterNoise(t);
  RegisterFilters(t);
  RegisterGraphicEq(t);
  RegisterShaper(t);
  RegisterDynamics(t);
  RegisterDelays(t);
  RegisterReverb(t);
  RegisterBufferFx(t);
  RegisterSmoothHold(t);
  RegisterSamplePlayer(t);
  RegisterSpeech(t);
  RegisterCycleTable(t);
  return t;
}

const NodeTypeTable& NodeTypes() {
  static const NodeTypeTable table = BuildTable();
  return table;
}

int TypeByName(const char* name) {
  const NodeTypeTable& t = NodeTypes();
  for (int i = 0; i < kTypeCount; ++i)
    if (t.types[i].name && std::strcmp(t.types[i].name, name) == 0) return i;
  return -1;
}

}  // namespace exemusic
