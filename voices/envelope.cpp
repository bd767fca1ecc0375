#include "envelope.h"

namespace exemusic {

void RegisterEnvelope(NodeTypeTable& t) {
  DefinePlaceholder(t, 5, "Envelope", 1);
}

}  // namespace exemusic
