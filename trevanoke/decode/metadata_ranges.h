// The partial-read planner: from the bytes of a raw file read so far (bytes never read are zero),
// the byte ranges that its metadata parse still needs, for the container families the raw layer
// parses (TIFF-based files, with the Canon maker note and the lossless JPEG header of CR2 files,
// the Olympus and Pentax maker notes, Fujifilm's RAF header, directory, JPEG and raw block, and
// the CIFF heaps of Canon's CRW files).
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/decode/decode_error.h"

namespace trevanoke::decode {

using ByteRanges = std::vector<std::pair<uint64_t, uint64_t>>;  // (offset, length)

// Out-of-line values longer than this are not asked for: a partial read refuses planner ranges
// above 1 MiB, and no metadata value the parsers read comes near it.
inline constexpr uint64_t kMaxPlannedValue = 1024 * 1024;
// What is asked where a structure starts in bytes not read yet and its size is unknown.
inline constexpr uint64_t kPlanStep = 4096;

// The ranges (offset, length) that the metadata parse still needs given the bytes present; an
// empty list when nothing more is needed. Ranges may already be loaded (the reader drops those);
// files of a family without a plan ask for nothing beyond what the reader loads anyway.
DecodeResult<ByteRanges> metadata_byte_ranges(base::ByteView file);

// The ranges that the header of the lossless JPEG stream at offset needs: its segments up to and
// including the start of scan, each with the next marker's first 4 bytes, and kPlanStep bytes
// where a marker is not there yet. Nothing once the header parses.
ByteRanges ljpeg_header_ranges(base::ByteView file, uint64_t offset);

}  // namespace trevanoke::decode
