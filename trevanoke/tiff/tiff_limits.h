// The structural limits of the TIFF readers, in one record with the reason for each number. The
// walk and the directory readers refuse or stop at these caps before anything from the file is
// used to allocate or index, so a hostile file can neither loop nor make a walk run long.
//
// The evidence quoted below comes from the real files the tests read: the Canon EOS 30D CR2 of
// rawtran-doc and the camera files of ../shared/rawsamples (CR2, KDC, DNG from Blackmagic,
// GoPro, Leica, Apple and Adobe's converter, NEF, ARW, RW2). Raise a cap only with a real file
// that needs it.
#pragma once

#include <cstddef>
#include <cstdint>

namespace trevanoke::tiff {

struct TiffLimits {
  // IFDs one walk lists, main chain and SubIFDs together. Real files hold 1 to 4 (the 30D CR2:
  // a chain of 4; DNGs: IFD0 and up to 3 SubIFDs); 64 is far beyond any camera and still keeps
  // a walk over a hostile file short.
  std::size_t max_ifds = 64;

  // Offsets the chain and the SubIFDs may try, failed ones included, before the EXIF IFD is
  // added. Four times max_ifds, so a file whose IFDs are mostly unreadable still ends quickly;
  // the loop guard searches this list linearly, which stays cheap at this size.
  std::size_t max_visited = 256;

  // Nesting of SubIFDs below a chain IFD. Cameras nest one level (DNG previews and raw data,
  // NEF's three SubIFDs); depth 3 leaves room for converters and still ends a SubIFD that
  // points into itself through other SubIFDs.
  int max_sub_ifd_depth = 3;

  // Value bytes of one SubIFDs entry (262,144 offsets). The most a real file lists is 3 (NEF,
  // Leica and Adobe DNGs); the cap bounds the list's allocation, and max_ifds bounds what of it
  // the walk reads, so SubIFDs per IFD and in total are bounded by these two.
  uint32_t max_sub_ifd_bytes = 1u << 20;

  // Entries of one IFD. The largest real directory here has 57 (the GoPro GPR's IFD0), maker
  // notes a little over 100; 1000 rejects the count of a directory that is not there (random
  // bytes read as a count) without refusing any camera's.
  uint16_t max_entries = 1000;

  // Strips of one image: one per row at most, and rows are capped at 65,535 (the raw layer's
  // largest image side), so a StripOffsets list longer than that describes no image.
  uint32_t max_strips = 65535;

  // Planes of a planar image (PlanarConfiguration 2), each with its own strip or tile list.
  // Cameras write 1 (mosaic) or 3 (RGB previews); 16 covers multi-spectral backs.
  uint32_t max_planes = 16;

  // Bytes one read of the file-backed directory reader allocates: an IFD of max_entries is
  // 12 KiB, the largest value the metadata readers fetch this way (an ICC profile or a maker
  // note) well under 1 MiB.
  uint64_t max_span = 1u << 20;
};

inline constexpr TiffLimits kTiffLimits{};

}  // namespace trevanoke::tiff
