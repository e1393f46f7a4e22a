// The desktop window transport: GTK 3 with WebKitGTK 4.1, the asset and image schemes, IPC
// through a script message handler, events, dialogs, the opener, file drops and single
// instance.
#pragma once

#include <expected>
#include <functional>
#include <memory>
#include <string>

#include "app/app_state.h"
#include "app/events.h"

namespace pelquora::app::shell {

// The setup step, run once when the event loop starts; it gets the window's event sink.
using SetupStep = std::function<std::expected<std::shared_ptr<AppState>, std::string>(
    std::shared_ptr<EventSink> events)>;

struct WindowRunOptions {
  SetupStep setup;
  // The name of the single-instance socket (per user and data folder).
  std::string instance_name;
  // Smoke mode: once the page has loaded, check the bridge, the policy and one command, print
  // "smoke-result: JSON" and quit (a hard timeout prints "smoke-timeout").
  bool smoke = false;
};

// Runs the desktop application until the window closes; gives the process's exit code.
int run_window_application(int argc, char** argv, const WindowRunOptions& options);

}  // namespace pelquora::app::shell
