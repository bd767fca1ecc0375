#include "readers.h"

namespace exemusic {

void RegisterReaders(NodeTypeTable& t) {
  DefinePlaceholder(t, 1, "ChannelOut", 0);
  DefinePlaceholder(t, 4, "VoiceOut", 0);
  DefinePlaceholder(t, 27, "IsActive", 0);
  DefinePlaceholder(t, 29, "Controller", 1);
  DefinePlaceholder(t, 65, "VoiceParam", 0);
  DefinePlaceholder(t, 66, "VoiceParam", 0);
  DefinePlaceholder(t, 67, "VoiceParam", 0);
  DefinePlaceholder(t, 68, "VoiceParam", 0);
  DefinePlaceholder(t, 69, "VoiceParam", 0);
  DefinePlaceholder(t, 70, "VoiceParam", 0);
}

}  // namespace exemusic
