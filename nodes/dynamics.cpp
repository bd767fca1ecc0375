#include "dynamics.h"

namespace exemusic {

void RegisterDynamics(NodeTypeTable& t) {
  DefinePlaceholder(t, 23, "Follower", 0);
  DefinePlaceholder(t, 34, "DcFilter", 0);
  DefinePlaceholder(t, 38, "Compressor", 0);
}

}  // namespace exemusic
