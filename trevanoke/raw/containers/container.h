// The shape of one raw container family: a cheap probe over the file's first bytes (and its TIFF
// block, when the family is TIFF-based) and the parse that fills a RawInfo. Each family lives in
// its own file in this folder; probe_table.cpp lists them once, in the order identification
// tries them.
#pragma once

#include <span>
#include <string_view>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/decompressors/packed.h"
#include "trevanoke/raw/raw_error.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

// What a probe and a parse see: the whole file, and the TIFF block at offset 0 when the file has
// one (always set for a family with needs_tiff).
struct ContainerInput {
  base::ByteView file;
  const tiff::TiffReader* tiff = nullptr;
};

struct RawContainer {
  std::string_view name;  // the family as messages name it ("Canon CR2")
  // Whether the probe looks at the TIFF block. Identification opens it once, before the first
  // such family, and stops with Corrupt when the file has a TIFF header but no readable block.
  bool needs_tiff = false;
  // True when the file is of this family. Cheap and never failing: it reads magic bytes, tags
  // and the Make, nothing more.
  bool (*probe)(const ContainerInput& input) = nullptr;
  // The parse of a file the probe accepted. NotRaw lets identification try the next family;
  // every other error is the answer.
  RawResult<RawInfo> (*parse)(const ContainerInput& input) = nullptr;
};

// The families in identification order (magic-byte families first, then the TIFF-based ones,
// the files known only by their size last).
std::span<const RawContainer* const> raw_container_table();

// The bytes [offset, offset + length) of the file, or Corrupt "{length} bytes at {offset} past
// the end of the file".
RawResult<base::ByteView> slice_checked(base::ByteView file, uint64_t offset, uint64_t length);

// The bytes from offset for length, cut at the end of the file; Corrupt "{length} bytes at
// {offset} past the end of the file" when the offset itself lies past it.
RawResult<base::ByteView> slice_to_end(base::ByteView file, uint64_t offset, uint64_t length);

// The image of width × height samples stored as rows of `stride` bytes of packed samples, or of
// 16-bit words, at the start of `data`: Corrupt "{family} data ends early" before anything is
// allocated when the data cannot hold the rows.
RawResult<RawImage> decode_packed_rows(base::ByteView data, const PackedLayout& layout,
                                       uint64_t stride, uint32_t width, uint32_t height,
                                       const std::array<uint32_t, 4>& black, uint32_t white,
                                       std::string_view family, const CancelFlag* cancel);
RawResult<RawImage> decode_word_rows(base::ByteView data, bool big_endian, uint32_t width,
                                     uint32_t height, const std::array<uint32_t, 4>& black,
                                     uint32_t white, std::string_view family,
                                     const CancelFlag* cancel);

// Unsupported "{files} are not read by this version": the answer for files whose parser is not
// part of this version yet. `files` names exactly those files ("Sigma X3F files"), never a whole
// format that other files of it are read in.
RawResult<RawInfo> not_read_by_this_version(std::string_view files);

// The parse of such files: the answer above with their name.
template <const std::string_view& kFiles>
RawResult<RawInfo> not_read_yet(const ContainerInput&) {
  return not_read_by_this_version(kFiles);
}

}  // namespace trevanoke::raw
