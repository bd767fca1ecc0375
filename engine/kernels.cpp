/*
 * Holds the storage for the beat-length table that the kernels header declares.
 */
#include "kernels.h"

#include <cmath>
#include <cstring>

namespace exemusic {

// TempoSamplesLane truncates x*32 into an index here; x = 0.5 gives index 16, which is 4/3 beats.
const float BeatFractions[33] = {
    0.03125f,     1.0f / 24.0f, 0.046875f, 0.0625f, 1.0f / 12.0f, 0.09375f, 0.125f,
    1.0f / 6.0f,  0.1875f,      0.25f,     1.0f / 3.0f, 0.375f, 0.5f,   2.0f / 3.0f,
    0.75f,        1.0f,         4.0f / 3.0f, 1.5f,  2.0f,   8.0f / 3.0f, 3.0f,
    4.0f,         6.0f,         1.5f,      2.5f,    3.5f,   4.5f,   5.5f,
    6.5f,         7.5f,         3.0f,      5.0f,    7.0f,
};

}  // namespace exemusic
