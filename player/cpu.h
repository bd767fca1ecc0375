#pragma once

namespace exemusic {

// Processor identification leaf 1, ECX bit 19.
inline bool HasSse41() {
  unsigned int eax = 1, ebx = 0, ecx = 0, edx = 0;
  __asm__ volatile("cpuid" : "+a"(eax), "=b"(ebx), "=c"(ecx), "=d"(edx));
  return (ecx >> 19) & 1u;
}

}  // namespace exemusic
