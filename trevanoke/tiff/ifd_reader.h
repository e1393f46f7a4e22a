// A small TIFF directory reader over a byte source (an open file, a stdio stream or a byte
// buffer) that reads directories and entry values on demand without loading the file, and the
// in-memory TiffField model that the EXIF readers and writers keep in lists.
//
// Reads answer errors with their kind (kIo for a failed read, kTruncated past the known length,
// kTooLarge above TiffLimits::max_span, kNotThisFormat for a source without a TIFF header,
// kCorrupt for an impossible directory); the reader stays usable after one. A span is only
// allocated after its bounds are checked.
#pragma once

#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::tiff {

using IfdEntry = TiffEntry;
using IfdMap = std::map<uint16_t, IfdEntry>;

// Where the bytes come from. read_at reads exactly out.size() bytes at an absolute position, or
// fails (short read, I/O error).
class ByteSource {
 public:
  virtual ~ByteSource() = default;
  virtual bool read_at(uint64_t position, std::span<uint8_t> out) = 0;
};

// An open file descriptor the source owns and closes.
class FileSource final : public ByteSource {
 public:
  explicit FileSource(int fd) : fd_(fd) {}
  ~FileSource() override;
  FileSource(const FileSource&) = delete;
  FileSource& operator=(const FileSource&) = delete;
  // Opens a regular file only (a FIFO or a device is refused without waiting on it).
  static base::Result<std::unique_ptr<FileSource>> open_checked(const std::string& path);
  // As open_checked, with nothing on any failure.
  static std::unique_ptr<FileSource> open(const std::string& path);
  bool read_at(uint64_t position, std::span<uint8_t> out) override;

 private:
  int fd_;
};

// A buffered stdio stream, borrowed: each read seeks (discarding the buffer) and reads.
class StreamSource final : public ByteSource {
 public:
  explicit StreamSource(std::FILE* stream) : stream_(stream) {}
  bool read_at(uint64_t position, std::span<uint8_t> out) override;

 private:
  std::FILE* stream_;
};

// A borrowed byte buffer (a maker-note blob); positions past its end are clamped to the end.
class BufferSource final : public ByteSource {
 public:
  explicit BufferSource(ByteView bytes) : bytes_(bytes) {}
  bool read_at(uint64_t position, std::span<uint8_t> out) override;

 private:
  ByteView bytes_;
};

struct IfdReader {
  std::unique_ptr<ByteSource> source;
  std::optional<uint64_t> known_length;  // reads ending past it are refused without a read
  uint64_t base_offset = 0;
  uint32_t first_ifd_offset = 0;
  bool little_endian = false;

  ByteOrder order() const { return little_endian ? ByteOrder::kLittle : ByteOrder::kBig; }
};

// Reads the header at base_offset of the source (which the reader takes over): II*, IIU, IIRO,
// IIRS, MM*, MMOR. kNotThisFormat for any other signature or a short source.
TiffResult<IfdReader> open_tiff_header(std::unique_ptr<ByteSource> source, uint64_t base_offset);
// The same over a file path (the file is closed when the reader is dropped or on failure); kIo
// when it cannot be opened.
TiffResult<IfdReader> open_tiff_header_file(const std::string& path, uint64_t base_offset);

// The directory at an offset relative to the base: 1 to max_entries entries. The next-IFD
// offset that follows the entries is not read.
TiffResult<IfdMap> read_ifd(IfdReader& reader, uint64_t offset);

// Exactly count × type-size value bytes of an entry (inline when at most 4); kCorrupt for an
// unknown field type.
TiffResult<std::vector<uint8_t>> entry_data_bytes(IfdReader& reader, const IfdEntry& entry);

// SHORT, LONG, RATIONAL, SSHORT, SLONG or SRATIONAL values as f32; nothing for other types or
// when any value is not finite.
std::optional<std::vector<float>> entry_as_floats(IfdReader& reader, const IfdEntry& entry);

// Exactly length bytes at base + offset: kTruncated past known_length or on overflow, kTooLarge
// above max_span, kIo when the source cannot give them.
TiffResult<std::vector<uint8_t>> read_span(IfdReader& reader, uint64_t offset, uint64_t length);

// A TIFF field in memory with its value bytes (numbers stored little-endian by the builders).
struct TiffField {
  std::vector<uint8_t> value;
  uint32_t count = 0;
  uint16_t tag = 0;
  uint16_t field_type = 0;
  friend bool operator==(const TiffField&, const TiffField&) = default;
};

// The text of an ASCII field: UTF-8 with replacement, trailing NULs removed, then Unicode white
// space trimmed at both ends. Nothing for another type.
std::optional<std::string> read_tiff_ascii_entry(const TiffField& field);
TiffField tiff_ascii_entry(uint16_t tag, std::string_view text);
TiffField tiff_rational_entry(uint16_t tag, uint32_t numerator, uint32_t denominator);

// Trims Unicode white space at both ends of UTF-8 text.
std::string_view trim_unicode_space(std::string_view text);

}  // namespace trevanoke::tiff
