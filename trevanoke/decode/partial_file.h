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
  // Over an open file descriptor (borrowed) of the given length; the buffer is allocated whole,
  // zero-filled. Nothing when the buffer cannot be had.
  static std::optional<PartialRawFile> create(int fd, uint64_t length);

  uint64_t length() const { return buffer_.size(); }
  base::ByteView bytes() const { return base::ByteView(buffer_.data(), buffer_.size()); }
  const std::vector<std::pair<uint64_t, uint64_t>>& loaded() const { return loaded_; }
  uint64_t bytes_read() const { return bytes_read_; }
  std::vector<uint8_t> take_buffer() { return std::move(buffer_); }

  // The parts of [start, min(end, length)) that no loaded range covers.
  std::vector<std::pair<uint64_t, uint64_t>> missing_byte_ranges(uint64_t start,
                                                                 uint64_t end) const;
  // Loads every missing part of [offset, offset + length); false on a failed read.
  bool read_missing_ranges(uint64_t offset, uint64_t length);
  // At most 8 planner passes; true when the planner is satisfied.
  bool load_metadata_ranges(const MetadataPlanner& planner = metadata_byte_ranges);

 private:
  PartialRawFile(int fd, std::vector<uint8_t> buffer) : fd_(fd), buffer_(std::move(buffer)) {}
  int fd_ = -1;
  std::vector<uint8_t> buffer_;
  std::vector<std::pair<uint64_t, uint64_t>> loaded_;
  uint64_t bytes_read_ = 0;
};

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
