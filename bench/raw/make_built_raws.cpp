// Writes the built raw files (bench/raw/built_raws.h) into a folder, for LibRaw's tools and
// rawinfo to read by hand or from the tests:
//   make_built_raws [--small] OUT_DIR [SAMPLES_DIR]
// --small makes small pictures of the forms whose size is ours to choose; the Sony and Nikon
// files are built from the real files of SAMPLES_DIR (../shared/rawsamples) at their own size,
// and left out without it. Each file is OUT_DIR/NAME.EXT; the folder must exist.
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "bench/raw/built_raws.h"

using namespace trevanoke::raw::bench;

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  const bool small = !args.empty() && args[0] == "--small";
  if (small) args.erase(args.begin());
  if (args.empty() || args.size() > 2) {
    std::fprintf(stderr, "usage: make_built_raws [--small] OUT_DIR [SAMPLES_DIR]\n");
    return 2;
  }
  const std::string dir = args[0];
  const std::string samples = args.size() == 2 ? args[1] : "";
  for (BuiltKind kind : kBuiltKinds) {
    if (built_from_sample(kind) && samples.empty()) continue;
    uint32_t w = 0, h = 0;
    built_size(kind, small, w, h);
    const BuiltRaw raw = build_raw(kind, w, h, samples);
    if (!raw.missing.empty()) {
      std::fprintf(stderr, "%s\n", raw.missing.c_str());
      return 1;
    }
    const std::string path = dir + "/" + raw.name + "." + raw.extension;
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(raw.file.data()),
              static_cast<std::streamsize>(raw.file.size()));
    if (!out) {
      std::fprintf(stderr, "could not write %s\n", path.c_str());
      return 1;
    }
    std::printf("%s: %u x %u, %zu bytes\n", path.c_str(), raw.width, raw.height, raw.file.size());
  }
  return 0;
}
