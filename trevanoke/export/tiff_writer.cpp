/*
 * Streams an image into an empty ExportSink as a TIFF from front to back, then goes back once to
 * fill in the header. Metadata directories come first, the innermost earliest, because a pointer
 * entry needs the offset of a directory already written. The main directory takes entries before
 * and after the pixel strips and is finished last, once strip offsets and byte counts are known.
 * Directory keeps its entries in memory but sends longer values straight to the sink, so the
 * sink's size is the write position shared by all parts.
 */
#include "trevanoke/export/tiff_writer.h"

#include <algorithm>
#include <bit>
#include <limits>
#include <map>

#include "trevanoke/base/bytes.h"

namespace trevanoke::exports {

static_assert(std::endian::native == std::endian::little,
              "strips are written straight from memory as little-endian samples");

namespace {

constexpr auto kLe = base::ByteOrder::kLittle;
constexpr uint64_t kMaxOffset = std::numeric_limits<uint32_t>::max();

std::unexpected<base::Error> too_large() {
  return base::fail(base::ErrorKind::kInvalid, std::string(kTiffSizeLimit));
}

// An entry without its tag, which is the key in the map. value holds the data itself when it fits
// in 4 bytes, otherwise the file offset where the data was written.
struct DirEntry {
  uint16_t type = 0;
  uint32_t count = 0;
  std::array<uint8_t, 4> value{};
};

// One directory being built: out-of-line values go to the file as they are added, each at an
// even offset (a zero byte first when the file length is odd), so no value starts between words.
class Directory {
 public:
  explicit Directory(ExportSink& out) : out_(out) {}

  // Copies value unchanged, so its bytes must already be little-endian. count is in units of type,
  // not bytes, and the caller keeps the two in step.
  base::Status add(uint16_t tag, uint16_t type, uint32_t count, std::span<const uint8_t> value) {
    DirEntry e{type, count, {}};
    if (value.size() <= 4) {
      std::copy(value.begin(), value.end(), e.value.begin());
    } else {
      // Callers narrow count to 32 bits before this call; refusing longer data here keeps a
      // truncated count out of the file.
      if (value.size() > kMaxOffset) return too_large();
      if (out_.size() % 2) TREVANOKE_TRY(out_.write_zeros(1));
      const uint64_t at = out_.size();
      if (at + value.size() > kMaxOffset) return too_large();
      TREVANOKE_TRY(out_.write(value));
      base::store<uint32_t>(e.value.data(), static_cast<uint32_t>(at), kLe);
    }
    // A tag added twice keeps the later entry; out-of-line bytes of the earlier one stay in the
    // file with nothing pointing to them.
    entries_[tag] = e;
    return {};
  }
  base::Status add_short(uint16_t tag, std::span<const uint16_t> values) {
    std::vector<uint8_t> b(values.size() * 2);
    for (std::size_t i = 0; i < values.size(); ++i)
      base::store<uint16_t>(b.data() + 2 * i, values[i], kLe);
    return add(tag, 3, static_cast<uint32_t>(values.size()), b);
  }
  base::Status add_long(uint16_t tag, std::span<const uint32_t> values) {
    std::vector<uint8_t> b(values.size() * 4);
    for (std::size_t i = 0; i < values.size(); ++i)
      base::store<uint32_t>(b.data() + 4 * i, values[i], kLe);
    return add(tag, 4, static_cast<uint32_t>(values.size()), b);
  }
  base::Status add_short1(uint16_t tag, uint16_t v) { return add_short(tag, std::span(&v, 1)); }
  base::Status add_long1(uint16_t tag, uint32_t v) { return add_long(tag, std::span(&v, 1)); }

  // Pads the file to a multiple of 4, writes the directory and gives its offset.
  base::Result<uint32_t> finish() {
    if (entries_.size() >= 65536) return too_large();
    if (const uint64_t r = out_.size() % 4; r) TREVANOKE_TRY(out_.write_zeros(4 - r));
    const uint64_t at = out_.size();
    if (at + 6 + 12 * entries_.size() > kMaxOffset) return too_large();
    // Two bytes of count, 12 per entry and four that stay zero, meaning no further directory.
    // Three entries take 2 + 36 + 4 = 42 bytes.
    std::vector<uint8_t> b(2 + 12 * entries_.size() + 4);
    base::store<uint16_t>(b.data(), static_cast<uint16_t>(entries_.size()), kLe);
    std::size_t p = 2;
    // The map yields tags in ascending order, as TIFF requires, so callers may add entries in
    // whatever order their values become known.
    for (const auto& [tag, e] : entries_) {
      base::store<uint16_t>(b.data() + p, tag, kLe);
      base::store<uint16_t>(b.data() + p + 2, e.type, kLe);
      base::store<uint32_t>(b.data() + p + 4, e.count, kLe);
      std::copy(e.value.begin(), e.value.end(), b.begin() + static_cast<std::ptrdiff_t>(p + 8));
      p += 12;
    }
    TREVANOKE_TRY(out_.write(b));
    return static_cast<uint32_t>(at);
  }

