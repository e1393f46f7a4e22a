// The general pixel decoders (JPEG through libjpeg-turbo, PNG through libpng, TIFF through
// libtiff, WebP through libwebp), chosen by the file's content, and the EXIF orientation that
// each of them reports.
#pragma once

#include <memory>
#include <string>

#include "trevanoke/decode/raster/pixel_decoder.h"

namespace trevanoke::decode {

// The decoder for the file's content; an unknown content is a decoding failure.
Result<std::unique_ptr<PixelDecoder>> open_general_decoder(FileBytes bytes);

// The decoders of a TIFF and a WebP opened for their facts alone (size, colour type and what a
// read holds, PixelDecoder::reduced_read_bytes), their pixels not for reading: a TIFF's
// directory read where it lies in the file, a WebP's from its first bytes.
Result<std::unique_ptr<PixelDecoder>> open_tiff_head(const base::RegularFile& file);
Result<std::unique_ptr<PixelDecoder>> open_webp_head(FileBytes head);

// The decoder of a TIFF read from the open file where its directories and image data lie, the
// file never read whole: strips stored by Deflate are inflated from it a chunk at a time
// (libtiff reads a strip or tile of another compression whole into its buffer). The decoder
// keeps the file open.
Result<std::unique_ptr<PixelDecoder>> open_tiff_file(std::shared_ptr<const base::RegularFile> file);
// The decoder of a PNG read from the open file a chunk at a time, never whole: `head` holds its
// first bytes, at least its chunks before the image data (or the whole file). The decoder keeps
// the file open.
Result<std::unique_ptr<PixelDecoder>> open_png_file(std::shared_ptr<const base::RegularFile> file,
                                                    FileBytes head);

// A JPEG decoder that decodes at 1/scale of the full size (scale 1, 2, 4 or 8); dimensions are
// the scaled ones (rounded up, as the DCT scaling gives them).
Result<std::unique_ptr<PixelDecoder>> open_jpeg_decoder(FileBytes bytes, unsigned scale = 1);

// The orientation code of an EXIF TIFF block (tag 274 of IFD0), 0 when absent or unreadable.
std::uint8_t exif_orientation_code(ByteView tiff_block);

}  // namespace trevanoke::decode

namespace trevanoke::decode {

// The reduced JPEG preview: a decoder scaled by 1/4 when a quarter still reaches `asked` pixels
// on the long edge, else by 1/2 when a half does, else `decoder` itself. It never fails: any
// doubt keeps the full-size decoder.
std::unique_ptr<PixelDecoder> reduce_jpeg_decoder(FileBytes bytes,
                                                  std::unique_ptr<PixelDecoder> decoder,
                                                  std::uint32_t asked);

}  // namespace trevanoke::decode

namespace trevanoke::decode {

// The infrared page that film scanner software ("SilverFast") stores after the colour page of a
// 16-bit TIFF: the one page among IFDs 1 to 15 marked as a transparency mask (NewSubfileType
// bits 0 and 2 give 4), BlackIsZero, 16-bit grey and of the colour page's size. Nothing on any
// doubt (none or two such pages, unreadable tags, wrong sizes).
std::optional<base::Plane16> read_infrared_page(ByteView file, std::uint32_t width,
                                                std::uint32_t height);
// The same of an open file, read where it lies.
std::optional<base::Plane16> read_infrared_page(const base::RegularFile& file, std::uint32_t width,
                                                std::uint32_t height);

}  // namespace trevanoke::decode
