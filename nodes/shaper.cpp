#include "shaper.h"

namespace exemusic {

void RegisterShaper(NodeTypeTable& t) {
  DefinePlaceholder(t, 30, "Shaper", 1);
}

}  // namespace exemusic
