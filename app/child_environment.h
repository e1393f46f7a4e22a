// The environment every child process of ours starts with: this process's own, less the
// secrets that are ours alone (the loopback server's token), with a caller's entries set over it.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pelquora::app {

// Variables that never reach a child. The serve token gives full control of the loopback
// server; the model server's key is handed to that server alone, by its own request.
inline constexpr std::string_view kPrivateEnvironment[] = {"PELQUORA_SERVE_TOKEN", "LLAMA_API_KEY"};

// An envp array for posix_spawn: the inherited entries in their order with the private ones
// left out, then each of `overrides` (replacing an inherited entry of the same name).
class ChildEnvironment {
 public:
  explicit ChildEnvironment(const std::vector<std::pair<std::string, std::string>>& overrides = {});
  ChildEnvironment(const ChildEnvironment&) = delete;
  ChildEnvironment& operator=(const ChildEnvironment&) = delete;

  char* const* envp() { return pointers_.data(); }
  const std::vector<std::string>& entries() const { return entries_; }

 private:
  std::vector<std::string> entries_;
  std::vector<char*> pointers_;
};

}  // namespace pelquora::app
