#include "trevanoke/engine/pixel/render_cancel.h"

#include <string>

namespace trevanoke::engine {

base::Error render_superseded() {
  return base::make_error(base::ErrorKind::kCancelled, std::string(kRenderSuperseded));
}

}  // namespace trevanoke::engine
