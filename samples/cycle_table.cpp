#include "cycle_table.h"

namespace exemusic {

void RegisterCycleTable(NodeTypeTable& t) {
  DefinePlaceholder(t, 56, "CycleTable", 1);
}

}  // namespace exemusic
