#include "voice_manager.h"

#include "../engine/engine.h"

namespace exemusic {

void RegisterVoiceManager(NodeTypeTable& t) {
  DefinePlaceholder(t, 3, "VoiceManager", 2, 314880);
}

void DeliverNote(Engine&, int, std::uint32_t, std::int32_t, bool) {}

}  // namespace exemusic
