/*
 * Loads a song in a fixed order: node types attached, graph built, slots filled from the sample
 * list, sound bank scanned, load finished.
 */
#include "load_song.h"

#include "../samples/sample_bank.h"
#include "../voices/voice_manager.h"
#include "node_list.h"

namespace exemusic {

void AttachSynth(Engine& e) {
  e.types = &NodeTypes();
  e.deliverNote = DeliverNote;
}

void LoadSong(Engine& e, const SongData& song) {
  AttachSynth(e);
  // BuildGraph returns the image word where the sample list starts.
  const std::uint32_t samples = BuildGraph(e, song);
  LoadSampleList(e, samples, e.options.decodeGsm);
  ScanSoundBank(e);
  e.FinishLoad();
}

}  // namespace exemusic
