// Helpers shared by the application's tests: a temporary folder, an environment override and a
// recording event sink.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "app/events.h"

namespace pelquora::app::testing {

class TempDir {
 public:
  TempDir() {
    std::random_device rd;
    path_ = std::filesystem::temp_directory_path() /
            ("pelquora-test-" + std::to_string(rd()) + std::to_string(rd()));
    std::filesystem::create_directories(path_);
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::filesystem::path& path() const { return path_; }

 private:
  std::filesystem::path path_;
};

// A folder no file can be written into for the life of the object, as a locked card or a
// read-only share is, for root too: without root its write permission goes; as root it is bound
// read-only onto itself, else made immutable. `ok()` says whether a write there now fails.
class UnwritableFolder {
 public:
  explicit UnwritableFolder(std::filesystem::path folder) : folder_(std::move(folder)) {
    const std::string quoted = "'" + folder_.string() + "'";
    if (::geteuid() != 0) {
      std::filesystem::permissions(folder_, std::filesystem::perms::owner_write,
                                   std::filesystem::perm_options::remove);
      undo_ = "chmod u+w " + quoted;
    } else if (std::system(
                   ("mount --bind -o ro " + quoted + " " + quoted + " 2>/dev/null").c_str()) == 0) {
      undo_ = "umount " + quoted;
    } else if (std::system(("chattr +i " + quoted + " 2>/dev/null").c_str()) == 0) {
      undo_ = "chattr -i " + quoted;
    }
    const std::filesystem::path probe = folder_ / ".probe";
    ok_ = !undo_.empty() && !std::ofstream(probe);
    std::error_code ec;
    if (!ok_) std::filesystem::remove(probe, ec);
  }
  ~UnwritableFolder() {
    if (!undo_.empty()) (void)std::system((undo_ + " 2>/dev/null").c_str());
  }
  UnwritableFolder(const UnwritableFolder&) = delete;
  UnwritableFolder& operator=(const UnwritableFolder&) = delete;
  bool ok() const { return ok_; }

 private:
  std::filesystem::path folder_;
  std::string undo_;
  bool ok_ = false;
};

// Sets (or with nullopt unsets) an environment variable for the life of the object.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = getenv(name_.c_str())) old_ = old;
    if (value) {
      setenv(name_.c_str(), value->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      unsetenv(name_.c_str());
    }
  }

 private:
  std::string name_;
  std::optional<std::string> old_;
};

class RecordingSink : public EventSink {
 public:
  void emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex);
    events.emplace_back(std::string(name), std::move(payload));
  }
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> events;
};

}  // namespace pelquora::app::testing
