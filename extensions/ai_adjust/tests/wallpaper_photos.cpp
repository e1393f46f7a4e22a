/*
 * Supplies photographic test material by running an external JPEG decoder, reading its PPM output
 * and shrinking the result by box averaging. The pictures can then be cropped into scenes, re-lit
 * with gains in linear light, and measured against a neutral look. Measuring reverses the encoding
 * that re-lighting applies, so the offsets of a re-lit picture include its clipping and rounding.
 * Problems with finding or decoding a photo are reported as an empty result, which lets callers
 * skip.
 */
#include "extensions/ai_adjust/tests/wallpaper_photos.h"

#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <iterator>
#include <string>

#include <fmt/format.h>

extern char** environ;

namespace pelquora::ai_adjust::testing {

namespace {

namespace fs = std::filesystem;

// The path is absolute because `posix_spawn` does not search PATH.
constexpr const char* kDjpeg = "/usr/bin/djpeg";
constexpr const char* kWallpapers = "/usr/share/backgrounds/mate/nature";

float to_linear(float c) {
  return c <= 0.04045f ? c / 12.92f : std::pow((c + 0.055f) / 1.055f, 2.4f);
}
uint8_t to_byte(float linear) {
  // Light pushed above 1 by a gain clips to white here, and the clamp also keeps the byte
  // conversion in range. For example, linear 0.18 encodes to about 0.461 and becomes byte 118.
  linear = std::clamp(linear, 0.0f, 1.0f);
  const float e =
      linear <= 0.0031308f ? 12.92f * linear : 1.055f * std::pow(linear, 1.0f / 2.4f) - 0.055f;
  return static_cast<uint8_t>(std::lround(e * 255.0f));
}

// A binary PPM (P6, maxval 255).
std::optional<NeutralPreview> read_ppm(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::string magic;
  uint32_t w = 0, h = 0, maxval = 0;
  // The size limits are checked before the buffer is allocated, so a damaged header cannot ask for
  // more than 20000 x 20000 x 3 bytes.
  if (!(in >> magic >> w >> h >> maxval) || magic != "P6" || maxval != 255 || w == 0 || h == 0 ||
      w > 20000 || h > 20000) {
    return std::nullopt;
  }
  // Exactly one whitespace byte separates the header from the pixels. Left unread, it would become
  // the first red value and shift every channel by one.
  in.get();
  NeutralPreview p;
  p.width = w;
  p.height = h;
  p.image.resize(std::size_t{w} * h * 3);
  in.read(reinterpret_cast<char*>(p.image.data()), static_cast<std::streamsize>(p.image.size()));
  // A file that ends early sets the stream's fail state, so a partly filled image is never
  // returned.
  if (!in) return std::nullopt;
  return p;
}

NeutralPreview box_reduce(const NeutralPreview& src, uint32_t long_side) {
  const uint32_t longer = std::max(src.width, src.height);
  // Images are never enlarged; one that already fits comes back as it is.
  if (longer <= long_side) return src;
  const double scale = static_cast<double>(long_side) / longer;
  NeutralPreview out;
  // A 1000 x 600 image reduced to 96 becomes 96 x 58. The lower limit of 1 keeps very narrow
  // images from losing a side altogether.
  out.width = std::max(1u, static_cast<uint32_t>(std::lround(src.width * scale)));
  out.height = std::max(1u, static_cast<uint32_t>(std::lround(src.height * scale)));
  out.image.resize(std::size_t{out.width} * out.height * 3);
  for (uint32_t y = 0; y < out.height; ++y) {
    // Each box ends where the next begins, so every source pixel is used once: 10 rows reduced to
    // 4 are split into rows 0-1, 2-4, 5-6 and 7-9. The products are 64-bit so that they cannot
    // overflow.
    const uint32_t y0 = static_cast<uint32_t>(uint64_t{y} * src.height / out.height);
    const uint32_t y1 =
        std::max(y0 + 1, static_cast<uint32_t>(uint64_t{y + 1} * src.height / out.height));
    for (uint32_t x = 0; x < out.width; ++x) {
      const uint32_t x0 = static_cast<uint32_t>(uint64_t{x} * src.width / out.width);
      const uint32_t x1 =
          std::max(x0 + 1, static_cast<uint32_t>(uint64_t{x + 1} * src.width / out.width));
      for (uint32_t c = 0; c < 3; ++c) {
        uint64_t sum = 0;
        for (uint32_t yy = y0; yy < y1; ++yy) {
          for (uint32_t xx = x0; xx < x1; ++xx)
            sum += src.image[(std::size_t{yy} * src.width + xx) * 3 + c];
        }
        const uint64_t count = uint64_t{y1 - y0} * (x1 - x0);
        // Adding half the count rounds to the nearest value: a sum of 7 over 4 pixels gives 2,
        // where plain division would give 1.
        out.image[(std::size_t{y} * out.width + x) * 3 + c] =
            static_cast<uint8_t>((sum + count / 2) / count);
      }
    }
  }
  return out;
}

}  // namespace

std::vector<fs::path> wallpaper_photos() {
  std::vector<fs::path> out;
  std::error_code ec;
  if (!fs::exists(kDjpeg, ec)) return out;
  // With the error code a missing folder gives an empty loop instead of an exception.
  for (const auto& entry : fs::directory_iterator(kWallpapers, ec)) {
    if (entry.path().extension() == ".jpg") out.push_back(entry.path());
  }
  // Directory order is unspecified, while callers choose photos by position, for instance to hold
  // some out. Sorting keeps those choices the same from run to run.
  std::ranges::sort(out);
  return out;
}

std::optional<NeutralPreview> load_photo_preview(const fs::path& jpeg, uint32_t long_side) {
  // Together with the process id, the counter gives each call its own temporary file, across
  // threads as well as processes.
  static std::atomic<unsigned> counter{0};
  const fs::path ppm = fs::temp_directory_path() /
                       fmt::format("pq-wallpaper-{}-{}.ppm", ::getpid(), counter.fetch_add(1));
  // The decoder does the coarse reduction and `box_reduce` the rest: a request for 96 decodes at
  // 1/8 and one for 384 at 1/4. A picture that is already smaller than requested after decoding
  // stays that small.
  const std::string scale = long_side <= 128 ? "1/8" : long_side <= 512 ? "1/4" : "1/2";
  std::vector<std::string> args{kDjpeg,     "-scale",     scale,        "-ppm",
                                "-outfile", ppm.string(), jpeg.string()};
  std::vector<char*> argv;
  // The pointers refer into the strings of `args`, which must stay unchanged until the process has
  // been started.
  for (std::string& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = 0;
  if (posix_spawn(&pid, kDjpeg, nullptr, nullptr, argv.data(), environ) != 0) return std::nullopt;
  int status = 0;
  // Only a normal exit with status 0 counts. Otherwise a partly written output file may exist, so
  // it is removed before giving up.
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::error_code ignored;
    fs::remove(ppm, ignored);
    return std::nullopt;
  }
  auto image = read_ppm(ppm);
  std::error_code ignored;
  fs::remove(ppm, ignored);
  if (!image) return std::nullopt;
  return box_reduce(*image, long_side);
}

NeutralPreview relight(const NeutralPreview& preview, float stops, float cast) {
  NeutralPreview out = preview;
  // With stops = 1 and cast = 0.5 the gains are about 2.83 for red, 2 for green and 1.41 for blue.
  const float gains[3] = {std::exp2(stops + cast), std::exp2(stops), std::exp2(stops - cast)};
  for (std::size_t i = 0; i < out.image.size(); ++i) {
    // A gain stands for stops of light only on linear values, so each byte is decoded first and
    // encoded again afterwards.
    const float v = to_linear(static_cast<float>(preview.image[i]) / 255.0f);
    out.image[i] = to_byte(v * gains[i % 3]);
  }
  return out;
}

std::vector<NeutralPreview> scenes_of(const NeutralPreview& preview) {
  std::vector<NeutralPreview> out{preview};
  auto crop = [&](uint32_t x0, uint32_t y0, uint32_t w, uint32_t h) {
    NeutralPreview part;
    part.width = w;
    part.height = h;
    part.image.reserve(std::size_t{w} * h * 3);
    for (uint32_t y = y0; y < y0 + h; ++y) {
      const auto row = preview.image.begin() +
                       static_cast<std::ptrdiff_t>((std::size_t{y} * preview.width + x0) * 3);
      part.image.insert(part.image.end(), row, row + static_cast<std::ptrdiff_t>(w) * 3);
    }
    out.push_back(std::move(part));
  };
  // Crops are spread evenly so that the last one ends at the far edge. For a width of 96, two
  // parts give crops 64 wide at 0 and 32, and three parts give crops 48 wide at 0, 24 and 48.
  for (uint32_t parts : {2u, 3u}) {
    const uint32_t w = preview.width * 2 / (parts + 1), h = preview.height * 2 / (parts + 1);
    // A side of one pixel leaves no room for a crop, so the number of scenes can be below 14 and
    // callers should use the size of the result.
    if (w == 0 || h == 0) continue;
    for (uint32_t row = 0; row < parts; ++row) {
      for (uint32_t col = 0; col < parts; ++col) {
        crop((preview.width - w) * col / (parts - 1), (preview.height - h) * row / (parts - 1), w,
             h);
      }
    }
  }
  return out;
}

LookOffsets look_offsets(const NeutralPreview& preview) {
  double r = 0.0, g = 0.0, b = 0.0;
  const double n = static_cast<double>(std::max<std::size_t>(preview.image.size() / 3, 1));
  for (std::size_t i = 0; i + 2 < preview.image.size(); i += 3) {
    r += to_linear(static_cast<float>(preview.image[i]) / 255.0f);
    g += to_linear(static_cast<float>(preview.image[i + 1]) / 255.0f);
    b += to_linear(static_cast<float>(preview.image[i + 2]) / 255.0f);
  }
  // The floor keeps the logarithms finite for black or empty images: a black one measures about
  // -10.8 stops with a warmth of 0.
  r = std::max(r / n, 1e-4);
  g = std::max(g / n, 1e-4);
  b = std::max(b / n, 1e-4);
  const double y = 0.2126729 * r + 0.7151522 * g + 0.072175 * b;
  // A cast of c raises red by c stops and lowers blue by c, which moves their ratio by 2c; halving
  // gives c back as long as nothing clips. A mean luminance of 0.36 measures as +1 stop.
  return {static_cast<float>(std::log2(y / 0.18)), static_cast<float>(0.5 * std::log2(r / b))};
}

}  // namespace pelquora::ai_adjust::testing
