#include "graphic_eq.h"

namespace exemusic {

void RegisterGraphicEq(NodeTypeTable& t) {
  DefinePlaceholder(t, 37, "GraphicEq", 0, 314880);
}

}  // namespace exemusic
