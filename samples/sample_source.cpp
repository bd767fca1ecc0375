/*
 * Lists the node type numbers whose sample-source fields hold a source.
 */
#include "sample_source.h"

namespace exemusic {

bool OffersSource(const Node& n) {
  switch (n.type) {
    case 42: case 49: case 50: case 52: case 56: return true;
    default: return false;
  }
}

}  // namespace exemusic
