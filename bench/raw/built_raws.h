// Complete raw files of real camera models wrapped around the test encoders' sensor streams
// (Fujifilm compressed RAF, Panasonic RW2 blocks), and the real metadata-only Sony, Nikon and Canon
// files of ../shared/rawsamples with sensor data put back where their directories say, so our
// decoding and LibRaw's can be compared on the same bytes where no real file with image data is to
// hand.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

namespace trevanoke::raw::bench {

enum class BuiltKind {
  kFujiBayer,        // Fujifilm GFX 50S, compressed Bayer, 14 bits
  kFujiXtrans,       // Fujifilm X-T3, compressed X-Trans, 14 bits
  kPanaDelta,        // Panasonic DMC-LX3, delta-coded blocks stored rotated (raw format 4), 12 bits
  kPanaPacked,       // Panasonic DC-G9, bit-packed blocks stored rotated (raw format 5), 12 bits
  kPanaSeeded,       // Panasonic DC-S1, seeded blocks (raw format 6), 14 bits
  kSonyCurve,        // the real SLT-A55 ARW, curve-coded rows of random bytes
  kNikonLossless14,  // the real D7100 NEF, lossless Huffman data, 14 bits
  kCanonCrxLossless,  // the real EOS M50 CR3, lossless CRX data in two tiles, 14 bits
  kCanonCrxCraw,      // the same with C-RAW data (three wavelet levels, quantised), 14 bits
};

inline constexpr BuiltKind kBuiltKinds[] = {
    BuiltKind::kFujiBayer,       BuiltKind::kFujiXtrans,       BuiltKind::kPanaDelta,
    BuiltKind::kPanaPacked,      BuiltKind::kPanaSeeded,       BuiltKind::kSonyCurve,
    BuiltKind::kNikonLossless14, BuiltKind::kCanonCrxLossless, BuiltKind::kCanonCrxCraw};

struct BuiltRaw {
  std::string name;       // short, usable as a file name stem
  std::string extension;  // "RAF" or "RW2"
  std::vector<uint8_t> file;
  uint32_t width = 0, height = 0;  // the sensor samples the file holds
  std::vector<uint16_t> samples;   // width × height, what a decoder must give back (empty for
                                   // random data, which has no expected image)
  std::string missing;             // why the file could not be built (its source is missing)
  // Why LibRaw's samples are known to differ from ours on this file; empty where they must be
  // equal.
  std::string libraw_differs;
};

// Whether the kind's size is the real file's own (not chosen).
bool built_from_sample(BuiltKind kind);

// The sensor size of a kind: the camera's own, or close to it where the format asks for other
// multiples (Panasonic rows hold whole units, as LibRaw reads them); `small` a small picture of the
// same form (the kinds built from a real file keep its size).
void built_size(BuiltKind kind, bool small, uint32_t& width, uint32_t& height);

// A file of `kind` holding a smooth scene with sensor-like noise, `width` × `height` samples
// (Fujifilm: width a multiple of 24 and at least 768, height a multiple of 6). The kinds built
// from a real file take its size and read it from `samples_dir` (../shared/rawsamples).
BuiltRaw build_raw(BuiltKind kind, uint32_t width, uint32_t height,
                   const std::string& samples_dir = "");

}  // namespace trevanoke::raw::bench
