// The application as the served app composes it, for tests that drive it through its commands:
// start-up on data, cache and resource folders under one folder, every command registered; its
// state in `state_out` when given, its events sent to `events` when given.
#pragma once

#include <expected>
#include <filesystem>
#include <memory>
#include <string>

#include "app/commands.h"
#include "app/dispatcher.h"
#include "app/setup.h"

namespace pelquora::app::testing {

inline std::expected<std::unique_ptr<Dispatcher>, std::string> composed_app(
    const std::filesystem::path& root, std::shared_ptr<AppState>* state_out = nullptr,
    std::shared_ptr<EventSink> events = nullptr) {
  auto state = setup_application(SetupOptions{
      {root / "data", root / "cache"}, events, root / "resources", make_service_factory()});
  if (!state) return std::unexpected(state.error());
  if (state_out) *state_out = *state;
  auto dispatcher = std::make_unique<Dispatcher>([s = *state] { return s; }, std::move(events));
  register_all_commands(*dispatcher);
  return dispatcher;
}

}  // namespace pelquora::app::testing
