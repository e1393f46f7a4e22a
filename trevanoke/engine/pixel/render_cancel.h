// The cancellation of a render: "Render superseded", the test of the cancel flag and its copy,
// shared by every render step.
#pragma once

#include <optional>
#include <string_view>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"

namespace trevanoke::engine {

inline constexpr std::string_view kRenderSuperseded = "Render superseded";
// "Render superseded": the cancel flag was set.
base::Error render_superseded();
// The flag is given and set.
inline bool is_cancelled(const base::CancelFlag* cancel) {
  return cancel != nullptr && cancel->is_cancelled();
}
// Nothing, or "Render superseded" when the flag is given and set.
inline base::Status superseded_if(const base::CancelFlag* cancel) {
  if (is_cancelled(cancel)) return std::unexpected(render_superseded());
  return {};
}
// A copy of the flag, for the steps that keep one.
inline std::optional<base::CancelFlag> cancel_flag_of(const base::CancelFlag* cancel) {
  if (cancel == nullptr) return std::nullopt;
  return *cancel;
}

}  // namespace trevanoke::engine
