// The program's entry: the desktop window, or with --serve the loopback mode.
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "app/commands.h"
#include "app/data_folder.h"
#include "app/dispatcher.h"
#include "app/library/library_database.h"
#include "app/memory.h"
#include "app/setup.h"
#include "app/shell/loopback_server.h"
#include "app/shell/single_instance.h"
#include "app/shell/window.h"
#include "trevanoke/base/digest.h"

namespace {

using namespace pelquora::app;

constexpr const char* kUsage =
    "usage: pelquora [--serve [--port PORT]]\n"
    "  (no option)   open the desktop window\n"
    "  --serve       serve the application on http://127.0.0.1 for a browser\n"
    "  --port PORT   the port of --serve (default: a random free port)\n"
    "  --smoke-test  open the window, check the page and one command, print the result, quit\n";

SetupOptions setup_options(const AppFolders& folders, std::shared_ptr<EventSink> events) {
  return SetupOptions{folders, std::move(events), resolve_resource_dir(), make_service_factory()};
}

std::string instance_name(const AppFolders& folders);

int g_exit_pipe[2] = {-1, -1};

extern "C" void on_exit_signal(int) {
  const int saved = errno;
  const char byte = 1;
  [[maybe_unused]] ssize_t n = write(g_exit_pipe[1], &byte, 1);
  errno = saved;
}

int run_serve(const AppFolders& folders, uint16_t port, int argc, char** argv) {
  // SIGINT and SIGTERM end the server through a handler that writes to a pipe the main thread
  // waits on. A mask alone is not enough: libraries start threads before main (WebKit's
  // JavaScript engine does), those threads keep the signals unblocked, and the default action
  // would kill the process there without the exit step. Threads started from here on block the
  // signals, so the handler runs on the main thread or on one of those early threads.
  if (pipe2(g_exit_pipe, O_CLOEXEC) != 0) {
    std::fprintf(stderr, "Pelquora Editor: could not create the exit pipe\n");
    return 1;
  }
  struct sigaction action {};
  action.sa_handler = on_exit_signal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  sigaction(SIGINT, &action, nullptr);
  sigaction(SIGTERM, &action, nullptr);
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  // One process per data folder, the window's guard: a second one (window or server) stops.
  auto instance = shell::SingleInstance::acquire(
      instance_name(folders), argc, argv, [](std::vector<std::string>, std::string) {},
      shell::HandOverContext::kOwnThread);
  if (!instance) {
    std::fprintf(stderr,
                 "Pelquora Editor: another instance is already running on the data folder %s\n",
                 folders.data_dir.c_str());
    return 1;
  }

  shell::LoopbackOptions options;
  options.port = port;
  if (const char* token = std::getenv("PELQUORA_SERVE_TOKEN"); token && *token)
    options.token = token;
  auto server = std::make_shared<shell::LoopbackServer>(options);

  auto state = setup_application(setup_options(folders, server));
  if (!state) {
    std::fprintf(stderr, "Pelquora Editor: %s\n", state.error().c_str());
    return 1;
  }
  std::shared_ptr<AppState> app = *state;
  // The dispatcher lives until the process ends: command tasks may outlive the server.
  auto* dispatcher = new Dispatcher([app] { return app; }, server);
  register_all_commands(*dispatcher);
  server->set_dispatcher(dispatcher);
  auto started = server->start();
  if (!started) {
    std::fprintf(stderr, "Pelquora Editor: %s\n", started.error().c_str());
    return 1;
  }
  std::printf("Pelquora Editor is serving at %s\n", server->url().c_str());
  std::fflush(stdout);

  pthread_sigmask(SIG_UNBLOCK, &signals, nullptr);
  char byte = 0;
  while (read(g_exit_pipe[0], &byte, 1) < 0 && errno == EINTR) {
  }
  handle_exit(*app);
  server->stop();
  // The library is closed once its last statement has run, so the stop leaves it whole in its
  // file.
  if (library::Library* library = library::library_of(*app)) library->close();
  return 0;
}

std::string instance_name(const AppFolders& folders) {
  // One instance per user and data folder, however its path is written.
  auto digest = trevanoke::base::sha256(canonical_folder(folders.data_dir).string());
  std::string name = "pelquora-editor-" + std::to_string(getuid()) + "-" +
                     trevanoke::base::to_hex(std::span<const uint8_t>(digest.data(), 8));
  return name;
}

}  // namespace

PELQUORA_RESTART_WITH_HUGE_PAGES;

int main(int argc, char** argv) {
  pelquora::app::finish_huge_page_restart();
  pelquora::app::bound_allocator_arenas();
  pelquora::app::return_large_blocks_when_freed();
  bool serve = false;
  bool smoke = false;
  uint16_t port = 0;
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--serve") {
      serve = true;
    } else if (arg == "--port" && i + 1 < argc) {
      std::string_view value = argv[++i];
      unsigned parsed = 0;
      auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), parsed);
      if (ec != std::errc() || end != value.data() + value.size() || parsed == 0 ||
          parsed > 65535) {
        std::fprintf(stderr, "Pelquora Editor: invalid port %s\n", argv[i]);
        return 2;
      }
      port = static_cast<uint16_t>(parsed);
    } else if (arg == "--smoke-test") {
      smoke = true;
    } else if (arg == "--help" || arg == "-h") {
      std::fputs(kUsage, stdout);
      return 0;
    } else if (!arg.starts_with("-")) {
      // Paths and links from a file manager or the desktop: a second launch hands them to the
      // running instance, which brings its window forward.
    } else {
      std::fprintf(stderr, "Pelquora Editor: unknown option %s\n%s", argv[i], kUsage);
      return 2;
    }
  }

  auto folders = resolve_app_folders();
  if (!folders) {
    std::fprintf(stderr, "Pelquora Editor: %s\n", folders.error().c_str());
    return 1;
  }
  int code = 0;
  if (serve) {
    code = run_serve(*folders, port, argc, argv);
  } else {
    shell::WindowRunOptions options;
    options.instance_name = instance_name(*folders);
    options.smoke = smoke;
    AppFolders f = *folders;
    options.setup = [f](std::shared_ptr<EventSink> events) {
      return setup_application(setup_options(f, std::move(events)));
    };
    code = shell::run_window_application(argc, argv, options);
  }
  // Background tasks are not waited for.
  std::fflush(stdout);
  std::fflush(stderr);
  std::_Exit(code);
}
