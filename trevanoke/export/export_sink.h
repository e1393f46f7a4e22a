// Where a writer puts the bytes of an exported file: a temporary file (sequential writes with
// one positioned patch) or a buffer in memory, with the count of bytes written so far.
#pragma once

#include <cstdint>
#include <span>
#include <vector>

#include "trevanoke/base/error.h"

namespace trevanoke::base {
class TempFile;
}  // namespace trevanoke::base

namespace trevanoke::exports {

class ExportSink {
 public:
  // Writes into the buffer.
  ExportSink() = default;
  // Writes through to the file (borrowed), which is empty and at its start.
  explicit ExportSink(base::TempFile& file) : file_(&file) {}

  base::Status write(std::span<const uint8_t> bytes);
  base::Status write_zeros(std::size_t count);
  // Overwrites bytes already written at `offset`.
  base::Status patch(uint64_t offset, std::span<const uint8_t> bytes);
  uint64_t size() const { return size_; }
  const std::vector<uint8_t>& memory() const { return memory_; }

 private:
  base::TempFile* file_ = nullptr;
  std::vector<uint8_t> memory_;
  uint64_t size_ = 0;
};

}  // namespace trevanoke::exports
