// What every fuzz target uses to state its invariants.
#pragma once

#include <cstdio>
#include <cstdlib>

// A failed invariant is a crash, so that libFuzzer keeps the input.
#define check(condition)                                                               \
  do {                                                                                 \
    if (!(condition)) {                                                                \
      std::fprintf(stderr, "invariant failed at line %d: %s\n", __LINE__, #condition); \
      std::abort();                                                                    \
    }                                                                                  \
  } while (false)
