#include "buffer_fx.h"

namespace exemusic {

void RegisterBufferFx(NodeTypeTable& t) {
  DefinePlaceholder(t, 49, "BufferFx", 1, 5644800);
}

}  // namespace exemusic
