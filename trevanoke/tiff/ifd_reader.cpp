#include "trevanoke/tiff/ifd_reader.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <limits>

namespace trevanoke::tiff {

FileSource::~FileSource() {
  if (fd_ >= 0) ::close(fd_);
}

std::unique_ptr<FileSource> FileSource::open(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return nullptr;
  return std::make_unique<FileSource>(fd);
}

bool FileSource::read_at(uint64_t position, std::span<uint8_t> out) {
  if (position > static_cast<uint64_t>(std::numeric_limits<off_t>::max())) return false;
  std::size_t done = 0;
  while (done < out.size()) {
    const ssize_t n =
        ::pread(fd_, out.data() + done, out.size() - done, static_cast<off_t>(position + done));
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
  if (::fseeko(stream_, static_cast<off_t>(position), SEEK_SET) != 0) return false;
  return std::fread(out.data(), 1, out.size(), stream_) == out.size();
}

bool BufferSource::read_at(uint64_t position, std::span<uint8_t> out) {
  const uint64_t pos = std::min<uint64_t>(position, bytes_.size());
  if (out.size() > bytes_.size() - pos) return false;
  if (!out.empty()) std::memcpy(out.data(), bytes_.data() + pos, out.size());
  return true;
}

std::optional<std::vector<uint8_t>> read_span(IfdReader& reader, uint64_t offset, uint64_t length) {
  if (reader.source == nullptr) return std::nullopt;
  if (offset > std::numeric_limits<uint64_t>::max() - length) return std::nullopt;
  if (length > kMaxSpan) return std::nullopt;
  if (reader.known_length && *reader.known_length < offset + length) return std::nullopt;
  if (reader.base_offset > std::numeric_limits<uint64_t>::max() - offset) return std::nullopt;
  std::vector<uint8_t> out(static_cast<std::size_t>(length), 0);
  if (!reader.source->read_at(reader.base_offset + offset, out)) return std::nullopt;
  return out;
}

std::optional<IfdReader> open_tiff_header(std::unique_ptr<ByteSource> source,
                                          uint64_t base_offset) {
  IfdReader r;
  r.source = std::move(source);
  r.base_offset = base_offset;
  auto header = read_span(r, 0, 8);
  if (!header) return std::nullopt;
  auto order = tiff_header_order(ByteView(header->data(), header->size()));
  if (!order) return std::nullopt;
  r.little_endian = *order == ByteOrder::kLittle;
  r.first_ifd_offset = base::load<uint32_t>(header->data() + 4, *order);
  return r;
}

std::optional<IfdReader> open_tiff_header_file(const std::string& path, uint64_t base_offset) {
  auto source = FileSource::open(path);
  if (!source) return std::nullopt;
  return open_tiff_header(std::move(source), base_offset);
}

std::optional<IfdMap> read_ifd(IfdReader& reader, uint64_t offset) {
  auto count_bytes = read_span(reader, offset, 2);
  if (!count_bytes) return std::nullopt;
  const uint16_t n = base::load<uint16_t>(count_bytes->data(), reader.order());
  if (n == 0 || n > 1000) return std::nullopt;
  if (offset > std::numeric_limits<uint64_t>::max() - 2) return std::nullopt;
  auto bytes = read_span(reader, offset + 2, uint64_t{n} * 12);
  if (!bytes) return std::nullopt;
  // The shared directory parser wants the count in front of the entries.
  std::vector<uint8_t> whole(2 + bytes->size());
  std::memcpy(whole.data(), count_bytes->data(), 2);
  std::memcpy(whole.data() + 2, bytes->data(), bytes->size());
  auto ifd = tiff_read_ifd_at(ByteView(whole.data(), whole.size()), reader.order(), 0);
  if (!ifd) return std::nullopt;
  return std::move(ifd->entries);
}

std::optional<std::vector<uint8_t>> entry_data_bytes(IfdReader& reader, const IfdEntry& entry) {
  const uint32_t type_size = field_type_size(entry.field_type);
  if (type_size == 0) return std::nullopt;
  const uint64_t size = uint64_t{entry.count} * type_size;
  if (size > 4) return read_span(reader, entry.offset(reader.order()), size);
  return std::vector<uint8_t>(entry.value.begin(), entry.value.begin() + size);
}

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
  const ByteOrder o = reader.order();
  const uint32_t size = field_type_size(entry.field_type);
  std::vector<float> out;
  out.reserve(entry.count);
  const uint8_t* p = bytes->data();
  for (uint32_t i = 0; i < entry.count; ++i, p += size) {
    float v = 0;
    switch (entry.field_type) {
      case kTypeShort:
        v = static_cast<float>(base::load<uint16_t>(p, o));
        break;
      case kTypeLong:
        v = static_cast<float>(base::load<uint32_t>(p, o));
        break;
      case kTypeSShort:
        v = static_cast<float>(base::load<int16_t>(p, o));
        break;
      case kTypeSLong:
        v = static_cast<float>(base::load<int32_t>(p, o));
        break;
      case kTypeRational:
        v = static_cast<float>(base::load<uint32_t>(p, o)) /
            static_cast<float>(base::load<uint32_t>(p + 4, o));
        break;
      case kTypeSRational:
        v = static_cast<float>(base::load<int32_t>(p, o)) /
            static_cast<float>(base::load<int32_t>(p + 4, o));
        break;
      default:
        break;
    }
    if (!std::isfinite(v)) return std::nullopt;
    out.push_back(v);
  }
  return out;
}

namespace {

// Decodes the code point that ends at `end` (exclusive) of valid UTF-8, with its length.
std::pair<uint32_t, std::size_t> last_code_point(std::string_view s, std::size_t end) {
  std::size_t start = end - 1;
  while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80 && end - start < 4) --start;
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + start;
  const std::size_t len = end - start;
  uint32_t cp = len == 1 ? p[0] : (p[0] & (0x7F >> len));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, len};
}

