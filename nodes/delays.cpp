#include "delays.h"

namespace exemusic {

void RegisterDelays(NodeTypeTable& t) {
  DefinePlaceholder(t, 32, "Delay", 1, 2822400);
  DefinePlaceholder(t, 33, "FeedbackDelay", 1, 2822400);
}

}  // namespace exemusic
