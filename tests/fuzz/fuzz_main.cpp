// The libFuzzer entry of a fuzz program: runs the one target linked into it.
#include "fuzz_target.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  for (const auto& target : exemusic::fuzz::Targets()) target.run(data, size);
  return 0;
}
