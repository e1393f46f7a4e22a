/*
 * Supplies the application's fixed settings, decides which plug-in commands and URLs are
 * permitted, and turns request paths into decompressed front-end assets. The settings and the
 * command table are each built once, on first use, and shared as const references. A permission
 * check finds its key in the table, then matches the window label as a glob. An asset request is
 * trimmed, decoded, tried under several names and inflated; an HTML result also gets the policy
 * from the settings, extended with the found key's script hashes.
 */
#include "app/app_config.h"

#include <zlib.h>

#include <algorithm>

#include "app/generated_assets.h"
#include "app/photo_id.h"
#include "trevanoke/base/product.h"

namespace pelquora::app {

const ApplicationSettings& application_settings() {
  static const ApplicationSettings settings = [] {
    ApplicationSettings s;
    namespace product = trevanoke::base;
    s.product = ProductInfo{
        std::string(product::kProductName),
        std::string(product::kProductVersion),
        {product::kProductVersionMajor, product::kProductVersionMinor,
         product::kProductVersionPatch},
        "com.pelquora.editor",
        std::string(product::kProductName) +
            " \u2014 fast, cross-platform local AI culling, AI auto-adjust, RAW touch-up, "
            "Lightroom XMP round-trip, and Pelquora Galleries delivery.",
        std::string(product::kProductPackageName)};
    MainWindowSettings w{};
    // This label has to match the window name that AllowedCommand holds by default; with another
    // one plugin_command_allowed would refuse this window's plug-in commands.
    w.label = "main";
    w.create_at_start = true;
    w.start_page = "index.html";
    w.title = std::string(product::kProductName);
    w.width = 1440;
    w.height = 900;
    w.min_width = 1080;
    w.min_height = 700;
    w.centered = true;
    w.dark_theme = true;
    w.background = Rgba{20, 20, 22, 255};
    w.resizable = w.maximizable = w.minimizable = w.closable = true;
    w.decorations = true;
    w.visible = w.focused = true;
    w.fullscreen = w.maximized = w.transparent = w.always_on_top = false;
    w.drag_drop = true;
    w.zoom_hotkeys = false;
    s.windows.push_back(w);
    // The two HTTPS origins of the maker's web services are deployment settings; this build
    // names none.
    s.security.content_security_policy =
        "default-src 'self'; "
        "img-src 'self' data: blob: pelquora-img: http://pelquora-img.localhost "
        "https://pelquora-img.localhost; "
        "style-src 'self' 'unsafe-inline'; "
        "connect-src 'self' ipc: http://ipc.localhost";
    s.security.freeze_prototype = false;
    s.security.rewrite_policy = true;
    s.security.asset_protocol = false;
    s.dev_url = "http://localhost:1420/";
    s.frontend_dist = "ui/dist";
    s.plugins["deep-link"] = R"({"desktop":{"schemes":["pelquora-editor"]}})";
    return s;
  }();
  return settings;
}

// ---- Command permissions ----

const CommandAllowList& command_allow_list() {
  // Splits each space-separated list into keys, so "close" under "resources" becomes
  // "plugin:resources|close". Where a list runs over several literals, each but the last needs its
  // trailing space, or the two names at the join would fuse into one wrong key.
  static const CommandAllowList table = [] {
    static constexpr std::pair<std::string_view, std::string_view> kPlugins[] = {
        {"app",
         "bundle_type identifier name register_listener remove_listener "
         "supports_multiple_windows version shell_version"},
        {"dialog", "message open save"},
        {"event", "emit emit_to listen unlisten"},
        {"image", "from_bytes from_path new rgba size"},
        {"menu",
         "append create_default get insert is_checked is_enabled items new popup "
         "prepend remove remove_at set_accelerator set_as_app_menu "
         "set_as_help_menu_for_nsapp set_as_window_menu set_as_windows_menu_for_nsapp "
         "set_checked set_enabled set_icon set_text text"},
        {"opener", "open_url reveal_item_in_dir"},
        {"path",
         "basename dirname extname is_absolute join normalize resolve "
         "resolve_directory resolve_external_bin"},
        {"resources", "close"},
        {"tray",
         "get_by_id new remove_by_id set_icon set_icon_as_template set_icon_templated "
         "set_icon_with_as_template set_menu set_native_icon "
         "set_show_menu_on_left_click set_show_menu_on_right_click set_temp_dir_path "
         "set_title set_tooltip set_visible show_menu"},
        {"webview", "get_all_webviews internal_toggle_devtools webview_position webview_size"},
        {"window",
         "activity_name available_monitors current_monitor cursor_position "
         "get_all_windows inner_position inner_size internal_toggle_maximize "
         "is_always_on_top is_closable is_decorated is_enabled is_focused "
         "is_fullscreen is_maximizable is_maximized is_minimizable is_minimized "
         "is_resizable is_visible monitor_from_point outer_position outer_size "
         "primary_monitor scale_factor scene_identifier start_dragging theme title"},
    };
    CommandAllowList t;
    for (auto [plugin, commands] : kPlugins) {
      std::size_t pos = 0;
      while (pos < commands.size()) {
        std::size_t end = commands.find(' ', pos);
        if (end == std::string_view::npos) end = commands.size();
        if (end > pos) {
          std::string key =
              "plugin:" + std::string(plugin) + "|" + std::string(commands.substr(pos, end - pos));
          // The default entry admits the application's own pages in the window "main"; a name
          // listed twice would merely gain an equal second entry.
          t[key].push_back(AllowedCommand{});
        }
        pos = end + 1;
      }
    }
    return t;
  }();
  return table;
}

// Remembers just the latest star and, on a mismatch, goes back to let it take one more character,
// so no recursion is needed. With "ma*n" and "main" the star first takes nothing, "i" fails
// against "n", the star then takes "i", and the last "n" matches.
bool glob_match(std::string_view p, std::string_view s) {
  std::size_t pi = 0, si = 0, star = std::string_view::npos, mark = 0;
  while (si < s.size()) {
    if (pi < p.size() && (p[pi] == '?' || p[pi] == s[si])) {
      ++pi, ++si;
    } else if (pi < p.size() && p[pi] == '*') {
      star = pi++;
      mark = si;
    } else if (star != std::string_view::npos) {
      pi = star + 1;
      si = ++mark;
    } else {
      return false;
    }
  }
  while (pi < p.size() && p[pi] == '*') ++pi;
  // Once trailing stars are passed over, any pattern left means failure: "main?" does not match
  // "main".
  return pi == p.size();
}

// One entry for the key must pass both the page test and the window test. A key missing from the
// table is refused, so a new plug-in command works only after it is listed in command_allow_list.
bool plugin_command_allowed(std::string_view key, std::string_view window_label, bool local_page) {
  const auto& table = command_allow_list();
  auto it = table.find(key);
  if (it == table.end()) return false;
  for (const AllowedCommand& use : it->second) {
    if (use.local_only && !local_page) continue;
    for (const auto& pattern : use.windows) {
      if (glob_match(pattern, window_label)) return true;
    }
  }
  return false;
}

std::string acl_refusal(std::string_view key) {
  return "Command " + std::string(key) + " not allowed by ACL";
}

// The comparison is exact, case included, so both "file:" and "MAILTO:" are refused.
bool opener_url_allowed(std::string_view url) {
  static constexpr std::string_view kAllowed[] = {"mailto:", "tel:", "http://", "https://"};
  for (auto prefix : kAllowed) {
    if (url.starts_with(prefix)) return true;
  }
  return false;
}

std::string opener_refusal(std::string_view url) {
  return "Not allowed to open url " + std::string(url);
}

// ---- Assets ----

std::string percent_decode(std::string_view s) {
  // Bytes are gathered first and checked as UTF-8 only at the end, because one character may span
  // several escapes: "%C3%A9" is two bytes but a single letter.
  std::string raw;
  raw.reserve(s.size());
  auto hex = [](char c) -> int {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
  };
  for (std::size_t i = 0; i < s.size(); ++i) {
    // An escape needs two hex digits after the sign; a cut-off or malformed one such as "%4" or
    // "%zz" is copied as it stands.
    if (s[i] == '%' && i + 2 < s.size()) {
      int a = hex(s[i + 1]), b = hex(s[i + 2]);
      if (a >= 0 && b >= 0) {
        raw.push_back(static_cast<char>(a * 16 + b));
        i += 2;
        continue;
      }
    }
    raw.push_back(s[i]);
  }
  return utf8_replace_invalid(raw);
}

// Compares the whole ending, so ".json" is not taken for ".js" and the table's order does not
// matter.
std::string_view mime_for_key(std::string_view key) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html"},        {".js", "text/javascript"},
      {".css", "text/css"},          {".svg", "image/svg+xml"},
      {".png", "image/png"},         {".ico", "image/x-icon"},
      {".json", "application/json"}, {".woff2", "font/woff2"},
      {".woff", "font/woff"},        {".webmanifest", "application/manifest+json"},
      {".map", "application/json"},  {".txt", "text/plain"},
  };
  for (auto [ext, mime] : kTypes) {
    if (key.ends_with(ext)) return mime;
  }
  return "application/octet-stream";
}

