// Reading from a sample source: any node that offers Stereo frames through the
// sourceLength and sourceData fields (sample players, sound-bank waves, speech, buffer
// effects, cycle tables).
#pragma once

#include "../engine/node.h"

namespace exemusic {

// True for the node types whose sample-source fields hold a source.
bool OffersSource(const Node& n);

// Interpolated read at a position in frames, per lane. Positions from -L up to 2L wrap
// once; an empty source reads 0.0. A position further out (or NaN) is held inside the
// frames rather than read outside them.
Stereo ReadSource(Node& source, Stereo position);
Stereo ReadSource(double length, const Stereo* data, Stereo position);

}  // namespace exemusic
