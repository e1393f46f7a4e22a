// Single instance for the desktop window: the first process listens on a per-user local
// socket; a second launch hands it its arguments and folder and ends.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelquora::app::shell {

using SecondInstanceCallback =
    std::function<void(std::vector<std::string> argv, std::string cwd)>;

class SingleInstance {
 public:
  ~SingleInstance();
  // nullptr when another instance is running (this process's arguments were handed to it).
  // The callback runs on the GLib main context of the first process.
  static std::unique_ptr<SingleInstance> acquire(const std::string& name, int argc, char** argv,
                                                 SecondInstanceCallback on_second);

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace pelquora::app::shell
