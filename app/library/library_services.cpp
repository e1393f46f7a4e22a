/*
 * Sorts paths into photos and raw photos by file name alone, and carries out the fallback
 * behaviour behind the library's service interfaces. Image requests share one path:
 * placeholder_or_error calls placeholder_jpeg, which sets up libjpeg's error handling and leaves
 * the encoding to encode_flat_jpeg, and empty bytes turn into an error text on the way back.
 * Opening a folder goes through run_opener, which spawns a child process and polls it. The
 * accessors hand out references, either to what the Services record holds or to constants that
 * live as long as the program.
 */
#include "app/library/library_services.h"

#include <spawn.h>
#include <sys/wait.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <csetjmp>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <jpeglib.h>

#include "app/child_environment.h"
#include "trevanoke/base/text.h"
#include "trevanoke/model/crop_frame.h"
#include "trevanoke/raw/raw_extensions.h"

namespace pelquora::app::library {

namespace fs = std::filesystem;

namespace {

// Takes what follows the last dot, so "a.tar.GZ" gives "gz", while "README" and "photo." give an
// empty string. A name that is only a dot and letters counts too: ".jpg" gives "jpg", where
// path::extension would give nothing.
std::string lower_extension(const fs::path& path) {
  std::string name = path.filename().string();
  std::size_t dot = name.rfind('.');
  if (dot == std::string::npos) return {};
  return trevanoke::base::ascii_lowercase(std::string_view(name).substr(dot + 1));
}

// The libjpeg error manager must stay the first member: libjpeg keeps a pointer to it, and
// on_jpeg_error casts that pointer back to the whole struct to reach the jump buffer.
struct JpegErrorManager {
  jpeg_error_mgr base;
  std::jmp_buf jump;
};

// libjpeg requires that error_exit does not return, and its own default ends the process. Jumping
// back to the setjmp in encode_flat_jpeg turns the error into a return value.
void on_jpeg_error(j_common_ptr info) {
  auto* mgr = reinterpret_cast<JpegErrorManager*>(info->err);
  std::longjmp(mgr->jump, 1);
}

// Both limits are accepted. A NaN fails the comparisons and so also becomes 5500.
float as_shot_temperature_or_default(float t) {
  return t >= 1500 && t <= 55000 ? t : 5500.0f;
}

}  // namespace

bool is_supported_photo_path(const fs::path& path) {
  std::string name = path.filename().string();
  // A leading dot rules the file out even when its extension qualifies, as in ".IMG_1.jpg". The
  // dot test covers only names that are valid UTF-8; other names are judged by extension alone.
  if (trevanoke::base::is_valid_utf8(name) && !name.empty() && name[0] == '.') return false;
  return is_photo_extension(lower_extension(path));
}

bool is_photo_extension(std::string_view ext) {
  return trevanoke::raw::is_raw_extension(ext) ||
         trevanoke::model::image_format_from_extension(ext) != trevanoke::model::kNoRasterFormat;
}

// Has no leading-dot test, so it can be true for a path that is_supported_photo_path rejects.
bool is_raw_photo_path(const fs::path& path) {
  return trevanoke::raw::is_raw_extension(lower_extension(path));
}

namespace {

// Encodes a flat grey RGB image; empty bytes when libjpeg reports an error.
JpegBytes encode_flat_jpeg(jpeg_compress_struct& info, JpegErrorManager& err, JDIMENSION width,
                           JDIMENSION height) {
  unsigned char* out = nullptr;
  unsigned long out_size = 0;
  if (setjmp(err.jump)) {
    jpeg_destroy_compress(&info);
    std::free(out);
    return {};
  }
  // info.err must already be set here, since creation can itself report an error; placeholder_jpeg
  // does that before the call.
  jpeg_create_compress(&info);
  jpeg_mem_dest(&info, &out, &out_size);
  info.image_width = width;
  info.image_height = height;
  info.input_components = 3;
  info.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so that is set first. They also choose a quality, so
  // jpeg_set_quality has to follow them.
  jpeg_set_defaults(&info);
  jpeg_set_quality(&info, 82, TRUE);
  jpeg_start_compress(&info, TRUE);
  // One row of three bytes per pixel serves for the whole image, as all rows are alike: a width of
  // 300 needs 900 bytes.
  std::vector<unsigned char> row(static_cast<std::size_t>(info.image_width) * 3, 0x5a);
  // jpeg_write_scanlines advances next_scanline, which is what ends this loop.
  while (info.next_scanline < info.image_height) {
    JSAMPROW p = row.data();
    jpeg_write_scanlines(&info, &p, 1);
  }
  // Finishing flushes the last data and settles out and out_size, so the copy is made after it and
  // before the buffer is freed.
  jpeg_finish_compress(&info);
  JpegBytes bytes(out, out + out_size);
  jpeg_destroy_compress(&info);
  std::free(out);
  return bytes;
}

}  // namespace

// The height is two thirds of the width, rounded to nearest: 300 gives 601 / 3 = 200, and 100
// gives 201 / 3 = 67. A long edge of 0 is raised to 1 and gives a 1 by 1 image.
JpegBytes placeholder_jpeg(uint32_t long_edge) {
  const uint32_t w = std::max<uint32_t>(1, long_edge);
  jpeg_compress_struct info{};
  JpegErrorManager err{};
  info.err = jpeg_std_error(&err.base);
  err.base.error_exit = on_jpeg_error;
  return encode_flat_jpeg(info, err, w, std::max<uint32_t>(1, (w * 2 + 1) / 3));
}

// Photos without a cull result are skipped, and when none was counted as analyzed there is no
// summary at all, rather than one full of zeros.
std::optional<CullSummary> summarize_cull_results(const std::vector<PhotoEntry>& photos) {
  CullSummary s;
  float score_sum = 0;
  for (const PhotoEntry& p : photos) {
    if (!p.cull) continue;
    count_cull_status(s, p.cull->status);
    if (p.cull->vlm_quality_score) {
      ++s.vlm_reviewed;
      // The argument order matters for NaN: max(0, NaN) keeps its first argument, so a NaN score
      // counts as 0 and cannot spoil the sum.
      float v = std::min(1.0f, std::max(0.0f, *p.cull->vlm_quality_score));
      // Maps 0..1 onto 1..10, so 0.5 becomes 5.5.
      score_sum += std::min(10.0f, std::max(1.0f, 1.0f + 9.0f * v));
    }
  }
  if (s.analyzed == 0) return std::nullopt;
  if (s.vlm_reviewed > 0) {
    float mean = score_sum / static_cast<float>(s.vlm_reviewed);
    // Rounds to one decimal: scores of 5.5 and 8.38 have the mean 6.94 and are reported as 6.9.
    // The average is left untouched when no photo has a score, which also avoids dividing by zero.
    s.vlm_avg_score = std::round(mean * 10.0f) / 10.0f;
  }
  // A single scored photo is enough to select the first label.
  s.engine_used = s.vlm_reviewed > 0 ? "Full Local Vision AI (Qwen3-VL)" : "Fast Built-in Engine";
  s.vlm_rescued_eyes = 0;
  s.face_detector_active = true;
  s.local_vlm_active = s.vlm_reviewed > 0;
  return s;
}

PhotoFacts PlaceholderEngine::read_photo_facts(AppState&, const fs::path&, bool) const {
  return PhotoFacts{};
}

XmpPhotoState PlaceholderEngine::read_xmp_photo_state(const fs::path&, bool known, float temp,
                                                      float tint) const {
  XmpPhotoState x;
  // Unknown values leave the edits at their defaults. Known ones are brought into range: a
  // temperature of 900 becomes 5500 and a tint of 200 becomes 150.
  if (known) {
    x.edits.as_shot_temperature = as_shot_temperature_or_default(temp);
    x.edits.as_shot_tint = std::clamp(tint, -150.0f, 150.0f);
  }
  return x;
}

namespace {
// Turns the encoder's empty result into an error, so callers never receive an empty image as a
// success.
std::expected<JpegBytes, std::string> placeholder_or_error(uint32_t long_edge) {
  JpegBytes b = placeholder_jpeg(long_edge);
  if (b.empty()) return std::unexpected(std::string("could not encode the placeholder image"));
  return b;
}
}  // namespace

std::expected<JpegBytes, ImageError> PlaceholderEngine::render_thumbnail_image(
    AppState&, const PhotoEntry&, uint32_t long_edge) const {
  return placeholder_or_error(long_edge);
}

// Only the long edge affects the result: the before and after views are identical, and the cancel
// flag is not consulted.
std::expected<JpegBytes, ImageError> PlaceholderEngine::render_preview_image(
    AppState&, uint64_t, const PhotoEntry&, uint32_t long_edge, bool,
    const trevanoke::base::CancelFlag*) const {
  return placeholder_or_error(long_edge);
}

std::optional<CullSummary> BuiltInAi::rebuild_cull_summary(
    const std::vector<PhotoEntry>& photos) const {
  return summarize_cull_results(photos);
}

void BuiltInAi::activate_profile(AppState&, const std::string&) const {}

std::expected<void, std::string> run_opener(const char* program,
                                            const std::vector<std::string>& args,
                                            std::chrono::milliseconds wait) {
  // The array borrows its pointers from program and args, which outlive the spawn call. The
  // const_casts only satisfy the parameter type, and the closing null pointer marks the end of the
  // list.
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(program));
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  ChildEnvironment env;
  int rc = posix_spawnp(&pid, program, nullptr, nullptr, argv.data(), env.envp());
  // posix_spawnp returns its error number instead of setting errno, hence strerror(rc).
  if (rc != 0) {
    return std::unexpected(fmt::format("{} could not be started: {}", program, std::strerror(rc)));
  }
  // The steady clock keeps the wait unaffected by changes to the system time.
  const auto deadline = std::chrono::steady_clock::now() + wait;
  for (;;) {
    int status = 0;
    // WNOHANG returns 0 while the child runs. The check comes before the deadline test, so even a
    // wait of zero looks at the child once.
    const pid_t done = waitpid(pid, &status, WNOHANG);
    if (done == pid) {
      if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
      if (WIFEXITED(status)) {
        return std::unexpected(
            fmt::format("{} failed (exit status {})", program, WEXITSTATUS(status)));
      }
      return std::unexpected(fmt::format("{} ended abnormally", program));
    }
    // An interrupted call is tried again; any other failure, such as the child having been reaped
    // elsewhere, means its status cannot be learned.
    if (done < 0 && errno != EINTR) return std::unexpected(fmt::format("{} was lost", program));
    if (std::chrono::steady_clock::now() >= deadline) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  // Still running: an opener that keeps the program it started in the foreground. It is taken
  // as shown and reaped when it ends.
  try {
    // The pid is captured by value because the thread outlives this call. Its blocking waitpid
    // collects the child, which would otherwise remain a zombie.
    std::thread([pid] { waitpid(pid, nullptr, 0); }).detach();
  } catch (const std::system_error&) {
    // The child is reaped at exit.
  }
  return {};
}

std::expected<void, std::string> DesktopOpener::open_folder(const std::string& folder) const {
  // The folder is passed as one argument without a shell, so spaces and quotes in it need no
  // escaping.
  return run_opener("xdg-open", {folder});
}

namespace {
const PlaceholderEngine kPlaceholderEngine;
const BuiltInAi kBuiltInAi;
const DesktopOpener kDesktopOpener;
}  // namespace

// The reference is valid only while the record, or another owner, keeps the engine alive; the
// fallback constant has no such limit.
const PhotoEngine& photo_engine(const Services& services) {
  return services.engine ? *services.engine : kPlaceholderEngine;
}

const AiServices& ai_services(const Services& services) {
  return services.ai ? *services.ai : kBuiltInAi;
}

const SystemOpener& system_opener(const Services& services) {
  return services.opener ? *services.opener : kDesktopOpener;
}

Services default_library_services() {
  Services s;
  s.engine = std::make_shared<PlaceholderEngine>();
  s.ai = std::make_shared<BuiltInAi>();
  s.opener = std::make_shared<DesktopOpener>();
  return s;
}

}  // namespace pelquora::app::library
