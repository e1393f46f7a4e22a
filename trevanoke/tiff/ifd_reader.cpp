/*
 * Reads TIFF directories on demand, fetching just the bytes asked for instead of holding the whole
 * file. A ByteSource (descriptor, stdio stream or memory) supplies bytes at absolute positions.
 * open_tiff_header fixes the byte order and the first directory's offset, read_ifd then returns a
 * directory's entries, and entry_data_bytes or entry_as_floats fetches one entry's values. These
 * reads go through read_span, which holds the overflow, size and length checks in one place. The
 * rest trims text and builds ASCII and rational fields.
 */
#include "trevanoke/tiff/ifd_reader.h"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "trevanoke/base/file_read.h"

namespace trevanoke::tiff {

FileSource::~FileSource() {
  // A negative descriptor means there is nothing to close.
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<FileSource>> FileSource::open_checked(const std::string& path) {
  TREVANOKE_ASSIGN_OR_RETURN(base::RegularFile file,
                             base::open_regular_file(path, base::kAnyFileSize));
  // release() hands the descriptor over, so from here the FileSource alone closes it.
  return std::make_unique<FileSource>(file.release());
}

// For callers that need no reason: a failure becomes null and its error is dropped.
std::unique_ptr<FileSource> FileSource::open(const std::string& path) {
  auto source = open_checked(path);
  return source ? std::move(*source) : nullptr;
}

// Fills the whole of out or returns false, in which case part of out may already be written. An
// empty out succeeds without a read.
bool FileSource::read_at(uint64_t position, std::span<uint8_t> out) {
  if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    // pread may return fewer bytes than asked, so the loop carries on from where it stopped. It
    // also leaves the descriptor's own file position alone.
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(position + done));
    // A call interrupted by a signal is tried again; 0 means the end of the file came too early
    // and counts as failure.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

bool StreamSource::read_at(uint64_t position, std::span<uint8_t> out) {
  if (stream_ == nullptr || position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) {
    return false;
  }
  // This moves the stream's position and doesn't restore it, so other users of the same FILE must
  // seek for themselves.
  if (::fseeko(stream_, static_cast<off_t>(position), SEEK_SET) != 0) return false;
  return std::fread(out.data(), 1, out.size(), stream_) == out.size();
}

bool BufferSource::read_at(uint64_t position, std::span<uint8_t> out) {
  auto part =
      bytes_.sub(static_cast<std::size_t>(std::min<uint64_t>(position, bytes_.size())), out.size());
  if (!part) return false;
  std::copy(part->data(), part->data() + part->size(), out.begin());
  return true;
}

namespace {

using base::ErrorKind;

}  // namespace

// The offset counts from base_offset, not from the start of the source. The order of the checks
// matters: each relies on the ones before it, and the buffer is allocated only after they pass.
TiffResult<std::vector<uint8_t>> read_span(IfdReader& reader, uint64_t offset, uint64_t length) {
  if (reader.source == nullptr) return base::fail(ErrorKind::kIo, "TIFF reader without a source");
  // Tested by subtraction because the sums themselves could wrap. The second test can subtract
  // both values only because the first has shown that offset + length fits.
  if (offset > std::numeric_limits<uint64_t>::max() - length ||
      reader.base_offset > std::numeric_limits<uint64_t>::max() - offset - length) {
    return base::fail(ErrorKind::kTruncated,
                      fmt::format("TIFF span of {} bytes at {} overflows", length, offset));
  }
  if (length > kTiffLimits.max_span) {
    return base::fail(ErrorKind::kTooLarge, fmt::format("TIFF span of {} bytes at {}, more than {}",
                                                        length, offset, kTiffLimits.max_span));
  }
  // known_length is measured from base_offset too. With 100 bytes known, 8 bytes at 96 fail and
  // the message reports 4 available.
  if (reader.known_length && *reader.known_length < offset + length) {
    return base::fail(
        ErrorKind::kTruncated,
        fmt::format("Data ends early: {} bytes needed at offset {}, {} available", length, offset,
                    *reader.known_length > offset ? *reader.known_length - offset : 0));
  }
  std::vector<uint8_t> out(static_cast<std::size_t>(length), 0);
  if (!reader.source->read_at(reader.base_offset + offset, out)) {
    return base::fail(ErrorKind::kIo, fmt::format("Could not read {} bytes at {}", length,
                                                  reader.base_offset + offset));
  }
  return out;
}

// Takes ownership of the source. Failure to read the 8 header bytes, a null source included, is
// reported as not being this format, not as an I/O error.
TiffResult<IfdReader> open_tiff_header(std::unique_ptr<ByteSource> source, uint64_t base_offset) {
  IfdReader r;
  r.source = std::move(source);
  r.base_offset = base_offset;
  auto header = read_span(r, 0, 8);
  const auto order =
      header ? tiff_header_order(ByteView(header->data(), header->size())) : std::nullopt;
  if (!order) {
    return base::fail(ErrorKind::kNotThisFormat, fmt::format("No TIFF header at {}", base_offset));
  }
  // Must be set before read_ifd or any value is read, since reader.order() is what they decode
  // with.
  r.little_endian = *order == ByteOrder::kLittle;
  r.first_ifd_offset =
      ByteView(header->data(), header->size()).read_at<uint32_t>(4, *order).value_or(0);
  return r;
}

TiffResult<IfdReader> open_tiff_header_file(const std::string& path, uint64_t base_offset) {
  auto source = FileSource::open_checked(path);
  if (!source) {
    return base::fail(ErrorKind::kIo,
                      fmt::format("Could not open {}: {}", path, source.error().message));
  }
  return open_tiff_header(std::move(*source), base_offset);
}

// Reads the 2-byte count, then 12 bytes for each entry: three entries at offset 8 mean 36 bytes
// read at offset 10. The link to a following directory is not read.
TiffResult<IfdMap> read_ifd(IfdReader& reader, uint64_t offset) {
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> count_bytes, read_span(reader, offset, 2));
  TREVANOKE_ASSIGN_OR_RETURN(
      const uint16_t count,
      ByteView(count_bytes.data(), count_bytes.size()).read_at<uint16_t>(0, reader.order()));
  // The count is checked before it sets the size of the next read.
  TREVANOKE_TRY(tiff_check_entry_count(count, offset));
  TREVANOKE_ASSIGN_OR_RETURN(const std::vector<uint8_t> entries,
                             read_span(reader, offset + 2, uint64_t{count} * 12));
  TREVANOKE_ASSIGN_OR_RETURN(
      TiffIfd ifd, tiff_parse_ifd_entries(ByteView(entries.data(), entries.size()), reader.order(),
                                          count, offset));
  return std::move(ifd.entries);
}

TiffResult<std::vector<uint8_t>> entry_data_bytes(IfdReader& reader, const IfdEntry& entry) {
  const uint32_t type_size = field_type_size(entry.field_type);
  if (type_size == 0) {
    return base::fail(ErrorKind::kCorrupt,
                      fmt::format("TIFF value of unknown field type {}", entry.field_type));
  }
  // The 64-bit product can't overflow, as count is 32 bits and a type's size is a few bytes.
  const uint64_t size = uint64_t{entry.count} * type_size;
  // Values of up to 4 bytes sit in the entry itself, so two shorts are taken from there, while one
  // rational (8 bytes) is fetched from the offset. Either way the bytes stay in file order.
  if (size > 4) return read_span(reader, entry.offset(reader.order()), size);
  return std::vector<uint8_t>(entry.value.begin(), entry.value.begin() + size);
}

// All or nothing: an unlisted type, a failed read or one value that isn't finite gives no list at
// all. Large 32-bit integers lose precision, as a float holds 24 significant bits: 16777217
// becomes 16777216.
std::optional<std::vector<float>> entry_as_floats(IfdReader& reader, const IfdEntry& entry) {
  switch (entry.field_type) {
    case kTypeShort:
    case kTypeLong:
    case kTypeRational:
    case kTypeSShort:
    case kTypeSLong:
    case kTypeSRational:
      break;
    default:
      return std::nullopt;
  }
  auto bytes = entry_data_bytes(reader, entry);
  if (!bytes) return std::nullopt;
  // Every read below stays inside bytes, which holds count values of the type's size.
  base::ByteCursor c(ByteView(bytes->data(), bytes->size()), reader.order());
  std::vector<float> out;
  // The count is bounded by now, because the bytes for it have been read.
  out.reserve(entry.count);
  for (uint32_t i = 0; i < entry.count; ++i) {
    float v = 0;
    switch (entry.field_type) {
      case kTypeShort:
        v = static_cast<float>(c.u16().value_or(0));
        break;
      case kTypeLong:
        v = static_cast<float>(c.u32().value_or(0));
        break;
      case kTypeSShort:
        v = static_cast<float>(c.i16().value_or(0));
        break;
      case kTypeSLong:
        v = static_cast<float>(c.i32().value_or(0));
        break;
      case kTypeRational: {
        // The numerator gets a statement of its own because the order of two reads within one
        // division is unspecified.
        const float num = static_cast<float>(c.u32().value_or(0));
        v = num / static_cast<float>(c.u32().value_or(0));
        break;
      }
      case kTypeSRational: {
        const float num = static_cast<float>(c.i32().value_or(0));
        v = num / static_cast<float>(c.i32().value_or(0));
        break;
      }
      default:
        break;
    }
    // Catches rationals with a zero denominator: 1/0 is infinite and 0/0 is NaN.
    if (!std::isfinite(v)) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

namespace {

// Decodes the code point that ends at `end` (exclusive) of valid UTF-8, with its length.
std::pair<uint32_t, std::size_t> last_code_point(std::string_view s, std::size_t end) {
  // Steps back over continuation bytes (10xxxxxx) to the lead byte. For E3 80 80 that is two
  // steps; the mask 0x7F >> 3 = 0x0F leaves 3 from E3, and two shifts by 6 give U+3000.
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + start;
  const std::size_t len = end - start;
  uint32_t cp = static_cast<uint32_t>(len == 1 ? p[0] : (p[0] & (0x7F >> len)));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, len};
}

// The length comes from the lead byte. begin must be below s.size(), since that byte is read
// unconditionally.
std::pair<uint32_t, std::size_t> first_code_point(std::string_view s, std::size_t begin) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + begin;
  const uint8_t c = p[0];
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  // Keeps a sequence cut off at the end of the text from being read past it.
  len = std::min(len, s.size() - begin);
  uint32_t cp = static_cast<uint32_t>(len == 1 ? c : (c & (0x7F >> len)));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, len};
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

// The result is a view into text, so it lives no longer than the text does. If there is nothing
// but white space, the first loop runs to the end and the result is empty.
std::string_view trim_unicode_space(std::string_view text) {
  std::size_t begin = 0, end = text.size();
  while (begin < end) {
    auto [cp, len] = first_code_point(text, begin);
    if (!is_unicode_space(cp)) break;
    begin += len;
  }
  while (end > begin) {
    auto [cp, len] = last_code_point(text, end);
    if (!is_unicode_space(cp)) break;
    end -= len;
  }
  return text.substr(begin, end - begin);
}

// Bytes that aren't valid UTF-8 are replaced, not refused. The trailing NULs go first because they
// aren't white space and would shield the spaces before them from the trim.
std::optional<std::string> read_tiff_ascii_entry(const TiffField& field) {
  if (field.field_type != kTypeAscii) return std::nullopt;
  std::string text = utf8_lossy(ByteView(field.value.data(), field.value.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(trim_unicode_space(text));
}

TiffField tiff_ascii_entry(uint16_t tag, std::string_view text) {
  TiffField f;
  f.value.assign(text.begin(), text.end());
  // The terminating NUL is part of the value and of the count: "abc" gives a count of 4.
  f.value.push_back(0);
  f.count = static_cast<uint32_t>(f.value.size());
  f.tag = tag;
  f.field_type = kTypeAscii;
  return f;
}

TiffField tiff_rational_entry(uint16_t tag, uint32_t numerator, uint32_t denominator) {
  TiffField f;
  f.value.resize(8);
  // The value bytes are little-endian whatever the machine: 1/250 is stored as 01 00 00 00 FA 00
  // 00 00. The count is 1, as numerator and denominator form one value.
  base::store<uint32_t>(f.value.data(), numerator, ByteOrder::kLittle);
  base::store<uint32_t>(f.value.data() + 4, denominator, ByteOrder::kLittle);
  f.count = 1;
  f.tag = tag;
  f.field_type = kTypeRational;
  return f;
}

}  // namespace trevanoke::tiff
