// The song built into the player; its definition is generated at build time from songs/.
#pragma once

#include "engine/song.h"

namespace exemusic {

const SongData& EmbeddedSong();
const char* EmbeddedSongName();

}  // namespace exemusic
