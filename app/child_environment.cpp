/*
 * Copies environ into owned strings, filtering it by name against the private list and the
 * overrides, then appends the overrides and builds the null-terminated pointer array over those
 * strings.
 */
#include "app/child_environment.h"

#include <algorithm>

extern char** environ;

namespace pelquora::app {

namespace {

std::string_view name_of(std::string_view entry) {
  return entry.substr(0, std::min(entry.find('='), entry.size()));
}

}  // namespace

ChildEnvironment::ChildEnvironment(
    const std::vector<std::pair<std::string, std::string>>& overrides) {
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string_view entry(*e);
    if (entry.find('=') == std::string_view::npos) continue;
    const std::string_view name = name_of(entry);
    const auto same = [name](std::string_view n) { return n == name; };
    if (std::any_of(std::begin(kPrivateEnvironment), std::end(kPrivateEnvironment), same)) continue;
    if (std::any_of(overrides.begin(), overrides.end(),
                    [name](const auto& o) { return o.first == name; }))
      continue;
    entries_.emplace_back(entry);
  }
  for (const auto& [name, value] : overrides) entries_.push_back(name + "=" + value);
  // Pointers are taken only once entries_ is full: a growing vector moves its strings, and a short
  // string's characters move with it.
  for (std::string& e : entries_) pointers_.push_back(e.data());
  pointers_.push_back(nullptr);
}

}  // namespace pelquora::app
