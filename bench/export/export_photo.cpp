// One export of a photo as the application makes it, for the side-by-side run with darktable-cli
// and rawtherapee-cli (bench/export/export_peers.sh): a whole process that sets the allocator up
// as the application does, starts the engine, opens the photo, decodes it at full quality,
// renders it with its default recipe through the export render and writes the file the
// destination's extension names at the export defaults (JPEG quality 92, full size, sRGB, the
// photo's own metadata). Prints the time to standard error.
//   export_photo RAW OUT.{jpg,tif,png,jxl} [QUALITY]
// The engine's folders are those of an application that has started before, as darktable-cli's
// configuration folder is in the side-by-side run: the cache keeps the Lensfun database its first
// start installed and nothing else (no decode or render is cached from one run to the next).
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "app/memory.h"
#include "app/raw_engine/raw_engine.h"

namespace bridge = pelquora::app::raw_engine;

namespace {

// The engine's folders kept between runs: the data folder, and the cache folder emptied of all
// but its Lensfun database.
std::filesystem::path started_engine_root() {
  const auto root = std::filesystem::temp_directory_path() /
                    ("pelquora-export-bench-" + std::to_string(::getuid()));
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator(root / "cache", ec)) {
    if (entry.path().filename() != "lensfun") std::filesystem::remove_all(entry.path(), ec);
  }
  return root;
}

}  // namespace

// The allocator as the application sets it up.
PELQUORA_RESTART_WITH_HUGE_PAGES;

int main(int argc, char** argv) {
  pelquora::app::finish_huge_page_restart();
  pelquora::app::bound_allocator_arenas();
  pelquora::app::return_large_blocks_when_freed();
  if (argc != 3 && argc != 4) {
    std::fprintf(stderr, "usage: export_photo RAW OUT [QUALITY]\n");
    return 2;
  }
  const auto start = std::chrono::steady_clock::now();
  const std::filesystem::path raw = argv[1];
  const std::filesystem::path out = argv[2];
  const int quality = argc == 4 ? std::atoi(argv[3]) : 92;
  const auto root = started_engine_root();
  auto engine = bridge::init_raw_engine(root / "data", root / "cache");
  if (!engine) {
    std::fprintf(stderr, "export_photo: %s\n", engine.error().c_str());
    return 1;
  }
  std::error_code ec;
  std::filesystem::remove(out, ec);
  auto written = bridge::export_photo_with_engine(*engine, raw, {}, out, false, 0,
                                                  static_cast<uint8_t>(quality));
  if (!written) {
    std::fprintf(stderr, "export_photo: %s\n", written.error().c_str());
    return 1;
  }
  const double ms =
      std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::fprintf(stderr, "export_photo: %s in %.0f ms\n", out.c_str(), ms);
  // The export is done once its file is written, as the application reports it; the engine, the
  // photo and the pools are memory and threads the system takes back at once, so the process
  // ends without tearing them down one by one (as bench/app/quality_render does).
  std::fflush(nullptr);
  std::_Exit(0);
}
