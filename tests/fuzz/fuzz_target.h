// A fuzz target is one function over a byte string. Each *_fuzz.cpp file registers one
// under its name: the fuzz build links each file into a libFuzzer program of its own,
// and the test suite links them all to replay every input of tests/fuzz/corpus/<name>/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <vector>

namespace exemusic::fuzz {

using TargetFn = void (*)(const std::uint8_t* data, std::size_t size);

struct Target {
  const char* name;
  TargetFn run;
};

std::vector<Target>& Targets();

struct RegisterTarget {
  RegisterTarget(const char* name, TargetFn run) { Targets().push_back({name, run}); }
};

}  // namespace exemusic::fuzz

#define EXEMUSIC_FUZZ_TARGET(name)                                                           \
  static void FuzzTarget_##name(const std::uint8_t* data, std::size_t size);                 \
  static const ::exemusic::fuzz::RegisterTarget fuzzRegistration_##name(#name, FuzzTarget_##name); \
  static void FuzzTarget_##name(const std::uint8_t* data, std::size_t size)

// A broken invariant is a finding: report it and abort, so that libFuzzer keeps the input
// and the corpus replay in the test suite fails.
#define FUZZ_CHECK(cond)                                                                     \
  do {                                                                                       \
    if (!(cond)) {                                                                           \
      std::fprintf(stderr, "%s:%d: fuzz check failed: %s\n", __FILE__, __LINE__, #cond);     \
      std::abort();                                                                          \
    }                                                                                        \
  } while (0)
