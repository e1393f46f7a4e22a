// The sink through which the application sends named events with JSON payloads to the page
// (every web view of the window, or every event stream of the loopback server).
#pragma once

#include <string>
#include <string_view>

namespace pelquora::app {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends a payload that is already JSON text. Safe to call from any thread.
  virtual void emit(std::string_view name, std::string payload_json) = 0;
};

// Event names the shell accepts: non-empty, at most 128 bytes, ASCII letters, digits and
// "-", "/", ":", "_".
bool is_valid_event_name(std::string_view name);

}  // namespace pelquora::app
