// One export of a photo as the application makes it, for the side-by-side run with darktable-cli
// and rawtherapee-cli (bench/export/export_peers.sh): a whole process that starts the engine,
// opens the photo, decodes it at full quality, renders it with its default recipe through the
// export render and writes the file the destination's extension names at the export defaults
// (JPEG quality 92, full size, sRGB, the photo's own metadata). Prints the time to standard
// error.
//   export_photo RAW OUT.{jpg,tif,png,jxl} [QUALITY]
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include "app/raw_engine/raw_engine.h"

namespace bridge = pelquora::app::raw_engine;

int main(int argc, char** argv) {
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: export_photo RAW OUT [QUALITY]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path raw = argv[1];
  const std::filesystem::path out = argv[2];
  const int quality = argc == 4 ? std::atoi(argv[3]) : 92;
  const auto root = std::filesystem::temp_directory_path() /
                    ("pelquora-export-bench-" + std::to_string(::getpid()));
  auto engine = bridge::init_raw_engine(root / "data", root / "cache");
  if (!engine) {
    std::fprintf(stderr, "export_photo: %s\n", engine.error().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::remove(out, ec);
  auto written = bridge::export_photo_with_engine(*engine, raw, {}, out, false, 0,
                                                  static_cast<uint8_t>(quality));
  std::filesystem::remove_all(root, ec);
  if (!written) {
    std::fprintf(stderr, "export_photo: %s\n", written.error().c_str());
    return 1;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "export_photo: %s in %.0f ms\n", out.c_str(), ms);
  return 0;
}
