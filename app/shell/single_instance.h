// Single instance for the desktop window and the loopback mode: the first process listens on a
// per-user local socket; a second launch hands it its arguments and folder and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace pelquora::app::shell {

using SecondInstanceCallback = std::function<void(std::vector<std::string> argv, std::string cwd)>;

// Where the first process takes the hand-overs of later launches.
enum class HandOverContext {
  kMainContext,  // the GLib main context, which the caller runs (the window's event loop)
  kOwnThread,    // a thread of the guard's own (a process without a GLib event loop)
};

class SingleInstance {
 public:
  ~SingleInstance();
  // nullptr when another instance is running (this process's arguments were handed to it).
  // The callback runs on the context that `where` names. Hand-overs from other users are
  // ignored.
  static std::unique_ptr<SingleInstance> acquire(
      const std::string& name, int argc, char** argv, SecondInstanceCallback on_second,
      HandOverContext where = HandOverContext::kMainContext);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelquora::app::shell
