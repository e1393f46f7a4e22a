// rawinfo: a developer's look at what the raw layer makes of a file, in forms that compare with
// LibRaw in one command.
//
//   rawinfo FILE                 the identification as one line of JSON (make, model, container,
//                                plan, raw size, visible area, colour filter layout, levels,
//                                orientation); an error as {"error": {"kind", "message"}}
//   rawinfo --pgm OUT FILE       the decoded sensor samples as a 16-bit binary PGM, the form
//                                LibRaw's unprocessed_raw writes ("P5\nW H\n65535\n", samples
//                                big-endian, row after row), so `cmp` against it is the check
//   rawinfo --preview OUT FILE   the largest embedded JPEG or JPEG XL preview, its bytes as the
//                                file holds them (a damaged first byte repaired to FF), the
//                                preview that exiftool -b -PreviewImage or -JpgFromRaw gives
//
// Exit status: 0 on success, 1 when the file cannot be read or identified or decoded, 2 for a
// usage error.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdint>
#include <cstdio>
#include <fstream>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "trevanoke/base/json.h"
#include "trevanoke/decode/previews.h"
#include "trevanoke/raw/containers/dng.h"
#include "trevanoke/raw/decompressors/file_pages.h"
#include "trevanoke/raw/dispatch.h"

namespace {

using trevanoke::base::json::Writer;
using namespace trevanoke::raw;

constexpr uint64_t kMaxFileBytes = uint64_t{4} << 30;

int usage() {
  std::fprintf(stderr,
               "usage: rawinfo FILE\n"
               "       rawinfo --pgm OUT FILE\n"
               "       rawinfo --preview OUT FILE\n");
  return 2;
}

// Writes {"error": {"kind": K, "message": M}} on standard output; returns the exit status 1.
int report_error(std::string_view kind, std::string_view message) {
  Writer w;
  w.begin_object();
  w.key("error");
  w.begin_object();
  w.field_string("kind", kind);
  w.field_string("message", message);
  w.end_object();
  w.end_object();
  std::printf("%s\n", w.text().c_str());
  return 1;
}

int report_error(const RawError& e) {
  return report_error(raw_error_kind_name(e.kind), e.display());
}

// A file mapped read-only: the parsers and decoders fault in only the pages they read, so the
// embedded previews and the parts of the file a decode skips never take memory, and the decoders
// may give the pages of compressed data back once they have decoded it.
class MappedFile {
 public:
  MappedFile() = default;
  MappedFile(const MappedFile&) = delete;
  MappedFile& operator=(const MappedFile&) = delete;
  ~MappedFile() {
    if (data_ != nullptr) {
      trevanoke::raw::forget_file_mapping(data_);
      ::munmap(data_, size_);
    }
  }

  // False when the file cannot be opened, is not a regular file, is larger than kMaxFileBytes
  // or cannot be mapped.
  bool open(const std::string& path) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    struct stat st {};
    bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) &&
              static_cast<uint64_t>(st.st_size) <= kMaxFileBytes;
    if (ok && st.st_size > 0) {
      size_ = static_cast<std::size_t>(st.st_size);
      void* map = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
      if (map == MAP_FAILED) {
        size_ = 0;
        ok = false;
      } else {
        data_ = map;
        trevanoke::raw::register_file_mapping(data_, size_);
      }
    }
    ::close(fd);
    return ok;
  }

  trevanoke::base::ByteView bytes() const {
    return trevanoke::base::ByteView(static_cast<const uint8_t*>(data_), size_);
  }

 private:
  void* data_ = nullptr;
  std::size_t size_ = 0;
};

// The EXIF orientation (1 to 8) of a flip code; 1 for none.
uint32_t exif_orientation(uint32_t flip) {
  static constexpr uint32_t kOrientation[8] = {1, 2, 4, 3, 5, 8, 6, 7};
  return flip < 8 ? kOrientation[flip] : 1;
}

// The black levels a decode starts from: a DNG's BlackLevel through its repeat pattern, the
// identification's own levels otherwise (levels measured from masked borders are known only
// after a decode).
std::array<uint32_t, 4> black_levels(const RawInfo& info) {
  const auto* dng = std::get_if<std::shared_ptr<const DngLayout>>(&info.layout.payload);
  if (dng != nullptr && *dng != nullptr && !(*dng)->black_level.empty()) {
    return dng_black_per_colour(info, **dng);
  }
  return info.black;
}

