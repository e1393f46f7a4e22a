/*
 * Finds, starts, reuses and stops the one model server process that the state holds. A request
 * asks for access first: a server that still runs is handed out at once, otherwise the runtime and
 * model files are hashed, a process is spawned on a fresh port with a fresh key, and its health
 * check is polled until it answers. Two locks divide the work: the start lock is held for a whole
 * start, so that two callers can't launch two servers, while the server lock guards the stored
 * server and is taken only briefly. The idle stop drops the stored server under that same server
 * lock.
 */
#include "app/vision/vlm_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <system_error>
#include <thread>

#include "app/vision/child_process.h"
#include "app/vision/vision_http.h"
#include "app/vision/vlm_answers.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::vision {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

// Binds 127.0.0.1 port 0, reads the port the system chose and closes the listener again.
std::expected<uint16_t, std::string> free_loopback_port() {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::unexpected("Could not bind local loopback port: " + errno_text(errno));
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  address.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) != 0) {
    // Kept before the close, which may overwrite errno and so change the reported cause.
    const int error = errno;
    ::close(fd);
    return std::unexpected("Could not bind local loopback port: " + errno_text(error));
  }
  // The bind asked for port 0, so the address must be read back to learn the real port; it comes
  // in network byte order, hence the ntohs below.
  socklen_t length = sizeof address;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    const int error = errno;
    ::close(fd);
    return std::unexpected("Could not read bound port: " + errno_text(error));
  }
  ::close(fd);
  return ntohs(address.sin_port);
}

// Appends the lowest bytes of the value, least significant first: 0x0102 with 4 bytes gives 02 01
// 00 00. The count must not exceed 16, the width of the value.
void put_le(std::vector<uint8_t>& out, unsigned __int128 value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

std::expected<void, std::string> check_model_file(const fs::path& path,
                                                  const VisionFileSource& source) {
  const std::string name = path.filename().string();
  auto digest = trevanoke::base::sha256_file(path);
  if (!digest) return std::unexpected("Could not check " + name + ": " + digest.error().message);
  // The digests are compared as text, so the pinned one must be written in the same letter case as
  // to_hex produces. A file that can't be read gets its own message above, as a new download is
  // advised only for a mismatch.
  if (trevanoke::base::to_hex(*digest) != source.sha256) {
    return std::unexpected(name +
                           " does not match its pinned SHA-256 digest; remove the Vision model "
                           "and download it again");
  }
  return {};
}

// The held server while its process runs; an exited one is dropped. Server lock held.
bool reuse_running_server(LocalVlmState& state, ServerAccess& access) {
  if (!state.server) return false;
  // The outer result is the wait itself, the inner one an exit status. Only a successful wait
  // without a status counts as running; a failed wait drops the server just as an exit does.
  auto exited = state.server->process.try_wait();
  if (exited && !*exited) {
    // Each reuse restarts the idle time that stop_idle_local_vlm_server measures.
    state.server->last_used = Clock::now();
    access = ServerAccess{state.server->port, state.server->api_key};
    return true;
  }
  state.server.reset();
  return false;
}

}  // namespace

std::string to_hex_lower(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out.push_back(kDigits[b >> 4]);
    out.push_back(kDigits[b & 15]);
  }
  return out;
}

// The seed is 16 bytes of time, 4 of process id and 32 of random data, 52 in all; its digest of 32
// bytes becomes a key of 64 digits.
std::string make_launch_api_key() {
  std::vector<uint8_t> seed;
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(since_epoch).count();
  put_le(seed, nanos > 0 ? static_cast<unsigned __int128>(nanos) : 0, 16);
  put_le(seed, static_cast<uint32_t>(::getpid()), 4);
  uint64_t random[4] = {};
  std::size_t filled = 0;
  auto* bytes = reinterpret_cast<uint8_t*>(random);
  while (filled < sizeof random) {
    const ssize_t n = ::getrandom(bytes + filled, sizeof random - filled, 0);
    // A signal may interrupt the call before it delivers anything, and a call may deliver only
    // part; the loop asks again for the remaining bytes.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    filled += static_cast<std::size_t>(n);
  }
  for (uint64_t r : random) put_le(seed, r, 8);
  const trevanoke::base::Sha256Digest digest = trevanoke::base::sha256(seed);
  return to_hex_lower(digest);
}