std::pair<uint32_t, std::size_t> first_code_point(std::string_view s, std::size_t begin) {
  const auto* p = reinterpret_cast<const uint8_t*>(s.data()) + begin;
  const uint8_t c = p[0];
  std::size_t len = c < 0x80 ? 1 : c < 0xE0 ? 2 : c < 0xF0 ? 3 : 4;
  len = std::min(len, s.size() - begin);
  uint32_t cp = len == 1 ? c : (c & (0x7F >> len));
  for (std::size_t k = 1; k < len; ++k) cp = (cp << 6) | (p[k] & 0x3F);
  return {cp, len};
}

bool is_unicode_space(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F ||
         cp == 0x205F || cp == 0x3000;
}

}  // namespace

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

std::optional<std::string> read_tiff_ascii_entry(const TiffField& field) {
  if (field.field_type != kTypeAscii) return std::nullopt;
  std::string text = utf8_lossy(ByteView(field.value.data(), field.value.size()));
  while (!text.empty() && text.back() == '\0') text.pop_back();
  return std::string(trim_unicode_space(text));
}

TiffField tiff_ascii_entry(uint16_t tag, std::string_view text) {
  TiffField f;
  f.value.assign(text.begin(), text.end());
  f.value.push_back(0);
  f.count = static_cast<uint32_t>(f.value.size());
  f.tag = tag;
  f.field_type = kTypeAscii;
  return f;
}

TiffField tiff_rational_entry(uint16_t tag, uint32_t numerator, uint32_t denominator) {
  TiffField f;
  f.value.resize(8);
  base::store<uint32_t>(f.value.data(), numerator, ByteOrder::kLittle);
  base::store<uint32_t>(f.value.data() + 4, denominator, ByteOrder::kLittle);
  f.count = 1;
  f.tag = tag;
  f.field_type = kTypeRational;
  return f;
}

}  // namespace trevanoke::tiff
