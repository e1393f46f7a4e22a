// The application configuration: product and window settings, the page's security policy, the
// command permission table of the window "main" with the opener's URL scope, and the embedded
// front-end assets with their content-security policy.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace pelquora::app {

struct ProductInfo {
  std::string name;
  std::string version;
  struct SemVer {
    uint32_t major, minor, patch;
  } semver;
  std::string identifier;
  std::string description;
  std::string package_name;
};

struct Rgba {
  uint8_t r, g, b, a;
};

struct MainWindowSettings {
  std::string label;
  bool create_at_start;
  std::string start_page;
  std::string title;
  int width, height;
  int min_width, min_height;
  bool centered;
  bool dark_theme;
  Rgba background;
  bool resizable, maximizable, minimizable, closable;
  bool decorations;
  bool visible, focused;
  bool fullscreen, maximized, transparent, always_on_top;
  bool drag_drop;
  bool zoom_hotkeys;
};

struct PageSecuritySettings {
  std::string content_security_policy;
  bool freeze_prototype;
  bool rewrite_policy;
  bool asset_protocol;
};

struct ApplicationSettings {
  ProductInfo product;
  std::vector<MainWindowSettings> windows;
  PageSecuritySettings security;
  std::string dev_url;
  std::string frontend_dist;
  std::map<std::string, std::string> plugins;  // plug-in name -> JSON settings
};

const ApplicationSettings& application_settings();

// ---- Command permissions ----

struct AllowedCommand {
  bool local_only = true;  // the application's own pages
  std::vector<std::string> windows{"main"};
};
using CommandAllowList = std::map<std::string, std::vector<AllowedCommand>, std::less<>>;

const CommandAllowList& command_allow_list();

// A glob over window labels ("*" any run, "?" one character).
bool glob_match(std::string_view pattern, std::string_view text);

// True when the plug-in command `key` ("plugin:dialog|open") may run for a page of the
// application (`local_page`) in the window `window_label`.
bool plugin_command_allowed(std::string_view key, std::string_view window_label, bool local_page);
std::string acl_refusal(std::string_view key);

// The opener's scope: mailto:, tel:, http:// and https:// URLs.
bool opener_url_allowed(std::string_view url);
std::string opener_refusal(std::string_view url);

// ---- Embedded assets ----

struct AssetResponse {
  std::string key;   // the key found
  std::string mime;  // "text/html", "text/javascript", "text/css", ...
  std::string body;  // decompressed bytes (placeholders replaced for HTML)
  std::optional<std::string> content_security_policy;  // HTML only
  std::string allow_origin;                            // Access-Control-Allow-Origin
};

// The lookup of a request path ("/", "/cull", "/assets/x.js?v=1") against the asset table:
// exact key, key + ".html", key + "/index.html", then "/index.html". `origin` is the page's own
// origin. nullopt when the table lacks even the start page ("asset not found: PATH").
std::optional<AssetResponse> lookup_asset(std::string_view request_path, std::string_view origin);

// The global script hashes followed by the page's own.
std::vector<std::string> script_hashes_for(std::string_view key);

// The policy header of an HTML asset with the script hashes of `key`.
std::string build_policy_header(std::string_view policy, std::string_view key);

std::string_view mime_for_key(std::string_view key);

// Percent-decoding with invalid UTF-8 replaced by U+FFFD.
std::string percent_decode(std::string_view s);

}  // namespace pelquora::app
