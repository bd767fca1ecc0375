#include "speech.h"

namespace exemusic {

void RegisterSpeech(NodeTypeTable& t) {
  DefinePlaceholder(t, 50, "Speech", 0);
}

}  // namespace exemusic
