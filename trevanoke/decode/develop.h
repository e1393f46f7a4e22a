// Development of an opened raw photo to a linear three-channel float image in the camera's
// colour space: decoding, black and white levels, the Super CCD turn into a Bayer mosaic, gains,
// demosaicing or the RGB and monochrome conversions, at full or half size.
#pragma once

#include <optional>
#include <utility>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/image.h"
#include "trevanoke/decode/decode_error.h"
#include "trevanoke/decode/demosaic.h"
#include "trevanoke/decode/photo.h"

namespace trevanoke::decode {

// Develops the photo (consumed in every case). full false asks for the quick form, which halves
// mosaic images and RGB or monochrome images above 100,000,000 pixels. The cancel flag, when
// given, is tested by the decoder and between the steps.
DecodeResult<DevelopedPhoto> develop_raw_photo(OpenedPhoto photo, bool full,
                                               const base::CancelFlag* cancel);

// The bin factor of the reduced development that still covers `long_edge` pixels on the longer
// side of the photo's visible area: the largest multiple of its sensor's cell (2 × 2 for a Bayer
// mosaic, 3 × 3 for X-Trans, a pixel for monochrome and RGB sensors) whose binned image is at
// least that long; 2 (the quick development) when long_edge is 0 or no multiple of the cell
// fits but 2 does; 1 (the full development) when even half the size is too small. Where that
// factor's binned image (made, then kept with its highlight-recovered copy) and what its decode
// holds to make it (banded_decode_bytes) would hold more than kReducedDevelopmentMostBytes, the
// next multiple of the cell that holds less is taken instead, and the picture is made from fewer
// pixels than it shows: a reduced development is bounded whatever the sensor's size and the long
// edge asked.
uint32_t reduction_for_long_edge(const raw::RawInfo& info, uint32_t long_edge);

// The most a reduced development may hold (reduction_for_long_edge): half the application's
// image budget, so that the render it feeds fits beside it.
inline constexpr uint64_t kReducedDevelopmentMostBytes = uint64_t{512} << 20;

// Develops the photo (consumed) at a bin factor: 1 is the full development; any other gives an
// image of about 1 / factor of the visible area's sides, binned straight from the samples band
// by band as they are decoded (raw::decode_raw_pixels_in_bands), so that it holds the binned
// image and a band, never the whole samples nor a full- or half-size image. Each cell of the
// sensor (see reduction_for_long_edge) becomes one value as the quick development makes it
// (levels, black table and gains, the clamp at 0), and the cells are averaged k × k, k the
// factor over the cell; the photo is marked fast, as the quick development is. A factor its
// cell does not divide, and a Super CCD sensor, take the quick development.
DecodeResult<DevelopedPhoto> develop_raw_photo_reduced(OpenedPhoto photo, uint32_t factor,
                                                       const base::CancelFlag* cancel);

// A reduced development whose longer side falls short of `long_edge` (its factor raised to bound
// what it holds, see reduction_for_long_edge) brought up to that side by bilinear interpolation,
// so that a picture or an export of that size is made at its size, from fewer pixels than it
// shows; any other photo (a full development, one long enough, a long edge of 0) comes back as it
// is. Done before highlight recovery, which then works on the enlarged pixels.
DecodeResult<DevelopedPhoto> enlarge_to_long_edge(DevelopedPhoto photo, uint32_t long_edge);

// The size of the image a reduced development for `long_edge` ends with (decode_photo below full
// quality): the visible area binned at `factor` (2 or more), brought up to the long edge by
// enlarge_to_long_edge where it falls short and the long edge asks for at most half the photo
// (reduction_for_long_edge of 2 or more).
std::pair<uint64_t, uint64_t> reduced_development_size(const raw::RawInfo& info, uint32_t factor,
                                                       uint32_t long_edge);

// The longest edge, at most `long_edge`, of a reduced development of a visible area of width ×
// height whose image (the binned one, or the one enlarged to that edge) holds, made and kept with
// its highlight-recovered copy, at most kReducedDevelopmentMostBytes: the edge to develop a crop
// of a large sensor for, whose own long edge would have the whole sensor developed at the size
// that gives the crop its pixels. The crop is then shown from fewer pixels than it has.
uint32_t bounded_reduced_long_edge(uint64_t width, uint64_t height, uint32_t long_edge);

// What develop_raw_photo_reduced holds at a factor of 2 or more, at most, besides the file's
// bytes: the binned image, and a band of the samples with the tiles of a DNG's row where the
// decoder streams them (raw::banded_decode_levels), else the whole decode's samples; the rows
// each worker levels.
uint64_t reduced_development_bytes(const raw::RawInfo& info, uint32_t factor);
// The part of it that the decode holds to make the binned image, which the factor hardly
// changes: the rows each worker levels and, where the decoder streams, its bands, a DNG's row of
// compressed tiles and the coded data read from the file for a band.
uint64_t banded_decode_bytes(const raw::RawInfo& info, uint32_t factor);

// The part of a raw's visible area that a development of `area` (left, top, width, height in the
// visible area's pixels) develops alone: `area` held to the visible area and widened outward to
// the period of the sensor's colour table and of the black levels a streaming decoder knows
// before it decodes (a DNG's black table), so that every photosite keeps its colour and level.
// A raw that is not a DNG is decoded with the visible area its file gives and its image narrowed
// after (narrow_decoded_image), so that its decoder measures its black on the masked photosites
// beside that area, and its black table (a RAF's) is turned to the part's origin. None where the
// photo is developed whole: a Super CCD sensor, a period above 12, an empty area, or one that
// leaves out less than a tenth of the visible area.
std::optional<raw::Rect> developed_area(const raw::RawInfo& info, const raw::Rect& area);

// The photo narrowed to `area` (a developed_area of its sensor): its development reads and
// develops that part of the visible area alone, and its description tells that part as its
// whole image, the default crop placed in it where it was on the sensor (its aspect crop, a
// fraction of the default crop, stays as it is). What its description places in the whole
// frame beyond the default crop is not carried: a caller narrows a photo only where nothing
// it renders reads it (lens corrections, a DNG's secondary image).
void narrow_to_area(OpenedPhoto& photo, const raw::Rect& area);
// The sensor's visible area narrowed alone, for what a development of that area holds; the
// visible area the file gives is kept (raw::RawInfo::file_visible_area) for the decoders that
// read it as they decode.
void narrow_visible_area(raw::RawInfo& info, const raw::Rect& area);
// A decoded image of the visible area its file gives narrowed to `area` of it (left, top, width,
// height in that area's pixels, aligned to its colour table's period): its visible area set to
// the part, and its black offset table turned so that each position keeps its offset at the
// part's origin.
void narrow_decoded_image(raw::RawImage& image, const raw::Rect& area);

// The decoded samples of the file, with their geometry checked ("Invalid RAW dimensions").
DecodeResult<raw::RawImage> decode_raw_samples(const RawFile& file, const base::CancelFlag* cancel);

// The Fujifilm Super CCD transform: the 45° photosite grid turned into an ordinary mosaic of
// S × (S − 1), S = min(w, h) + floor(max(w, h) / 2), and its Bayer table. `layout` is 0 or 1.
struct SuperCcdMosaic {
  base::PlaneF samples;
  CfaPattern pattern;
};
DecodeResult<SuperCcdMosaic> super_ccd_transform(base::PlaneView<const float> levels,
                                                 const raw::CfaLayout& cfa, uint32_t ccd_width,
                                                 uint32_t ccd_height, uint8_t layout,
                                                 const base::CancelFlag* cancel);

}  // namespace trevanoke::decode
