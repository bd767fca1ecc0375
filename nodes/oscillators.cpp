#include "oscillators.h"

namespace exemusic {

void RegisterOscillators(NodeTypeTable& t) {
  DefinePlaceholder(t, 6, "Oscillator", 1);
  DefinePlaceholder(t, 7, "SuperOscillator", 1);
}

}  // namespace exemusic
