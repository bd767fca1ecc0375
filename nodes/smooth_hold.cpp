#include "smooth_hold.h"

namespace exemusic {

void RegisterSmoothHold(NodeTypeTable& t) {
  DefinePlaceholder(t, 55, "SmoothHold", 1);
}

}  // namespace exemusic
