/*
 * Turns the JSON settings into a checked `VisionConfig` in two stages: the text is decoded into
 * raw records that mirror the JSON keys, then `check_source` tests each source and builds the
 * public form. A config returned from here therefore has https addresses, sizes above 0 and
 * lower-case digests. `load_vision_config` adds the file access and puts the file's path in front
 * of its errors.
 */
#include "app/vision/vision_config.h"

#include <iterator>
#include <system_error>

#include "app/record_codec.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/base/text.h"

namespace pelquora::app::vision {

namespace {

namespace fs = std::filesystem;

// Holds one source as decoded, before any check; only `check_source` turns it into a
// `VisionFileSource`.
struct RawSource {
  std::string url;
  uint64_t size = 0;
  std::string sha256;
  PELQUORA_RECORD(VisionFileSource)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    v("url", self.url);
    v("size", self.size);
    v("sha256", self.sha256);
  }
};

struct RawConfig {
  std::optional<RawSource> cpu_runtime;
  std::optional<RawSource> vulkan_runtime;
  RawSource image_encoder;
  RawSource model;
  PELQUORA_RECORD(VisionConfig)
  template <class Self, class V>
  static void visit_fields_of(Self& self, V& v) {
    // Only the two runtime keys are marked as defaulted; `parse_vision_config` then asks for at
    // least one of them.
    v(field("cpuRuntime", self.cpu_runtime).defaulted());
    v(field("vulkanRuntime", self.vulkan_runtime).defaulted());
    v("imageEncoder", self.image_encoder);
    v("model", self.model);
  }
};

// An address the downloads may use: https with a host.
bool is_https_url(std::string_view url) {
  constexpr std::string_view kScheme = "https://";
  if (url.size() <= kScheme.size()) return false;
  if (!trevanoke::base::equals_ignore_ascii_case(url.substr(0, kScheme.size()), kScheme))
    return false;
  const char host_start = url[kScheme.size()];
  if (host_start == '/' || host_start == '?' || host_start == '#') return false;
  return !trevanoke::base::has_control_character(url) && url.find(' ') == std::string_view::npos;
}

// Tests the address, then the size, then the digest, and reports the first fault only: a bad size
// under the key "model" gives "`model.size` must be above 0".
std::expected<VisionFileSource, std::string> check_source(const RawSource& raw,
                                                          std::string_view key) {
  if (!is_https_url(raw.url))
    return std::unexpected("`" + std::string(key) + ".url` must be an https address");
  if (raw.size == 0) return std::unexpected("`" + std::string(key) + ".size` must be above 0");
  if (!is_sha256_hex(raw.sha256)) {
    return std::unexpected("`" + std::string(key) +
                           ".sha256` must be the file's SHA-256 digest: 64 hexadecimal digits");
  }
  // Lowering the digest makes two spellings that differ only in letter case compare equal.
  return VisionFileSource{raw.url, raw.size, trevanoke::base::ascii_lowercase(raw.sha256)};
}

}  // namespace

bool is_sha256_hex(std::string_view text) {
  if (text.size() != 64) return false;
  for (char c : text) {
    const bool hex = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
    if (!hex) return false;
  }
  return true;
}

std::expected<VisionConfig, std::string> parse_vision_config(std::string_view text) {
  auto doc = json::parse(text);
  if (!doc) return std::unexpected(doc.error().to_string());
  if (!doc->is_object()) return std::unexpected(std::string("the settings must be a JSON object"));
  auto raw = read_as<RawConfig>(*doc);
  if (!raw) return std::unexpected(raw.error().to_string());
  // Tested before the sources themselves, so a file without a runtime gets this message even when
  // its model entries are faulty too.
  if (!raw->cpu_runtime && !raw->vulkan_runtime)
    return std::unexpected(std::string("no runtime build: set `cpuRuntime` or `vulkanRuntime`"));
  VisionConfig config;
  if (raw->cpu_runtime) {
    auto s = check_source(*raw->cpu_runtime, "cpuRuntime");
    if (!s) return std::unexpected(s.error());
    config.cpu_runtime = *s;
  }
  if (raw->vulkan_runtime) {
    auto s = check_source(*raw->vulkan_runtime, "vulkanRuntime");
    if (!s) return std::unexpected(s.error());
    config.vulkan_runtime = *s;
  }
  auto encoder = check_source(raw->image_encoder, "imageEncoder");
  if (!encoder) return std::unexpected(encoder.error());
  config.image_encoder = *encoder;
  auto model = check_source(raw->model, "model");
  if (!model) return std::unexpected(model.error());
  config.model = *model;
  return config;
}

std::expected<std::optional<VisionConfig>, std::string> load_vision_config(
    const fs::path& data_dir) {
  const fs::path path = data_dir / kVisionConfigFileName;
  const std::string prefix = std::string(kVisionNotSetUp) + ": " + path.string() + ": ";
  auto read = trevanoke::base::read_regular_file_if_present(path, kVisionConfigMaxBytes);
  if (!read) {
    const trevanoke::base::Error& e = read.error();
    // Told apart by its kind to give it a plain wording; other read failures keep their own
    // message.
    if (e.kind == trevanoke::base::ErrorKind::kTooLarge)
      return std::unexpected(prefix + "the file is too large");
    return std::unexpected(prefix + e.message);
  }
  // A file that does not exist is a success holding an empty optional, which callers can tell from
  // a file that is there but unusable.
  if (!*read) return std::optional<VisionConfig>();
  const std::string& text = **read;
  auto config = parse_vision_config(text);
  if (!config) return std::unexpected(prefix + config.error());
  return std::optional<VisionConfig>(std::move(*config));
}

}  // namespace pelquora::app::vision
