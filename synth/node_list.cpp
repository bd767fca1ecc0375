/*
 * Gathers every node family's descriptors into one shared type table. BuildTable adds each
 * family's span in a fixed order, and NodeTypes builds the table once and returns it to every
 * engine.
 */
#include "node_list.h"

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

namespace {

// Each family contributes the descriptors its own file defines; adding one means listing its span
// here.
NodeTypeTable BuildTable() {
  NodeTypeTable t;
  for (std::span<const NodeDescriptor> family :
       {ArithmeticTypes(), VoiceManagerTypes(), EnvelopeTypes(), ReadersTypes(), OscillatorTypes(), NoiseTypes(),
        FiltersTypes(), GraphicEqTypes(), ShaperTypes(), DynamicsTypes(), DelaysTypes(), ReverbTypes(),
        BufferFxTypes(), SmoothHoldTypes(), SamplePlayerTypes(), SpeechTypes(), CycleTableTypes()})
    t.Add(family);
  return t;
}

}  // namespace

// Built at first use: the player checks the processor before any engine code runs.
const NodeTypeTable& NodeTypes() {
  // A function-local static is initialised once, on the first call, and C++ makes that
  // initialisation thread-safe.
  static const NodeTypeTable table = BuildTable();
  return table;
}

}  // namespace exemusic
