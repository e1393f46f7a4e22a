#include "app/app_config.h"

#include <gtest/gtest.h>

#include <span>
#include <string_view>

#include "app/generated_assets.h"

namespace pelquora::app {
namespace {

// The embedded files as the build lists them, which lookup_asset serves from.
std::span<const generated::EmbeddedAsset> embedded_assets() {
  return {generated::kAssets, generated::kAssetCount};
}

TEST(ApplicationSettings, ProductAndWindow) {
  const auto& s = application_settings();
  EXPECT_EQ(s.product.name, "Pelquora AI Editor");
  EXPECT_EQ(s.product.version, "0.3.0");
  EXPECT_EQ(s.product.description.size(), 150u);
  ASSERT_EQ(s.windows.size(), 1u);
  const auto& w = s.windows.front();
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.width, 1440);
  EXPECT_EQ(w.height, 900);
  EXPECT_EQ(w.min_width, 1080);
  EXPECT_EQ(w.min_height, 700);
  EXPECT_EQ(w.background.r, 20);
  EXPECT_EQ(w.background.b, 22);
  EXPECT_TRUE(s.security.content_security_policy.starts_with(
      "default-src 'self'; img-src 'self' data: blob: pelquora-img:"));
}

TEST(CommandAllowList, HoldsTheGrantedCommandsOnly) {
  const auto& table = command_allow_list();
  EXPECT_EQ(table.size(), 103u);
  for (const auto& [key, uses] : table) {
    EXPECT_TRUE(key.starts_with("plugin:")) << key;
    ASSERT_EQ(uses.size(), 1u);
  }
  EXPECT_TRUE(plugin_command_allowed("plugin:dialog|open", "main", true));
  EXPECT_TRUE(plugin_command_allowed("plugin:window|start_dragging", "main", true));
  EXPECT_TRUE(plugin_command_allowed("plugin:opener|open_url", "main", true));
  EXPECT_FALSE(plugin_command_allowed("plugin:dialog|open", "other", true));
  EXPECT_FALSE(plugin_command_allowed("plugin:dialog|open", "main", false));  // remote page
  for (const char* refused :
       {"plugin:window|set_title", "plugin:window|close", "plugin:webview|set_webview_zoom",
        "plugin:deep-link|register", "plugin:deep-link|get_current", "plugin:opener|open_path",
        "plugin:dialog|ask"}) {
    EXPECT_FALSE(plugin_command_allowed(refused, "main", true)) << refused;
  }
  EXPECT_EQ(acl_refusal("plugin:window|close"), "Command plugin:window|close not allowed by ACL");
}

TEST(OpenerScope, WebAndMailLinksOnly) {
  for (const char* ok : {"https://example.com/a", "http://x", "mailto:a@b.c", "tel:+123"}) {
    EXPECT_TRUE(opener_url_allowed(ok)) << ok;
  }
  for (const char* no : {"file:///etc/passwd", "pelquora-img://localhost/x", "javascript:alert(1)",
                         "HTTPS://upper.example", "ftp://x"}) {
    EXPECT_FALSE(opener_url_allowed(no)) << no;
  }
  EXPECT_EQ(opener_refusal("file:///a"), "Not allowed to open url file:///a");
}

TEST(Glob, Patterns) {
  EXPECT_TRUE(glob_match("main", "main"));
  EXPECT_FALSE(glob_match("main", "main2"));
  EXPECT_TRUE(glob_match("m*", "main"));
  EXPECT_TRUE(glob_match("*", ""));
  EXPECT_TRUE(glob_match("m?in", "main"));
  EXPECT_FALSE(glob_match("m?in", "mn"));
}

TEST(Assets, LookupFallbackOrder) {
  auto root = lookup_asset("/", "pelquora-app://localhost");
  auto index = lookup_asset("/index.html", "pelquora-app://localhost");
  ASSERT_TRUE(root);
  ASSERT_TRUE(index);
  EXPECT_EQ(root->key, "/index.html");
  EXPECT_EQ(root->body, index->body);
  EXPECT_EQ(root->mime, "text/html");
  EXPECT_EQ(root->allow_origin, "pelquora-app://localhost");
  for (const char* route : {"/deliver", "/cull/", "/edit?x=1#y", "/no/such/file.js"}) {
    auto a = lookup_asset(route, "o");
    ASSERT_TRUE(a) << route;
    EXPECT_EQ(a->key, "/index.html") << route;
  }
  // Every other file is served unchanged, without a policy header.
  for (const generated::EmbeddedAsset& asset : embedded_assets()) {
    const std::string_view key = asset.key;
    auto a = lookup_asset(key, "o");
    ASSERT_TRUE(a) << key;
    EXPECT_EQ(a->key, key);
    EXPECT_EQ(a->content_security_policy.has_value(), key.ends_with(".html")) << key;
    if (key.ends_with(".css")) {
      EXPECT_EQ(a->mime, "text/css");
    }
    if (key.ends_with(".js")) {
      EXPECT_EQ(a->mime, "text/javascript");
    }
  }
}

TEST(Assets, PolicyHeaderCarriesEveryScriptHash) {
  auto index = lookup_asset("/", "o");
  ASSERT_TRUE(index && index->content_security_policy);
  const std::string& csp = *index->content_security_policy;
  std::size_t at = csp.find("script-src 'self'");
  ASSERT_NE(at, std::string::npos) << csp;
  auto hashes = script_hashes_for("/index.html");
  std::size_t scripts = 0;
  for (const auto& asset : embedded_assets()) scripts += asset.key.ends_with(".js");
  EXPECT_GE(hashes.size(), scripts);
  for (const auto& h : hashes) {
    EXPECT_TRUE(h.starts_with("'sha256-") && h.ends_with("'") && h.size() == 53) << h;
    EXPECT_NE(csp.find(h, at), std::string::npos) << h;
  }
}

TEST(Assets, PolicyHeaderBuilder) {
  // A policy without a script directive gets one with 'self' and the hashes.
  std::string built = build_policy_header("default-src 'self'; style-src 'self'", "/none.html");
  EXPECT_TRUE(built.starts_with("default-src 'self'; style-src 'self'; script-src 'self' 'sha256-"))
      << built;
  EXPECT_EQ(percent_decode("/a%20b%2Fc%zz%e2%82"), "/a b/c%zz\xEF\xBF\xBD");
}

}  // namespace
}  // namespace pelquora::app
