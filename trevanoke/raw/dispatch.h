// Raw identification and decoding: parse_raw_container picks a file's container and runs its
// parser, read_raw_info adds the facts geometry and the built-in colour matrix, and
// decode_raw_pixels runs the decoder of the file's decode plan.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/raw/raw_types.h"
#include "trevanoke/raw/sample_bands.h"

namespace trevanoke::raw {

// Identifies the container and parses it: the families of containers/probe_table.cpp are probed
// in order, and the first whose probe holds parses the file; its answer stands unless it is
// NotRaw, when the next family is tried. Families whose parser is not part of this version
// answer Unsupported naming the family. A file with a TIFF header whose block cannot be read is
// Corrupt (never guessed at by its size); a file that matches no family goes to the header-less
// lookup by size (refused at once when it begins like a JPEG, PNG, GIF, RIFF, PDF or ZIP file).
RawResult<RawInfo> parse_raw_container(base::ByteView file);

// Whether some family's probe takes the file: identification's probes alone, which read the
// file's first bytes and the IFDs its TIFF header points to, so that a buffer holding only those
// answers as the whole file does. False means that parse_raw_container would answer NotRaw; a
// TIFF header over a block that cannot be read counts as taken (the parse then names the damage),
// and so does a JPEG (whose raw block, if any, lies past the JPEG's end).
bool head_names_a_raw(base::ByteView file);

// parse_raw_container, then the facts geometry and the camera's built-in XYZ matrix.
RawResult<RawInfo> read_raw_info(base::ByteView file);

// Decodes the sensor samples of a parsed file.
RawResult<RawImage> decode_raw_pixels(base::ByteView file, const RawInfo& info,
                                      const CancelFlag* cancel);

// decode_raw_pixels with the samples handed to `sink` in bands of rows (sample_bands.h) instead
// of kept: the result is the image's geometry, levels and black table with empty sample planes.
// Bands are about `band_rows` rows (a multiple of 2; the last what is left), and hold exactly the
// samples decode_raw_pixels gives for those rows. NEF (but its high efficiency data), ARW (but
// the first coding and ARW6) and DNG's integer tiles and strips decode a band at a time and never
// hold the whole image's samples;
// every other kind decodes whole and hands its plane in bands. Float samples (a float DNG) are
// not handed: the result is decode_raw_pixels' whole image, SampleKind::kF32, and the sink is
// never called. Errors are decode_raw_pixels' (or the sink's), after the bands before them.
// With a reader (for the files banded_decode_reads_the_file takes; Unsupported for the others),
// the sensor data is read through it as the bands need it, and `file` need hold only the file's
// headers over its whole length: a decode holds a window of its coded data, never the whole.
RawResult<RawImage> decode_raw_pixels_in_bands(base::ByteView file, const RawInfo& info,
                                               uint32_t band_rows, const SampleBandSink& sink,
                                               const CancelFlag* cancel,
                                               const SensorDataReader* reader = nullptr);
// Whether decode_raw_pixels_in_bands reads the file's sensor data through a reader: the NEF,
// ARW and DNG data it decodes a band at a time, but Sony's lossless JPEG tiles.
bool banded_decode_reads_the_file(const RawInfo& info);
// For a file whose decoder streams its samples in bands (never holding them whole), the geometry,
// visible area and levels decode_raw_pixels_in_bands will return for it, known from its metadata
// before the decode, so that the bands can be developed as they come; nothing for the decoders
// that decode whole.
std::optional<RawImage> banded_decode_levels(const RawInfo& info);

// The byte ranges (offset, length) a parsed file's decoder reads its sensor data from, where
// its layout declares them, each no longer than the sensor can need whatever length the file
// declares (the rows of plain samples, the coded data's reach of compressed ones), to be cut at
// the end of the file; nothing for the files known only by their size, whose decoder reads the
// whole file. A DNG's transparency mask is listed after its image, and an uncompressed DNG tile
// no further than its rows' samples.
std::optional<std::vector<StripRange>> sensor_data_ranges(const RawInfo& info);

// The checks the decoder of the file's family makes of its declared sensor data before it
// allocates, over bytes of the file's length that need hold only the headers (a DNG's distinct
// tile bytes must be able to fill its image); made before a ranged read loads the data.
RawStatus check_declared_sensor_data(base::ByteView file, const RawInfo& info);

// The family of plans a container kind decodes ("cr2-ljpeg" belongs to CR2 and Canon TIF ...).
bool plan_belongs_to(ContainerKind kind, DecodePlan plan);

}  // namespace trevanoke::raw
