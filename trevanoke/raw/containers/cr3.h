// Canon CR3: an ISO base media file of brand "crx ". The parser walks the boxes down to the raw
// track's CRX image header (moov/trak/.../stsd/CRAW/CMP1), reads names, shot information and
// orientation from the CMT1 to CMT3 TIFF blocks, the white balance, presets and levels from the
// colour data of a Canon maker note (CMT3 or the timed metadata track), the previews (THMB, PRVW,
// the JPEG track) and the raw track's chunk, and finds the CMT blocks (CMT4 the GPS IFD) for the
// EXIF reader; the decoder runs the CRX tiles and, without recorded levels, measures the black
// level.
#pragma once

#include <cstdint>
#include <optional>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/decompressors/crx_decoder.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// The structural limits of the box walk.
struct Cr3Limits {
  uint32_t max_depth = 12;     // nesting of boxes below the file (stsd/CRAW/CDI1/IAD1 is 9)
  uint32_t max_boxes = 20000;  // boxes visited in one file
};

// Bytes 4 to 11: "ftyp" and the brand "crx ".
bool is_cr3_file(base::ByteView file);

RawResult<RawInfo> parse_cr3(base::ByteView file, const Cr3Limits& limits = {});

// Where the TIFF structures of the EXIF reader lie (absolute offset and length of each box's
// content): IFD0 (CMT1), the EXIF IFD (CMT2) and the GPS IFD (CMT4), each the first IFD of its
// own block; a box the file lacks is absent. Not-raw for a file that is not CR3; Corrupt when its
// boxes cannot be walked.
struct Cr3ExifBlocks {
  std::optional<StripRange> main;
  std::optional<StripRange> exif;
  std::optional<StripRange> gps;
};
RawResult<Cr3ExifBlocks> cr3_exif_blocks(base::ByteView file, const Cr3Limits& limits = {});

// The CRX image header a CR3 layout records.
CrxHeader crx_header_of(const Cr3Layout& layout);

// Decodes the CRX data of a CR3 layout: the sensor samples and the black levels (the layout's
// four levels, or measured over its masked rectangle).
RawResult<RawImage> decode_cr3(base::ByteView file, const RawInfo& info, const Cr3Layout& layout,
                               const CancelFlag* cancel);

// Black levels per filter colour (0 to 3) measured over a masked rectangle of the samples
// (left, top, width, height); CFA cells are counted from the visible origin. Corrupt "CR3 black
// area" when a row of the rectangle runs past the samples.
RawResult<std::array<uint32_t, 4>> cr3_masked_black(base::PlaneView<const uint16_t> samples,
                                                    const std::array<uint32_t, 4>& rect,
                                                    const CfaLayout& cfa, uint32_t visible_left,
                                                    uint32_t visible_top);

}  // namespace trevanoke::raw