 private:
  ExportSink& out_;
  std::map<uint16_t, DirEntry> entries_;
};

// The rule of one export EXIF entry as a directory entry: the count follows from the bytes and
// the type, never from the entry's own count.
base::Status write_tiff_entry(Directory& dir, const TiffField& f) {
  const std::size_t n = f.value.size();
  switch (f.field_type) {
    case 2: {
      // Text ends in exactly one zero byte, which count includes: "AB" with three trailing zeros
      // gives count 3, an empty text count 1.
      std::vector<uint8_t> text(f.value);
      while (!text.empty() && text.back() == 0) text.pop_back();
      text.push_back(0);
      return dir.add(f.tag, 2, static_cast<uint32_t>(text.size()), text);
    }
    case 3:
    case 8:
      // Leftover bytes that do not fill a value are dropped: 5 bytes give count 2 and 4 bytes
      // written.
      return dir.add(f.tag, f.field_type, static_cast<uint32_t>(n / 2),
                     std::span(f.value).first(n / 2 * 2));
    case 4:
    case 9:
    case 11:
      return dir.add(f.tag, f.field_type, static_cast<uint32_t>(n / 4),
                     std::span(f.value).first(n / 4 * 4));
    case 5:
    case 10: {
      const std::size_t values = n / 8;
      // A rational takes 8 bytes. With no whole value, or more than four, the entry is left out
      // and the export goes on; 40 bytes would be five.
      if (values < 1 || values > 4) return {};
      return dir.add(f.tag, f.field_type, static_cast<uint32_t>(values),
                     std::span(f.value).first(values * 8));
    }
    case 7:
      return dir.add(f.tag, 7, static_cast<uint32_t>(n), f.value);
    default:
      return dir.add(f.tag, 1, static_cast<uint32_t>(n), f.value);
  }
}

base::Result<uint32_t> write_list_ifd(ExportSink& out, const std::vector<TiffField>& list,
                                      std::optional<uint32_t> interop_offset) {
  Directory dir(out);
  for (const TiffField& f : list) {
    // A pointer from the list holds an offset that means nothing in this file. The caller's
    // interop_offset takes its place, or no pointer is written.
    if (f.tag == exif_tags::kInteropPointer) continue;
    TREVANOKE_TRY(write_tiff_entry(dir, f));
  }
  if (interop_offset) TREVANOKE_TRY(dir.add_long1(exif_tags::kInteropPointer, *interop_offset));
  return dir.finish();
}

template <class T>
base::Status write_tiff_samples(ExportSink& out, uint32_t width, uint32_t height,
                                std::span<const T> samples, std::vector<uint8_t> icc,
                                const ExportExif& exif, const std::optional<std::string>& xmp,
                                uint32_t resolution) {
  constexpr bool kFloat = std::is_same_v<T, float>;
  constexpr uint32_t kBytesPerPixel = 3 * sizeof(T);
  if (width == 0 || height == 0) {
    return base::fail(base::ErrorKind::kInvalid, "A TIFF export needs a width and height above 0");
  }
  if (samples.size() != uint64_t{width} * height * 3) {
    return base::fail(base::ErrorKind::kInvalid, "The TIFF samples do not match the image size");
  }
  // Stored offsets come from out.size(), so they are right only when the TIFF begins at byte 0.
  if (out.size() != 0) return base::fail(base::ErrorKind::kInvalid, "A TIFF starts an empty file");
  const uint8_t header[8] = {0x49, 0x49, 42, 0, 0, 0, 0, 0};
  TREVANOKE_TRY(out.write(header));

  std::optional<uint32_t> interop_offset;
  if (!exif.interop.empty()) {
    TREVANOKE_ASSIGN_OR_RETURN(interop_offset, write_list_ifd(out, exif.interop, std::nullopt));
  }
  TREVANOKE_ASSIGN_OR_RETURN(const uint32_t exif_offset,
                             write_list_ifd(out, exif.exif, interop_offset));
  std::optional<uint32_t> gps_offset;
  if (!exif.gps.empty()) {
    TREVANOKE_ASSIGN_OR_RETURN(gps_offset, write_list_ifd(out, exif.gps, std::nullopt));
  }

  const uint32_t rows = tiff_rows_per_strip(width, kBytesPerPixel);
  // Rounded up to count a shorter last strip: at 28 rows per strip, 4,000 rows make 143 strips,
  // the last with 24 rows.
  const uint32_t strips = (height + rows - 1) / rows;
  Directory ifd0(out);
  TREVANOKE_TRY(ifd0.add_long1(256, width));
  TREVANOKE_TRY(ifd0.add_long1(257, height));
  TREVANOKE_TRY(ifd0.add_short1(259, 1));
  TREVANOKE_TRY(ifd0.add_short1(262, 2));
  TREVANOKE_TRY(ifd0.add_long1(278, rows));
  TREVANOKE_TRY(ifd0.add_short1(277, 3));
  TREVANOKE_TRY(ifd0.add_long1(exif_tags::kExifPointer, exif_offset));
  if (gps_offset) TREVANOKE_TRY(ifd0.add_long1(exif_tags::kGpsPointer, *gps_offset));
  TREVANOKE_TRY(ifd0.add(34675, 7, static_cast<uint32_t>(icc.size()), icc));
  // Swapping with an empty vector gives the profile's memory back before the strips are written;
  // clear() would keep the capacity.
  std::vector<uint8_t>().swap(icc);
  for (const TiffField& f : exif.ifd0) {
    if (f.tag == 282 || f.tag == 283 || f.tag == 296) continue;
    // The last entry for a tag wins, so pointers from the list would replace the offsets added
    // above.
    if (f.tag == exif_tags::kExifPointer || f.tag == exif_tags::kGpsPointer) continue;
    TREVANOKE_TRY(write_tiff_entry(ifd0, f));
  }
  const uint32_t ppi = clamp_resolution(resolution);
  TREVANOKE_TRY(ifd0.add_short1(296, 2));
  const uint32_t rational[2] = {ppi, 1};
  std::vector<uint8_t> rb(8);
  base::store<uint32_t>(rb.data(), rational[0], kLe);
  base::store<uint32_t>(rb.data() + 4, rational[1], kLe);
  TREVANOKE_TRY(ifd0.add(282, 5, 1, rb));
  TREVANOKE_TRY(ifd0.add(283, 5, 1, rb));
  if (xmp) {
    const auto* p = reinterpret_cast<const uint8_t*>(xmp->data());
    TREVANOKE_TRY(ifd0.add(700, 1, static_cast<uint32_t>(xmp->size()),
                           std::span<const uint8_t>(p, xmp->size())));
  }

  std::vector<uint32_t> offsets(strips), counts(strips);
  const auto* bytes = reinterpret_cast<const uint8_t*>(samples.data());
  const uint64_t row_bytes = uint64_t{width} * kBytesPerPixel;
  // One pad serves all strips: each strip's length is a multiple of 6 bytes, so an even start
  // keeps the following ones even.
  if (out.size() % 2) TREVANOKE_TRY(out.write_zeros(1));
  for (uint32_t s = 0; s < strips; ++s) {
    const uint32_t first = s * rows;
    const uint32_t n = std::min(rows, height - first);
    const uint64_t length = row_bytes * n;
    if (out.size() + length > kMaxOffset || length > kMaxOffset) return too_large();
    offsets[s] = static_cast<uint32_t>(out.size());
    counts[s] = static_cast<uint32_t>(length);
    TREVANOKE_TRY(out.write(std::span<const uint8_t>(bytes + row_bytes * first, length)));
  }
  const uint16_t bits = kFloat ? 32 : 16;
  const uint16_t format = kFloat ? 3 : 1;
  const uint16_t bits3[3] = {bits, bits, bits};
  const uint16_t format3[3] = {format, format, format};
  TREVANOKE_TRY(ifd0.add_short(258, bits3));
  TREVANOKE_TRY(ifd0.add_short(339, format3));
  TREVANOKE_TRY(ifd0.add_long(273, offsets));
  TREVANOKE_TRY(ifd0.add_long(279, counts));
  TREVANOKE_ASSIGN_OR_RETURN(const uint32_t ifd0_offset, ifd0.finish());
  uint8_t patch[4];
  base::store<uint32_t>(patch, ifd0_offset, kLe);
  // Bytes 4 to 7 are filled last, so the header points to the main directory only once that
  // directory is complete.
  return out.patch(4, patch);
}

}  // namespace

// Rounds up, so a full strip holds at least 1,000,000 bytes. Width 6000 at 6 bytes gives 36,000
// per row and (1,000,000 + 35,999) / 36,000 = 28 rows, or 1,008,000 bytes. A longer row gets a
// strip of its own, and a row of 0 bytes returns early, before the division.
uint32_t tiff_rows_per_strip(uint32_t width, uint32_t bytes_per_pixel) {
  const uint64_t row = uint64_t{width} * bytes_per_pixel;
  if (row == 0 || row > 1'000'000) return 1;
  return static_cast<uint32_t>((1'000'000 + row - 1) / row);
}

// Fixes T as uint16_t, 6 bytes per pixel; the float overload makes it 12. icc is moved along so
// that its memory can be freed midway.
base::Status write_tiff(ExportSink& out, uint32_t width, uint32_t height,
                        std::span<const uint16_t> samples, std::vector<uint8_t> icc,
                        const ExportExif& exif, const std::optional<std::string>& xmp,
                        uint32_t resolution) {
  return write_tiff_samples(out, width, height, samples, std::move(icc), exif, xmp, resolution);
}

base::Status write_tiff(ExportSink& out, uint32_t width, uint32_t height,
                        std::span<const float> samples, std::vector<uint8_t> icc,
                        const ExportExif& exif, const std::optional<std::string>& xmp,
                        uint32_t resolution) {
  return write_tiff_samples(out, width, height, samples, std::move(icc), exif, xmp, resolution);
}

}  // namespace trevanoke::exports
