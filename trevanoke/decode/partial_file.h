// Partial reads of raw files: a buffer of the file's full length filled only where asked, so the
// raw parsers run over it as over the whole file (bytes never read stay zero), the planner passes
// that load what the metadata parsers still need, and the metadata read that finds a file's
// previews without reading the rest.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/metadata_ranges.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::decode {

// Byte ranges (offset, length) that the metadata parsers still need given the bytes present;
// empty when nothing more is needed.
using MetadataPlanner =
    std::function<DecodeResult<std::vector<std::pair<uint64_t, uint64_t>>>(base::ByteView bytes)>;

class PartialRawFile {
 public:
  // Over an open file descriptor (borrowed) of the given length. The buffer is never cleared
  // whole: it is a mapping of pages the system hands out zeroed, taken from a small pool of
  // earlier buffers whose written ranges were cleared again when they came back, so a read
  // costs what it loads, not the file's size. Nothing when the buffer cannot be had.
  static std::optional<PartialRawFile> create(int fd, uint64_t length);
  PartialRawFile(PartialRawFile&& other) noexcept;
  PartialRawFile& operator=(PartialRawFile&& other) noexcept;
  PartialRawFile(const PartialRawFile&) = delete;
  PartialRawFile& operator=(const PartialRawFile&) = delete;
  ~PartialRawFile();

  uint64_t length() const { return length_; }
  base::ByteView bytes() const {
    return base::ByteView(buffer_.data, static_cast<std::size_t>(length_));
  }
  const std::vector<std::pair<uint64_t, uint64_t>>& loaded() const { return loaded_; }
  uint64_t bytes_read() const { return bytes_read_; }

  // The parts of [start, min(end, length)) that no loaded range covers.
  std::vector<std::pair<uint64_t, uint64_t>> missing_byte_ranges(uint64_t start,
                                                                 uint64_t end) const;
  // Loads every missing part of [offset, offset + length); false on a failed read.
  bool read_missing_ranges(uint64_t offset, uint64_t length);
  // Loads every missing part of the ranges (offset, length), planned in one sort whatever their
  // number and order: overlapping and repeated ranges are read once; false on a failed read.
  bool read_ranges(std::vector<std::pair<uint64_t, uint64_t>> ranges);
  // At most 8 planner passes; true when the planner is satisfied.
  bool load_metadata_ranges(const MetadataPlanner& planner = metadata_byte_ranges);

 private:
  // A mapping of `capacity` bytes, zero everywhere but in its holder's loaded and spoiled ranges.
  struct Mapping {
    uint8_t* data = nullptr;
    uint64_t capacity = 0;
  };
  PartialRawFile(int fd, Mapping buffer, uint64_t length)
      : fd_(fd), buffer_(buffer), length_(length) {}
  void release();
  // Reads [start, end) into the buffer; false (the range spoiled) on a failed read.
  bool read_span(uint64_t start, uint64_t end);
  int fd_ = -1;
  Mapping buffer_;
  uint64_t length_ = 0;
  // Ranges a read wrote into without loading them (a read that failed part-way).
  std::vector<std::pair<uint64_t, uint64_t>> spoiled_;
  std::vector<std::pair<uint64_t, uint64_t>> loaded_;
  uint64_t bytes_read_ = 0;
};

// Loads the head of a raw file as the metadata read takes it: its first 512 KiB, its last
// 64 KiB and what the planner asks for; false on a failed read or an unsatisfied planner.
bool load_raw_head(PartialRawFile& file, const MetadataPlanner& planner = metadata_byte_ranges);

// The file's RawInfo with its previews located and their frame headers loaded, or nothing (a
// failed load, a plan outside the partial-read families, more than 16 previews, a preview head
// without a frame in 512 KiB, or previews that moved between the two parses).
std::optional<raw::RawInfo> partial_raw_metadata(
    PartialRawFile& file, const MetadataPlanner& planner = metadata_byte_ranges);

// Whether a decode plan is one whose metadata partial reads can find.
bool plan_reads_partially(raw::DecodePlan plan);

// The corrupt-data raw error with a copy of the text.
raw::RawError raw_string_error(std::string_view text);

}  // namespace trevanoke::decode
