// What an audio thread must never do, caught as it happens: the test program puts its
// own allocator, lock, wait and file functions in front of the C library's (they pass
// every call on) and counts the calls a watched thread makes, wherever they come from —
// the code under test, the C++ library, or a library it calls. Not under
// AddressSanitizer, which replaces the same functions itself.
//
// Kept free of standard headers: the file that defines the C functions must not see the
// C library's declarations of them.
#pragma once

namespace exemusic::test::realtime {

// False when the calls cannot be watched (the sanitizer build).
bool Available();

// Starts or stops counting the calling thread's calls; returns whether it was counting.
bool Watch(bool on);

// The calls counted on the calling thread, by function, since the last Clear.
int FunctionCount();
const char* FunctionName(int index);
unsigned Calls(int index);
void Clear();

}  // namespace exemusic::test::realtime
