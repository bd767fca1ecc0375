#include "sample_player.h"

namespace exemusic {

void RegisterSamplePlayer(NodeTypeTable& t) {
  DefinePlaceholder(t, 42, "SamplePlayer", 1);
  DefinePlaceholder(t, 52, "DlsWave", 1);
}

}  // namespace exemusic