bool write_bytes(const std::string& path, const std::vector<uint8_t>& bytes) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()),
            static_cast<std::streamsize>(bytes.size()));
  return static_cast<bool>(out.flush());
}

std::string identification_json(const RawInfo& info) {
  Writer w;
  w.begin_object();
  w.field_string("make", info.make);
  w.field_string("model", info.model);
  w.field_string("container", container_kind_name(info.layout.kind()));
  w.field_string("plan", decode_plan_name(info.plan));
  w.key("raw_size");
  w.begin_object();
  w.field_u64("width", info.sensor_width);
  w.field_u64("height", info.sensor_height);
  w.end_object();
  w.key("visible");
  w.begin_object();
  w.field_u64("left", info.visible_left);
  w.field_u64("top", info.visible_top);
  w.field_u64("width", info.visible_width);
  w.field_u64("height", info.visible_height);
  w.end_object();
  w.key("cfa");
  if (info.cfa) {
    std::string letters;
    w.begin_object();
    w.field_u64("rows", info.cfa->rows);
    w.field_u64("columns", info.cfa->columns);
    w.key("colors");
    w.begin_array();
    for (uint8_t c : info.cfa->pattern) {
      w.u64(c);
      letters.push_back(c == 0 ? 'R' : c == 2 ? 'B' : 'G');
    }
    w.end_array();
    w.field_string("pattern", letters);
    w.end_object();
  } else {
    w.null();
  }
  w.key("black");
  w.begin_array();
  for (uint32_t b : black_levels(info)) w.u64(b);
  w.end_array();
  w.key("white");
  if (info.white) {
    w.u64(*info.white);
  } else {
    w.null();
  }
  w.field_u64("orientation", exif_orientation(info.flip));
  w.end_object();
  return w.take();
}

// The samples as unprocessed_raw writes them, a row at a time.
bool write_pgm(const std::string& path, const RawImage& image) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> out(std::fopen(path.c_str(), "wb"), &std::fclose);
  if (!out) return false;
  // One PGM row per sample row: width × samples per pixel samples.
  const auto samples = image.samples.view();
  const std::string header = "P5\n" + std::to_string(samples.width()) + " " +
                             std::to_string(samples.height()) + "\n65535\n";
  bool ok = std::fwrite(header.data(), 1, header.size(), out.get()) == header.size();
  std::vector<uint8_t> bytes(samples.width() * 2);
  for (std::size_t y = 0; ok && y < samples.height(); ++y) {
    const uint16_t* row = samples.row(y);
    for (std::size_t x = 0; x < samples.width(); ++x) {
      bytes[2 * x] = static_cast<uint8_t>(row[x] >> 8);
      bytes[2 * x + 1] = static_cast<uint8_t>(row[x] & 0xFF);
    }
    ok = std::fwrite(bytes.data(), 1, bytes.size(), out.get()) == bytes.size();
  }
  std::FILE* file = out.release();
  return std::fclose(file) == 0 && ok;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string_view> args(argv + 1, argv + argc);
  std::string_view mode;
  std::string out_path;
  if (args.size() == 3 && (args[0] == "--pgm" || args[0] == "--preview")) {
    mode = args[0];
    out_path = std::string(args[1]);
    args.erase(args.begin(), args.begin() + 2);
  }
  if (args.size() != 1 || args[0].starts_with("-")) return usage();
  const std::string path(args[0]);

  MappedFile mapped;
  if (!mapped.open(path)) return report_error("io", "Could not read " + path);
  const trevanoke::base::ByteView file = mapped.bytes();
  auto info = read_raw_info(file);
  if (!info) return report_error(info.error());

  if (mode.empty()) {
    std::printf("%s\n", identification_json(*info).c_str());
    return 0;
  }
  if (mode == "--preview") {
    auto preview = trevanoke::decode::largest_embedded_preview_bytes(file, *info);
    if (!preview) return report_error("no preview", preview.error().message);
    if (!write_bytes(out_path, *preview)) return report_error("io", "Could not write " + out_path);
    return 0;
  }
  auto image = decode_raw_pixels(file, *info, nullptr);
  if (!image) return report_error(image.error());
  if (image->sample_kind != SampleKind::kU16 || image->samples_per_pixel != 1) {
    return report_error("unsupported", "A PGM holds one 16-bit sample per position");
  }
  if (!write_pgm(out_path, *image)) return report_error("io", "Could not write " + out_path);
  return 0;
}
