#include "reverb.h"

namespace exemusic {

void RegisterReverb(NodeTypeTable& t) {
  DefinePlaceholder(t, 36, "Reverb", 0, 314880);
}

}  // namespace exemusic