std::string last_log_line(std::string_view tail) {
  // The tail is cut at a byte count, so it may begin inside a character; the text is made valid
  // UTF-8 first. The views below point into this string.
  std::string text = trevanoke::base::utf8_lossy(tail);
  std::string_view rest(text);
  std::string_view last;
  while (!rest.empty()) {
    const std::size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    line = trevanoke::base::trim(line);
    // Blank lines never replace the last hit: "load\r\nfailed\r\n\r\n" gives "failed".
    if (!line.empty()) last = line;
  }
  return first_characters(last, 180);
}

std::string startup_exit_message(const ExitStatus& status, const fs::path& log) {
  std::string line;
  std::ifstream in(log, std::ios::binary);
  if (in) {
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (!in.bad()) {
      // A log of 3000 bytes is read from offset 1976, a log shorter than 1024 bytes from its
      // start. An unreadable log leaves the line empty and selects the message without one.
      const std::size_t keep = std::min<std::size_t>(text.size(), 1024);
      line = last_log_line(std::string_view(text).substr(text.size() - keep));
    }
  }
  if (line.empty())
    return "Local Vision engine exited unexpectedly during startup (" + status.describe() + ").";
  return "Local Vision engine exited during startup (" + status.describe() + "): " + line;
}

std::expected<void, std::string> verify_before_launch(const LocalVlmState& state,
                                                      const VisionRuntimeVariant& variant) {
  // Three outcomes: an error reading the configuration, no configuration because Vision is not set
  // up, or the pinned digests of both model files. The checks after it stop at the first failure.
  auto config = vision_config(state);
  if (!config) return std::unexpected(config.error());
  if (!*config) return std::unexpected(std::string(kVisionNotSetUp));
  auto runtime = verify_installed_runtime(runtime_folder(state), variant.sha256);
  if (!runtime) return runtime;
  auto encoder = check_model_file(state.folder / kImageEncoderFileName, (*config)->image_encoder);
  if (!encoder) return encoder;
  return check_model_file(state.folder / kModelFileName, (*config)->model);
}

std::expected<VlmServer, std::string> start_local_vlm_server(LocalVlmState& state,
                                                             std::string_view gpu_layers,
                                                             const CancelFlag& cancel) {
  auto port = free_loopback_port();
  if (!port) return std::unexpected(port.error());
  std::string key = make_launch_api_key();

  const fs::path log = state.folder / kServerLogName;
  // Truncated at each launch, so startup_exit_message quotes this launch and not an earlier one.
  // If the open fails, the launch is still attempted with -1 as the descriptor.
  const int log_fd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // The two model paths must stay the ones verify_before_launch hashed; otherwise the server would
  // load files that were not checked.
  SpawnRequest request{
      .program = server_program_path(state),
      .arguments = {"--host", "127.0.0.1", "--port", std::to_string(*port), "-m",
                    (state.folder / kModelFileName).string(), "--mmproj",
                    (state.folder / kImageEncoderFileName).string(), "-c", "2048", "-ngl",
                    std::string(gpu_layers), "--parallel", "1", "--no-webui"},
      .working_dir = runtime_folder(state),
      // The key stays out of the command line, which every local user can read; the server
      // takes it from its environment. The runtime's libraries lie beside the program.
      .environment = {{"LLAMA_API_KEY", key}, {"LD_LIBRARY_PATH", runtime_folder(state).string()}},
      .stderr_fd = log_fd,
  };
  auto spawned = ChildProcess::spawn(request);
  // Closed before the spawn result is looked at, so that both outcomes release this process's
  // descriptor.
  if (log_fd >= 0) ::close(log_fd);
  if (!spawned) return std::unexpected("Could not launch local Vision engine: " + spawned.error());
  ChildProcess process = std::move(*spawned);

  const VlmServerTimings& timings = state.timings;
  const Clock::time_point started = Clock::now();
  for (;;) {
    if (cancel.is_cancelled() || state.shutting_down.load()) {
      process.terminate();
      return std::unexpected(std::string("Canceled while starting local Vision engine."));
    }
    // The exit is checked before the health request, so a server that died at once is reported
    // with its log line instead of running into the deadline.
    auto exited = process.try_wait();
    if (exited && *exited) return std::unexpected(startup_exit_message(**exited, log));
    if (request_health(*port, key, timings.health_request) == 200) {
      return VlmServer{std::move(process), std::move(key), Clock::now(), *port};
    }
    // Checked only after a failed health request, so the wait can exceed the deadline by about one
    // request and one pause.
    if (Clock::now() - started > timings.start_deadline) {
      process.terminate();
      return std::unexpected(std::string("Timed out starting local Vision engine."));
    }
    std::this_thread::sleep_for(timings.health_pause);
  }
}

