/*
 * Builds a picture of a TIFF file from the few parts its directories point at, then answers
 * questions about that picture without touching the source again. read_tiff_layout alternates
 * between scanning the bytes loaded so far and loading what the scan found, until a scan asks for
 * nothing new. It then flattens the directories, value digests and image ranges into a TiffLayout
 * that keeps no pointer into the loaded bytes. The three tiff_layout functions work on such
 * finished layouts: one looks for ranges past the end, one for a clash with a given area, one for
 * changes between two layouts.
 */
#include "trevanoke/tiff/tiff_layout.h"

#include <sys/mman.h>

#include <algorithm>
#include <limits>
#include <set>
#include <utility>

#include <fmt/format.h>

#include "trevanoke/base/digest.h"

namespace trevanoke::tiff {

namespace {

using base::ErrorKind;

// The file's bytes where they were read, zero elsewhere: an anonymous mapping of the file's
// length whose pages the system hands out zeroed, so a read costs what it loads.
class SparseBytes {
 public:
  static TiffResult<SparseBytes> map(uint64_t length) {
    // Half of size_t keeps the casts to size_t lossless and the offsets within pointer arithmetic.
    if (length > std::numeric_limits<std::size_t>::max() / 2) {
      return base::fail(ErrorKind::kTooLarge, fmt::format("TIFF file of {} bytes", length));
    }
    void* m = ::mmap(nullptr, static_cast<std::size_t>(length), PROT_READ | PROT_WRITE,
                     MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (m == MAP_FAILED) {
      return base::fail(ErrorKind::kIo,
                        fmt::format("No room to map the layout of {} bytes", length));
    }
    return SparseBytes(static_cast<uint8_t*>(m), length);
  }
  // The moved-from object is left with a null pointer, so one destructor unmaps the bytes and not
  // two.
  SparseBytes(SparseBytes&& other) noexcept
      : data_(std::exchange(other.data_, nullptr)), length_(std::exchange(other.length_, 0)) {}
  SparseBytes& operator=(SparseBytes&&) = delete;
  SparseBytes(const SparseBytes&) = delete;
  SparseBytes& operator=(const SparseBytes&) = delete;
  ~SparseBytes() {
    if (data_ != nullptr) ::munmap(data_, static_cast<std::size_t>(length_));
  }

  ByteView view() const { return ByteView(data_, static_cast<std::size_t>(length_)); }
  // Reads [offset, offset + length) from the source; the caller keeps it inside the length.
  bool load(ByteSource& source, uint64_t offset, uint64_t length) {
    return source.read_at(offset, std::span<uint8_t>(data_ + offset, length));
  }

 private:
  SparseBytes(uint8_t* data, uint64_t length) : data_(data), length_(length) {}
  uint8_t* data_ = nullptr;
  uint64_t length_ = 0;
};

// Ranges are half-open: {0, 8} and {8, 4} touch but do not overlap, and an empty range overlaps
// nothing. The ends are plain 64-bit sums, so offset + length must not wrap.
bool overlaps(ByteRange a, ByteRange b) {
  return a.length > 0 && b.length > 0 && a.offset < b.offset + b.length &&
         b.offset < a.offset + a.length;
}

// Subtracts once the offset is known to be inside, so a huge length cannot wrap the sum. In 100
// bytes, {90, 10} fits, {90, 11} runs past, and the empty {100, 0} still fits.
bool runs_past(ByteRange r, uint64_t length) {
  return r.offset > length || r.length > length - r.offset;
}

std::string_view image_kind(uint16_t tag) {
  return tag == kTagTileOffsets ? "tile" : tag == kTagStripOffsets ? "strip" : "thumbnail";
}

// The exception holds for directory 0 alone: the same tag in another directory is checked like any
// other entry.
bool skipped(std::size_t ifd, const LaidOutEntry& e, uint16_t except_tag) {
  return ifd == 0 && e.tag == except_tag;
}

// Lists the images of one directory that `offsets_tag` and `counts_tag` name.
base::Status list_images(const TiffReader& reader, const TiffIfd& ifd, std::size_t index,
                         uint16_t offsets_tag, uint16_t counts_tag,
                         std::vector<LaidOutImage>& out) {
  const TiffEntry* offsets_entry = ifd.find(offsets_tag);
  const TiffEntry* counts_entry = ifd.find(counts_tag);
  if (offsets_entry == nullptr || counts_entry == nullptr) return {};
  // An image needs both an offset and a byte count, so the surplus of the longer list is dropped.
  const uint32_t n = std::min(offsets_entry->count, counts_entry->count);
  // Checked before the lists are read. `out` gathers the images of all directories, so the cap
  // holds for the file and not for each list.
  if (out.size() + n > kLayoutMaxImages) {
    return base::fail(
        ErrorKind::kTooLarge,
        fmt::format("TIFF directories list more than {} strips and tiles", kLayoutMaxImages));
  }
  auto offsets = tiff_read_uints(reader, ifd, offsets_tag, n);
  auto counts = tiff_read_uints(reader, ifd, counts_tag, n);
  // A list of another type, or one outside the file, names no image (its place is checked as
  // any other value's).
  if (!offsets || !counts) return {};
  for (uint32_t k = 0; k < offsets->size() && k < counts->size(); ++k) {
    out.push_back({index, offsets_tag, k, {(*offsets)[k], (*counts)[k]}});
  }
  return {};
}

}  // namespace

// The header comes first, since a scan needs it to find the first directory. With a first offset
// of 8, the first pass sees zeros there, takes the directory for unreadable and loads up to 64 KiB
// from 8. The second pass can then parse it, and asks for its values and for the directories it
// names.
TiffResult<TiffLayout> read_tiff_layout(ByteSource& source, uint64_t length) {
  if (length < 8) {
    return base::fail(ErrorKind::kNotThisFormat, "A file of fewer than 8 bytes is no TIFF");
  }
  TREVANOKE_ASSIGN_OR_RETURN(SparseBytes bytes, SparseBytes::map(length));
  if (!bytes.load(source, 0, 8)) {
    return base::fail(ErrorKind::kIo, "Could not read the TIFF header");
  }
  // Each pass loads what the bytes read so far point at: a directory, then its values and the
  // directories it names. Every pass but the last loads a range not asked before, and a walk
  // visits at most max_visited directories, so the passes end.
  std::set<std::pair<uint64_t, uint64_t>> asked;
  uint64_t read = 8;
  for (std::size_t pass = 0; pass <= kTiffLimits.max_visited + 2; ++pass) {
    bool fresh = false;
    for (const ByteRange& r : tiff_metadata_ranges(bytes.view(), 0, kLayoutValueBytes)) {
      // Ranges come straight from offsets in the file and may start or end past it. In a file of
      // 1,000,000 bytes, a 65,536-byte range at 990,000 is cut to 10,000, which keeps load()
      // inside the mapping.
      if (r.offset >= length) continue;
      const uint64_t n = std::min(r.length, length - r.offset);
      // The key is the range after cutting. Without this test a pass would load the same ranges
      // again and the loop would run to its pass limit.
      if (!asked.insert({r.offset, n}).second) continue;
      read += n;
      // Counted before the load, so the cap stops the read that would exceed it. Overlapping
      // ranges count each time they are read.
      if (read > kLayoutReadBytes) {
        return base::fail(ErrorKind::kTooLarge,
                          fmt::format("TIFF directories point at more than {} bytes of values",
                                      kLayoutReadBytes));
      }
      if (!bytes.load(source, r.offset, n)) {
        return base::fail(ErrorKind::kIo,
                          fmt::format("Could not read {} bytes at offset {}", n, r.offset));
      }
      fresh = true;
    }
    if (!fresh) break;
  }
  // The reader views the mapping, so `bytes` has to outlive it; what goes into the layout is
  // copied.
  TREVANOKE_ASSIGN_OR_RETURN(TiffReader reader, open_tiff_block(bytes.view(), 0));

  TiffLayout layout;
  layout.order = reader.order;
  layout.length = length;
  // These pointers reach into `reader`, which must not be moved or changed while they are used. A
  // position in this list is the directory number used in images and messages, with EXIF last.
  std::vector<const TiffIfd*> ifds;
  for (const TiffIfd& ifd : reader.ifds) ifds.push_back(&ifd);
  if (reader.exif) ifds.push_back(&*reader.exif);
  for (std::size_t i = 0; i < ifds.size(); ++i) {
    const TiffIfd& ifd = *ifds[i];
    LaidOutIfd out{ifd.offset, ifd.disk_count, {}};
    out.entries.reserve(ifd.entries.size());
    for (const auto& [tag, e] : ifd.entries) {
      LaidOutEntry laid{tag, e, std::nullopt, 0};
      const uint64_t size = e.byte_size();
      if (size <= 4) {
        // The digest takes in the four stored bytes whole, so a change in the unused bytes of a
        // shorter value shows too.
        laid.digest = base::fnv1a_64(std::span<const uint8_t>(e.value));
      } else {
        laid.place = ByteRange{e.offset(reader.order), size};
        // The size limit must match the one given to tiff_metadata_ranges above. A longer value
        // was not loaded for its own sake and may read as zeros here, so its digest stays 0 rather
        // than describing bytes never read.
        if (size <= kLayoutValueBytes && !runs_past(*laid.place, length)) {
          auto value = bytes.view().sub(static_cast<std::size_t>(laid.place->offset),
                                        static_cast<std::size_t>(size));
          if (value) laid.digest = base::fnv1a_64(value->span());
        }
      }
      out.entries.push_back(laid);
    }
    layout.ifds.push_back(std::move(out));
    // The order of these three calls fixes the order of the images, which tiff_layout_difference
    // compares position by position.
    TREVANOKE_TRY(list_images(reader, ifd, i, kTagTileOffsets, kTagTileByteCounts, layout.images));
    TREVANOKE_TRY(
        list_images(reader, ifd, i, kTagStripOffsets, kTagStripByteCounts, layout.images));
    TREVANOKE_TRY(list_images(reader, ifd, i, kTagJpegInterchangeFormat,
                              kTagJpegInterchangeFormatLength, layout.images));
  }
  return layout;
}

std::optional<std::string> tiff_layout_outside(const TiffLayout& layout, uint16_t except_tag) {
  for (const LaidOutImage& image : layout.images) {
    if (runs_past(image.bytes, layout.length)) {
      return fmt::format("{} {} of directory {} ({} bytes at offset {})", image_kind(image.tag),
                         image.index, image.ifd, image.bytes.length, image.bytes.offset);
    }
  }
  for (std::size_t i = 0; i < layout.ifds.size(); ++i) {
    for (const LaidOutEntry& e : layout.ifds[i].entries) {
      if (e.place && !skipped(i, e, except_tag) && runs_past(*e.place, layout.length)) {
        return fmt::format("the value of tag {} of directory {} ({} bytes at offset {})", e.tag, i,
                           e.place->length, e.place->offset);
      }
    }
  }
  return std::nullopt;
}

bool tiff_layout_shares(const TiffLayout& layout, ByteRange area, uint16_t except_tag) {
  // The first 8 bytes hold the byte order, the format mark and the first directory's offset.
  if (overlaps(area, {0, 8})) return true;
  for (std::size_t i = 0; i < layout.ifds.size(); ++i) {
    if (overlaps(area, layout.ifds[i].table())) return true;
    for (const LaidOutEntry& e : layout.ifds[i].entries) {
      // The space of the excepted value counts as free, though the first directory's own table
      // above does not.
      if (e.place && !skipped(i, e, except_tag) && overlaps(area, *e.place)) return true;
    }
  }
  return std::any_of(layout.images.begin(), layout.images.end(),
                     [&](const LaidOutImage& image) { return overlaps(area, image.bytes); });
}

std::optional<std::string> tiff_layout_difference(const TiffLayout& before, const TiffLayout& after,
                                                  uint16_t except_tag) {
  if (before.order != after.order) return std::string("the byte order changed");
  if (before.ifds.size() != after.ifds.size()) {
    return fmt::format("the file has {} directories, and had {}", after.ifds.size(),
                       before.ifds.size());
  }
  for (std::size_t i = 0; i < before.ifds.size(); ++i) {
    const LaidOutIfd& was = before.ifds[i];
    const LaidOutIfd& is = after.ifds[i];
    // The first directory may move and change its entry count, as happens when an entry is added
    // to it; the others must stay where they were.
    if (i > 0 && (was.offset != is.offset || was.disk_count != is.disk_count)) {
      return fmt::format("directory {} moved from offset {} to {}", i, was.offset, is.offset);
    }
    // Both lists are sorted by tag, so walking them side by side pairs equal tags, and a tag
    // present on one side alone shows up as a mismatch.
    auto a = was.entries.begin();
    auto b = is.entries.begin();
    while (a != was.entries.end() || b != is.entries.end()) {
      // Each skip goes back to the loop condition, because the skipped entry may have been the
      // last: if both lists are then at their end, the comparison below would have no entry to
      // look at.
      if (a != was.entries.end() && skipped(i, *a, except_tag)) {
        ++a;
        continue;
      }
      if (b != is.entries.end() && skipped(i, *b, except_tag)) {
        ++b;
        continue;
      }
      if (a == was.entries.end() || b == is.entries.end() || a->tag != b->tag) {
        const uint16_t tag = a == was.entries.end() ? b->tag : a->tag;
        return fmt::format("tag {} of directory {} was added or removed", tag, i);
      }
      // The comparison includes the value's place, so a value that moved counts as changed even
      // when its bytes are the same.
      if (!(*a == *b)) return fmt::format("tag {} of directory {} changed", a->tag, i);
      ++a;
      ++b;
    }
  }
  if (before.images != after.images) return std::string("the strips or tiles changed");
  return std::nullopt;
}

}  // namespace trevanoke::tiff
