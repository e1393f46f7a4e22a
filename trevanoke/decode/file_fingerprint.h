// The two identities of a photo file, kept apart: the fingerprint of the file-changed check (a
// digest of every byte, taken by the read that decodes the file wherever one reads it whole)
// and the identity the decode cache keys its entries by (cheap to take: the file's device and
// inode, its first and last 64 KiB, the length and the modified and change times, with the digest
// of the read that decoded it when one was taken).
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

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

// The identity of a photo file for the file-changed check: FNV-1a 64 of all its bytes (of its
// first and last 64 KiB above kMaxDigestedFileBytes), read in 64 KiB blocks, with its length and
// its modified and change times. The change time moves with every write, and no program can set
// it back: a file rewritten in place to its old length and given its old modified time back has
// a new one.
struct FileFingerprint {
  unsigned __int128 modified = 0;  // nanoseconds since 1970
  std::string content_hash;        // 16 hexadecimal digits of FNV-1a 64
  uint64_t size = 0;
  unsigned __int128 changed = 0;  // nanoseconds since 1970 (0 for a time before, which no clock
                                  // set right gives)
};

// Reads the whole file, 64 KiB at a time (its two end blocks above kMaxDigestedFileBytes).
base::Result<FileFingerprint> file_fingerprint(const std::filesystem::path& path);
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

// The length and the modified and change times the system gives for the file now, in a
// fingerprint without a digest; the modified time is checked to lie after 1970.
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
