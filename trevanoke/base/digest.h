// Digests: SHA-256 and MD5 (through OpenSSL) over bytes and over files, lower-case hex output,
// and the 64-bit FNV-1a hash.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "trevanoke/base/cancel.h"
#include "trevanoke/base/error.h"

namespace trevanoke::base {

using Sha256Digest = std::array<uint8_t, 32>;
using Md5Digest = std::array<uint8_t, 16>;

enum class DigestAlgorithm { kSha256, kMd5 };

// The length in bytes of an algorithm's digest.
constexpr std::size_t digest_size(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::kSha256 ? 32 : 16;
}

// An incremental digest: feed bytes with update, then take the digest once with finish.
class Digester {
 public:
  explicit Digester(DigestAlgorithm algorithm);
  Digester(Digester&&) noexcept;
  Digester& operator=(Digester&&) noexcept;
  ~Digester();

  void update(std::span<const uint8_t> bytes);
  void update(std::string_view text);
  // The digest of everything fed so far (digest_size bytes). The digester is then spent; a
  // further finish gives an empty vector.
  std::vector<uint8_t> finish();

 private:
  struct State;
  std::unique_ptr<State> state_;
};

Sha256Digest sha256(std::span<const uint8_t> bytes);
Sha256Digest sha256(std::string_view text);
Md5Digest md5(std::span<const uint8_t> bytes);
Md5Digest md5(std::string_view text);

// The digest of a file's content, read in blocks. Fails with an io error naming the file. A
// cancel flag, when given, is tested between blocks and ends the read with a cancelled error.
Result<Sha256Digest> sha256_file(const std::filesystem::path& path,
                                 const CancelFlag* cancel = nullptr);
Result<std::vector<uint8_t>> digest_file(DigestAlgorithm algorithm,
                                         const std::filesystem::path& path,
                                         const CancelFlag* cancel = nullptr);

// Lower-case hexadecimal, two digits per byte.
std::string to_hex(std::span<const uint8_t> bytes);

inline constexpr uint64_t kFnv1a64Offset = 0xcbf29ce484222325ULL;
inline constexpr uint64_t kFnv1a64Prime = 0x100000001b3ULL;

// FNV-1a over bytes, continuing from `hash` (start with kFnv1a64Offset).
constexpr uint64_t fnv1a_64(std::span<const uint8_t> bytes, uint64_t hash = kFnv1a64Offset) {
  for (uint8_t b : bytes) {
    hash ^= b;
    hash *= kFnv1a64Prime;  // unsigned: wraps
  }
  return hash;
}

constexpr uint64_t fnv1a_64(std::string_view text, uint64_t hash = kFnv1a64Offset) {
  for (char c : text) {
    hash ^= static_cast<uint8_t>(c);
    hash *= kFnv1a64Prime;
  }
  return hash;
}

}  // namespace trevanoke::base
