// The window shell's plug-in commands ("plugin:NAME|COMMAND"): the permission check, and the
// dialog and opener commands on top of the transport's host.
#pragma once

#include <expected>
#include <functional>
#include <string>
#include <string_view>

namespace pelquora::app::shell {

using PluginResult = std::expected<std::string, std::string>;  // JSON text or the error
using PluginReply = std::function<void(PluginResult)>;

// What a transport can do for the plug-ins.
class PluginHost {
 public:
  virtual ~PluginHost() = default;
  // Dialogs: `args_json` is the command's whole argument object. Replies later.
  virtual void dialog(std::string_view command, std::string args_json, PluginReply reply) = 0;
};

// Admits and runs one plug-in command for the window "main" showing one of the application's
// own pages. Replies exactly once (possibly later, from the host).
void run_plugin_command(std::string_view name, std::string args_json, bool local_page,
                        PluginHost* host, PluginReply reply);

// Opens a URL with the system's handler (xdg-open, started with an argument vector).
std::expected<void, std::string> open_url_with_system(const std::string& url);

}  // namespace pelquora::app::shell
