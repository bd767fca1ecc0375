#include "noise.h"

namespace exemusic {

void RegisterNoise(NodeTypeTable& t) {
  DefinePlaceholder(t, 8, "Noise", 0);
  DefinePlaceholder(t, 35, "RandomValue", 0);
}

}  // namespace exemusic