namespace {

const generated::EmbeddedAsset* find_asset(std::string_view key) {
  for (std::size_t i = 0; i < generated::kAssetCount; ++i) {
    if (generated::kAssets[i].key == key) return &generated::kAssets[i];
  }
  return nullptr;
}

// Needs raw_size to be the exact decompressed size: it sizes the buffer, and zlib writes the
// length it produced back into len. A damaged stream, or one longer or shorter than recorded,
// gives nullopt rather than a partial body.
std::optional<std::string> inflate(const generated::EmbeddedAsset& a) {
  std::string out(a.raw_size, '\0');
  uLongf len = static_cast<uLongf>(a.raw_size);
  int rc = uncompress(reinterpret_cast<Bytef*>(out.data()), &len,
                      reinterpret_cast<const Bytef*>(a.compressed.data()),
                      static_cast<uLong>(a.compressed.size()));
  if (rc != Z_OK || len != a.raw_size) return std::nullopt;
  return out;
}

}  // namespace

// A key without an entry of its own gets the global hashes alone; the result is empty when neither
// kind exists.
std::vector<std::string> script_hashes_for(std::string_view key) {
  std::vector<std::string> out;
  for (std::size_t i = 0; i < generated::kGlobalScriptHashCount; ++i) {
    out.emplace_back(generated::kGlobalScriptHashes[i]);
  }
  for (std::size_t i = 0; i < generated::kPageHashCount; ++i) {
    const auto& page = generated::kPageHashes[i];
    if (page.key != key) continue;
    for (std::size_t j = 0; j < page.count; ++j) out.emplace_back(page.hashes[j]);
  }
  return out;
}

