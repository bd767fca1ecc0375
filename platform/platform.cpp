#include "platform.h"

#include "gsm_decoder.h"
#include "sound_bank_file.h"
#include "speech_engine.h"

namespace exemusic {

EngineOptions PlatformOptions(bool speech, const std::string& soundBank) {
  EngineOptions options;
  options.speech = speech ? SystemSpeech() : nullptr;
  options.soundBank = ReadSoundBank(ChooseSoundBank(soundBank));
  options.decodeGsm = DecodeGsm;
  return options;
}

}  // namespace exemusic
