/*
 * Starts a program with posix_spawn, polls it without blocking and kills it when its owner lets
 * go. spawn() gathers the file actions, signal attributes, arguments and environment, and hands
 * back an object holding the pid. try_wait() stores the exit status once the child is reaped, and
 * terminate() takes that stored status as the sign that the pid must not be signalled any more.
 * Move assignment ends the old child through terminate() as well.
 */
#include "app/vision/child_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include "app/child_environment.h"

namespace pelquora::app::vision {

namespace {

// A child that returned 3 gives {false, 3}; one killed by SIGKILL gives {true, 9}.
ExitStatus from_wait_status(int status) {
  if (WIFSIGNALED(status)) return ExitStatus{true, WTERMSIG(status)};
  return ExitStatus{false, WEXITSTATUS(status)};
}

struct FileActions {
  posix_spawn_file_actions_t actions;
  bool ok = false;
  FileActions() { ok = posix_spawn_file_actions_init(&actions) == 0; }
  ~FileActions() {
    if (ok) posix_spawn_file_actions_destroy(&actions);
  }
};

struct SpawnAttributes {
  posix_spawnattr_t attributes;
  bool ok = false;
  SpawnAttributes() { ok = posix_spawnattr_init(&attributes) == 0; }
  ~SpawnAttributes() {
    if (ok) posix_spawnattr_destroy(&attributes);
  }
};

}  // namespace

std::string errno_text(int error) {
  return std::error_code(error, std::generic_category()).message();
}

std::string ExitStatus::describe() const {
  return (signaled ? "signal: " : "exit code: ") + std::to_string(code);
}

// The source is left with pid -1, so its destructor kills nothing. The self test keeps an object
// from killing its own child.
ChildProcess& ChildProcess::operator=(ChildProcess&& other) noexcept {
  if (this != &other) {
    terminate();
    pid_ = std::exchange(other.pid_, -1);
    exit_ = std::move(other.exit_);
  }
  return *this;
}

std::expected<ChildProcess, std::string> ChildProcess::spawn(const SpawnRequest& request) {
  FileActions files;
  SpawnAttributes attributes;
  if (!files.ok || !attributes.ok) return std::unexpected(errno_text(ENOMEM));
  // These calls return the error number instead of setting errno, so rc carries the first failure
  // past the later steps. The child runs the actions in the order added: stderr_fd must be
  // duplicated to 2 before the descriptors from 3 up are closed.
  int rc = posix_spawn_file_actions_addopen(&files.actions, 0, "/dev/null", O_RDONLY, 0);
  if (rc == 0) rc = posix_spawn_file_actions_addopen(&files.actions, 1, "/dev/null", O_WRONLY, 0);
  if (rc == 0) {
    rc = request.stderr_fd >= 0
             ? posix_spawn_file_actions_adddup2(&files.actions, request.stderr_fd, 2)
             : posix_spawn_file_actions_addopen(&files.actions, 2, "/dev/null", O_WRONLY, 0);
  }
  // Nothing else of this process's open files reaches the child.
  if (rc == 0) rc = posix_spawn_file_actions_addclosefrom_np(&files.actions, 3);
  if (rc == 0 && !request.working_dir.empty())
    rc = posix_spawn_file_actions_addchdir_np(&files.actions, request.working_dir.c_str());
  // Default signal dispositions and an empty mask in the child.
  sigset_t none;
  sigset_t all;
  sigemptyset(&none);
  sigfillset(&all);
  if (rc == 0) rc = posix_spawnattr_setsigmask(&attributes.attributes, &none);
  if (rc == 0) rc = posix_spawnattr_setsigdefault(&attributes.attributes, &all);
  if (rc == 0)
    rc = posix_spawnattr_setflags(&attributes.attributes,
                                  POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  if (rc != 0) return std::unexpected(errno_text(rc));

  std::vector<std::string> argv_text;
  argv_text.push_back(request.program.string());
  for (const std::string& a : request.arguments) argv_text.push_back(a);
  std::vector<char*> argv;
  // Pointers are taken once argv_text is complete, as a growing vector would move its strings and
  // leave them dangling.
  for (std::string& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  // The inherited environment without our secrets, the request's entries set over it.
  ChildEnvironment env(request.environment);

  pid_t pid = -1;
  rc = posix_spawn(&pid, request.program.c_str(), &files.actions, &attributes.attributes,
                   argv.data(), env.envp());
  if (rc != 0) return std::unexpected(errno_text(rc));
  return ChildProcess(pid);
}

std::expected<std::optional<ExitStatus>, std::string> ChildProcess::try_wait() {
  // A reaped pid may be given to another process, so later calls are answered from the stored
  // result.
  if (exit_) return exit_;
  if (pid_ < 0) return std::unexpected(std::string("no process"));
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, WNOHANG);
  } while (r < 0 && errno == EINTR);
  if (r < 0) return std::unexpected(errno_text(errno));
  if (r == 0) return std::optional<ExitStatus>();
  exit_ = from_wait_status(status);
  return exit_;
}

void ChildProcess::terminate() {
  if (pid_ < 0 || exit_) return;
  ::kill(pid_, SIGKILL);
  int status = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &status, 0);
  } while (r < 0 && errno == EINTR);
  if (r == pid_) exit_ = from_wait_status(status);
  // Cleared even when the wait failed, so a later call does not signal this pid again.
  pid_ = -1;
}

}  // namespace pelquora::app::vision
