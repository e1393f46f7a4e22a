// A fuzz target's check of a property its input must keep: on failure it names the target and
// the property and aborts, so the sanitizer shows the stack and the driver leaves the input.
#pragma once

#include <cstdio>
#include <cstdlib>

namespace trevanoke::base::fuzz {

inline void fuzz_check(bool ok, const char* target, const char* what) {
  if (!ok) {
    std::fprintf(stderr, "%s: %s\n", target, what);
    std::abort();
  }
}

}  // namespace trevanoke::base::fuzz
