#include "filters.h"

namespace exemusic {

void RegisterFilters(NodeTypeTable& t) {
  DefinePlaceholder(t, 9, "Biquad", 1);
  DefinePlaceholder(t, 43, "SvFilter", 1);
}

}  // namespace exemusic
