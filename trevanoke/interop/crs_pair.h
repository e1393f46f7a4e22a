// One Camera Raw setting as the packet writer writes it: a key and its value text.
#pragma once

#include <string>

namespace trevanoke::interop {

// The key is a crs local name (the packet writer puts "crs:" in front of it) or a name that
// begins with "trevanoke:", the engine's own namespace, written unchanged.
struct CrsPair {
  std::string key;
  std::string value;

  bool operator==(const CrsPair&) const = default;
};

}  // namespace trevanoke::interop
