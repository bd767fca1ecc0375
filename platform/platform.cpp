/*
 * Builds this platform's engine options: system speech only when asked, the chosen bank read into
 * memory, and libgsm's decoder.
 */
#include "platform.h"

#include "gsm_decoder.h"
#include "sound_bank_file.h"
#include "speech_engine.h"

namespace exemusic {

EngineOptions PlatformOptions(bool speech, const std::string& soundBank, std::string* bankProblem) {
  EngineOptions options;
  options.speech = speech ? SystemSpeech() : nullptr;
  std::string problem;
  // A failed read still yields options; the bank bytes are left empty.
  ReadSoundBank(ChooseSoundBank(soundBank), &options.soundBank, &problem);
  if (bankProblem) *bankProblem = problem;
  options.decodeGsm = DecodeGsm;
  return options;
}

}  // namespace exemusic
