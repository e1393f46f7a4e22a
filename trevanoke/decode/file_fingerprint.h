// The two identities of a photo file, kept apart: the fingerprint of the file-changed check (a
// digest of the bytes the decode reads, taken by that read: every byte of a file it reads whole,
// the ranges a raw's ranged read loads) and the identity the decode cache keys its entries by
// (cheap to take: the file's device and inode, its first and last 64 KiB, the length and the
// modified and change times, with the digest of the read that decoded it when one was taken).
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <utility>
#include <vector>

#include "trevanoke/base/byte_reader.h"
#include "trevanoke/base/error.h"
#include "trevanoke/base/file_read.h"
#include "trevanoke/decode/raster/pixel_decoder.h"

namespace trevanoke::decode {

// The block size in which files are read and hashed.
inline constexpr std::size_t kFingerprintBlockBytes = 65536;

// The largest file whose every byte the fingerprint digests: the cap of a whole-file read
// (RasterLimits::kMaxFileBytes). A larger file is only ever read where its header points, so its
// digest covers its first and last 64 KiB rather than a pass over all of it.
inline constexpr uint64_t kMaxDigestedFileBytes = RasterLimits::kMaxFileBytes;

// Byte ranges [start, end) of a file, ascending and apart.
using ByteSpans = std::vector<std::pair<uint64_t, uint64_t>>;

// The identity of a photo file for the file-changed check: FNV-1a 64 of the bytes its decode
// reads (all its bytes, of its first and last 64 KiB above kMaxDigestedFileBytes; or, for a file
// read by its ranges, those ranges one after another), read in 64 KiB blocks, with the file
// itself (device and inode), its length and its modified and change times. The change time moves
// with every write, and no program can set it back: a file rewritten in place to its old length
// and given its old modified time back has a new one, and is digested again.
struct FileFingerprint {
  unsigned __int128 modified = 0;  // nanoseconds since 1970
  std::string content_hash;        // 16 hexadecimal digits of FNV-1a 64
  uint64_t size = 0;
  unsigned __int128 changed = 0;  // nanoseconds since 1970 (0 for a time before, which no clock
                                  // set right gives)
  uint64_t device = 0;
  uint64_t inode = 0;
  // The ranges the digest covers; none: the whole file.
  std::shared_ptr<const ByteSpans> ranges;
};

// Reads the whole file, 64 KiB at a time (its two end blocks above kMaxDigestedFileBytes).
base::Result<FileFingerprint> file_fingerprint(const std::filesystem::path& path);
// The fingerprint of the file now, over the ranges `taken` covers (the whole file when it covers
// no ranges): the digest of those ranges alone is read, whatever the file's length.
base::Result<FileFingerprint> file_fingerprint_like(const std::filesystem::path& path,
                                                    const FileFingerprint& taken);
// A fingerprint over ranges of bytes already read: the file's state as `st` gives it (length,
// times, device and inode) and the digest of the ranges of `bytes` (a buffer of the file's
// length holding at least those ranges), as file_fingerprint_like reads them from the file.
base::Result<FileFingerprint> ranges_fingerprint(const struct stat& st, base::ByteView bytes,
                                                 ByteSpans ranges);
// Whether two fingerprints digest the same bytes: the same length, the same ranges and the same
// digest (the file and its times may differ: a file touched, or copied over with the bytes it
// had, is the same content).
bool same_content(const FileFingerprint& a, const FileFingerprint& b);
// A whole file read into memory and its fingerprint.
struct FingerprintedBytes {
  std::shared_ptr<std::vector<uint8_t>> bytes;
  FileFingerprint fingerprint;
};
// Reads the whole open file from its start, 64 KiB at a time, without the digest (its
// content_hash left empty), for a caller that takes the digest beside other work: content_digest
// of the bytes is the one file_fingerprint gives. A file that holds more than max_bytes (one
// that grew after it was opened) is refused with kTooLarge.
base::Result<FingerprintedBytes> read_file_unhashed(const base::RegularFile& file,
                                                    uint64_t max_bytes);
std::string content_digest(std::span<const uint8_t> bytes);

// The length, the modified and change times, the device and the inode the system gives for the
// file now, in a fingerprint without a digest; the modified time is checked to lie after 1970.
base::Result<FileFingerprint> file_length_and_time(const std::filesystem::path& path);

// The identity of a file for the decode cache: the file itself (its device and inode: another
// file, a copy with the same bytes at its ends and the same time included, is another entry), the
// digests (FNV-1a 64) of its first and of its last 64 KiB (the same block for a file of 64 KiB or
// less), its length, its modified time and its change time (so that a file rewritten between its
// ends and given its old modified time back is another entry, even when no read digested it
// whole), and the content digest of the read whose bytes are developed (empty when none was
// taken).
struct CacheFileIdentity {
  unsigned __int128 modified = 0;  // nanoseconds since 1970
  unsigned __int128 changed = 0;   // nanoseconds since 1970
  std::string head_hash;
  std::string tail_hash;
  uint64_t size = 0;
  uint64_t device = 0;
  uint64_t inode = 0;
  std::string content_hash;
};
// The identity of the file at `path` now, with the content digest of `read` (the fingerprint the
// read of the bytes to be developed took) when given.
base::Result<CacheFileIdentity> cache_file_identity(
    const std::filesystem::path& path, const std::optional<FileFingerprint>& read = std::nullopt);

}  // namespace trevanoke::decode
