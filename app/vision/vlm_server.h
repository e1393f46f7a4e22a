// The local model server process: a free loopback port, the per-launch API key, the launch of
// "llama-server" from the runtime folder (after its files and the model files pass their pinned
// digests), the readiness loop, the reuse of a running server, the GPU-to-CPU retry and the
// idle stop.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <string_view>

#include "app/vision/local_vlm_state.h"

namespace pelquora::app::vision {

// Two lower-case hexadecimal digits per byte, high nibble first.
std::string to_hex_lower(std::span<const uint8_t> bytes);

// A fresh launch key: the SHA-256 (hexadecimal) of the wall-clock nanoseconds, the process id
// and four random 64-bit values.
std::string make_launch_api_key();

// The text of a failed start from the server's log: the last non-blank line of its last 1024
// bytes, at most 180 characters; empty when there is none.
std::string last_log_line(std::string_view log_tail);
// "Local Vision engine exited during startup (STATUS): LINE" or the form without a line.
std::string startup_exit_message(const ExitStatus& status, const std::filesystem::path& log);

// Checks everything that is about to run: the installed runtime against its archive's pinned
// digest and the two model files against theirs.
std::expected<void, std::string> verify_before_launch(const LocalVlmState& state,
                                                      const VisionRuntimeVariant& variant);

// Starts a server and waits until it answers its health check; the server is not stored.
std::expected<VlmServer, std::string> start_local_vlm_server(LocalVlmState& state,
                                                             std::string_view gpu_layers,
                                                             const CancelFlag& cancel);

struct ServerAccess {
  uint16_t port = 0;
  std::string api_key;
};

// The port and key of the running server, starting one (GPU build first, then CPU) if needed.
std::expected<ServerAccess, std::string> acquire_local_vlm_server(LocalVlmState& state,
                                                                  const CancelFlag& cancel);

// Stops a server idle for the state's idle limit at `now` while no request is in flight. True
// when one was stopped.
bool stop_idle_local_vlm_server(LocalVlmState& state, std::chrono::steady_clock::time_point now =
                                                          std::chrono::steady_clock::now());

}  // namespace pelquora::app::vision