// Takes the policy apart into directives and joins them again in the same order, dropping empty
// parts and extra spaces. Without hashes no script-src is added.
std::string build_policy_header(std::string_view policy, std::string_view key) {
  struct Directive {
    std::string name;
    std::vector<std::string> sources;
  };
  std::vector<Directive> directives;
  std::size_t pos = 0;
  while (pos <= policy.size()) {
    std::size_t end = policy.find(';', pos);
    if (end == std::string_view::npos) end = policy.size();
    std::string_view part = policy.substr(pos, end - pos);
    std::vector<std::string> words;
    std::size_t w = 0;
    while (w < part.size()) {
      while (w < part.size() && part[w] == ' ') ++w;
      std::size_t e = part.find(' ', w);
      if (e == std::string_view::npos) e = part.size();
      if (e > w) words.emplace_back(part.substr(w, e - w));
      w = e;
    }
    if (!words.empty()) {
      Directive d{words.front(), {}};
      d.sources.assign(words.begin() + 1, words.end());
      directives.push_back(std::move(d));
    }
    pos = end + 1;
  }
  std::vector<std::string> hashes = script_hashes_for(key);
  if (!hashes.empty()) {
    auto it = std::find_if(directives.begin(), directives.end(),
                           [](const Directive& d) { return d.name == "script-src"; });
    // Browsers use default-src for scripts only while script-src is absent, so a new script-src
    // must bring its own 'self' or the page's script files would be blocked. With one hash H,
    // "default-src 'self'" becomes "default-src 'self'; script-src 'self' H".
    if (it == directives.end()) {
      directives.push_back({"script-src", {}});
      it = directives.end() - 1;
    }
    if (std::find(it->sources.begin(), it->sources.end(), "'self'") == it->sources.end()) {
      it->sources.insert(it->sources.begin(), "'self'");
    }
    for (auto& h : hashes) it->sources.push_back(h);
  }
  std::string out;
  for (const auto& d : directives) {
    if (!out.empty()) out += "; ";
    out += d.name;
    for (const auto& s : d.sources) out += " " + s;
  }
  return out;
}

// Unknown paths end at the start page, so a front-end route without a file of its own still loads
// the application. The path "/" loses its slash, becomes empty and maps to "/index.html". A body
// that fails to decompress also gives nullopt.
std::optional<AssetResponse> lookup_asset(std::string_view request_path, std::string_view origin) {
  std::string_view path = request_path;
  std::size_t cut = path.find_first_of("?#");
  // The query and fragment go before decoding, so an encoded "%3F" stays part of the name instead
  // of starting a query.
  if (cut != std::string_view::npos) path = path.substr(0, cut);
  if (path.ends_with('/')) path.remove_suffix(1);
  std::string decoded = percent_decode(path);
  std::string_view rest = decoded;
  if (rest.starts_with('/')) rest.remove_prefix(1);
  std::string key = "/" + std::string(rest.empty() ? std::string_view("index.html") : rest);

  const generated::EmbeddedAsset* found = nullptr;
  std::string found_key;
  for (const std::string& candidate :
       {key, key + ".html", key + "/index.html", std::string("/index.html")}) {
    if ((found = find_asset(candidate))) {
      found_key = candidate;
      break;
    }
  }
  if (!found) return std::nullopt;
  auto body = inflate(*found);
  if (!body) return std::nullopt;
  AssetResponse r;
  r.key = found_key;
  // The type and the policy hashes follow the key found, not the one requested: "/cull" answered
  // by "/cull.html" counts as HTML.
  r.mime = std::string(mime_for_key(found_key));
  r.body = std::move(*body);
  r.allow_origin = std::string(origin);
  if (r.mime == "text/html") {
    r.content_security_policy =
        build_policy_header(application_settings().security.content_security_policy, found_key);
  }
  return r;
}

}  // namespace pelquora::app