std::expected<ServerAccess, std::string> acquire_local_vlm_server(LocalVlmState& state,
                                                                  const CancelFlag& cancel) {
  ServerAccess access;
  {
    std::lock_guard lock(state.server_mutex);
    if (reuse_running_server(state, access)) return access;
  }
  std::lock_guard start(state.start_lock);
  {
    // Looked at again because another caller may have finished its start while this one waited for
    // the start lock.
    std::lock_guard lock(state.server_mutex);
    if (reuse_running_server(state, access)) return access;
  }
  const std::optional<VisionRuntimeVariant> variant = selected_runtime_variant(state);
  if (!variant)
    return std::unexpected(vision_unavailable_reason(state).value_or(std::string(kVisionNotSetUp)));
  // Nothing runs before the files pass their pinned digests, at every launch.
  auto verified = verify_before_launch(state, *variant);
  if (!verified) return std::unexpected(verified.error());

  auto server = start_local_vlm_server(state, variant->uses_gpu ? "99" : "0", cancel);
  // The second attempt keeps the GPU variant's files, already verified, but passes zero GPU
  // layers. It is skipped after a cancel or shutdown, which would otherwise set off another
  // launch.
  if (!server && variant->uses_gpu && !cancel.is_cancelled() && !state.shutting_down.load()) {
    auto cpu = start_local_vlm_server(state, "0", cancel);
    if (!cpu) {
      // The first error was built before the second launch truncated the log, so both causes reach
      // the user.
      return std::unexpected(server.error() + " (CPU fallback also failed: " + cpu.error() + ")");
    }
    server = std::move(cpu);
  }
  if (!server) return std::unexpected(server.error());
  if (state.shutting_down.load()) return std::unexpected(std::string("App is shutting down."));
  std::lock_guard lock(state.server_mutex);
  server->last_used = Clock::now();
  // Copied before the move below, which takes the key out of the local server.
  access = ServerAccess{server->port, server->api_key};
  state.server = std::move(*server);
  return access;
}

bool stop_idle_local_vlm_server(LocalVlmState& state, Clock::time_point now) {
  if (state.active_requests.load() != 0) return false;
  std::lock_guard lock(state.server_mutex);
  if (!state.server) return false;
  // A `now` before the last use counts as no idle time. Fractions are cut off: with a limit of 60
  // seconds, 59.9 seconds count as 59 and the server stays, while exactly 60 stops it.
  const auto idle =
      now > state.server->last_used
          ? std::chrono::duration_cast<std::chrono::seconds>(now - state.server->last_used)
          : std::chrono::seconds(0);
  if (idle < state.timings.idle_limit) return false;
  state.server.reset();
  return true;
}

}  // namespace pelquora::app::vision
