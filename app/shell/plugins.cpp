/*
 * Runs the plugin commands a page may call: a command passes the access check first, then is
 * matched by name. Opening a URL is done here by starting a child process, while dialogs are
 * handed to the host along with the reply callback. Each path either calls the reply once, with a
 * JSON text or an error, or moves it to the host.
 */
#include "app/shell/plugins.h"

#include <spawn.h>
#include <sys/wait.h>

#include <cstring>
#include <thread>
#include <vector>

#include "app/app_config.h"
#include "app/child_environment.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::shell {

namespace json = trevanoke::base::json;

std::expected<void, std::string> open_url_with_system(const std::string& url) {
  std::vector<char*> argv = {const_cast<char*>("xdg-open"), const_cast<char*>(url.c_str()),
                             nullptr};
  pid_t pid = 0;
  ChildEnvironment env;
  // The URL is one argv entry and no shell parses it. The error comes back as the return value,
  // not in errno; zero means the child started, not that the URL opened.
  int rc = posix_spawnp(&pid, "xdg-open", nullptr, nullptr, argv.data(), env.envp());
  if (rc != 0) return std::unexpected("Could not open url: " + std::string(std::strerror(rc)));
  // Reap the child without making the caller wait for it.
  std::thread([pid] {
    // Without this wait the exited child would stay a zombie.
    int status = 0;
    waitpid(pid, &status, 0);
  }).detach();
  return {};
}

void run_plugin_command(std::string_view name, std::string args_json, bool local_page,
                        PluginHost* host, PluginReply reply) {
  if (!plugin_command_allowed(name, "main", local_page)) {
    reply(std::unexpected(acl_refusal(name)));
    return;
  }
  if (name == "plugin:opener|open_url") {
    auto doc =
        json::parse(args_json.empty() ? std::string_view("{}") : std::string_view(args_json));
    // Text that fails to parse is reported as a missing url too.
    const json::Value* url = doc ? doc->find("url") : nullptr;
    if (!url) {
      reply(std::unexpected(std::string("command open_url missing required key url")));
      return;
    }
    if (!url->is_string()) {
      reply(std::unexpected(std::string(
          "invalid args `url` for command `open_url`: invalid type: expected a string")));
      return;
    }
    const std::string& text = url->as_string();
    if (!opener_url_allowed(text)) {
      reply(std::unexpected(opener_refusal(text)));
      return;
    }
    auto opened = open_url_with_system(text);
    if (!opened) {
      reply(std::unexpected(opened.error()));
      return;
    }
    reply(std::string("null"));
    return;
  }
  if (name.starts_with("plugin:dialog|")) {
    if (!host) {
      reply(std::unexpected(std::string("dialogs are not available in the loopback mode")));
      return;
    }
    // "plugin:dialog|open" reaches the host as "open".
    host->dialog(name.substr(std::strlen("plugin:dialog|")), std::move(args_json),
                 std::move(reply));
    return;
  }
  reply(std::unexpected("Command " + std::string(name) + " is not available in this window shell"));
}

}  // namespace pelquora::app::shell
