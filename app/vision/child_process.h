// A child process started with posix_spawn from an argument vector (never a shell string): its
// working folder, extra environment entries and standard streams, the test whether it has
// ended, and its termination. Dropping a ChildProcess kills it and waits for it.
#pragma once

#include <sys/types.h>

#include <expected>
#include <filesystem>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace pelquora::app::vision {

// The system's text of an errno value.
std::string errno_text(int error);

struct SpawnRequest {
  std::filesystem::path program;       // an absolute path; no search
  std::vector<std::string> arguments;  // after the program's own name
  std::filesystem::path working_dir;
  // Set in the child's environment over the inherited one (which never holds our secrets,
  // see ChildEnvironment).
  std::vector<std::pair<std::string, std::string>> environment;
  // Standard error goes to this file when it is open; standard input and output are discarded.
  int stderr_fd = -1;
};

// How a process ended.
struct ExitStatus {
  bool signaled = false;
  int code = 0;  // the exit code, or the signal number
  // "exit code: 3" or "signal: 9".
  std::string describe() const;
};

class ChildProcess {
 public:
  // The system's error text on failure.
  static std::expected<ChildProcess, std::string> spawn(const SpawnRequest& request);

  ChildProcess(ChildProcess&& other) noexcept
      : pid_(std::exchange(other.pid_, -1)), exit_(std::move(other.exit_)) {}
  ChildProcess& operator=(ChildProcess&& other) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() { terminate(); }

  pid_t pid() const { return pid_; }
  // Waits with a zero timeout: nullopt while it runs, else how it ended. A failing wait is an
  // error text.
  std::expected<std::optional<ExitStatus>, std::string> try_wait();
  // Kills the process (SIGKILL) unless it has ended and waits for it; errors are ignored.
  void terminate();

 private:
  explicit ChildProcess(pid_t pid) : pid_(pid) {}
  pid_t pid_ = -1;
  std::optional<ExitStatus> exit_;
};

}  // namespace pelquora::app::vision
