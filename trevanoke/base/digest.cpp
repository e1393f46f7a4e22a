/*
 * Computes SHA-256 and MD5 through OpenSSL's EVP calls. Bytes already in memory go through
 * one_shot in a single call; longer input goes through Digester, whose context collects updates
 * until finish takes the result and frees it. digest_file drives a Digester with blocks read from
 * a descriptor, and sha256_file copies that result into a fixed array. Failures inside OpenSSL end
 * the process, whereas file errors and cancellation come back as Result errors.
 */
#include "trevanoke/base/digest.h"

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

#include <fmt/format.h>
#include <openssl/evp.h>

namespace trevanoke::base {
namespace {

// OpenSSL's default provider always has both digests; a failure means a broken installation,
// which no caller can mend, so it ends the process with a message rather than give a wrong digest.
[[noreturn]] void digest_failure(const char* what) {
  std::fprintf(stderr, "OpenSSL digest failure: %s\n", what);
  std::abort();
}

const EVP_MD* evp_for(DigestAlgorithm algorithm) {
  return algorithm == DigestAlgorithm::kSha256 ? EVP_sha256() : EVP_md5();
}

// N must match the algorithm, 32 for SHA-256 and 16 for MD5, because EVP_Digest writes the whole
// digest into out before length can be compared.
template <std::size_t N>
std::array<uint8_t, N> one_shot(DigestAlgorithm algorithm, const void* data, std::size_t size) {
  std::array<uint8_t, N> out{};
  unsigned int length = 0;
  if (EVP_Digest(data, size, out.data(), &length, evp_for(algorithm), nullptr) != 1 ||
      length != N) {
    digest_failure("EVP_Digest");
  }
  return out;
}

}  // namespace

// Defined here so that the header needs no OpenSSL types. A null ctx marks a spent digester, and
// algorithm outlives the context's setup because finish sizes its output from it.
struct Digester::State {
  EVP_MD_CTX* ctx = nullptr;
  DigestAlgorithm algorithm;
  ~State() { EVP_MD_CTX_free(ctx); }
};

Digester::Digester(DigestAlgorithm algorithm) : state_(std::make_unique<State>()) {
  state_->algorithm = algorithm;
  state_->ctx = EVP_MD_CTX_new();
  if (state_->ctx == nullptr) digest_failure("EVP_MD_CTX_new");
  if (EVP_DigestInit_ex(state_->ctx, evp_for(algorithm), nullptr) != 1) {
    digest_failure("EVP_DigestInit_ex");
  }
}

// The moves and the destructor are defaulted here, where State is complete, since unique_ptr needs
// that to delete it. A moved-from Digester holds a null state_, which update and finish both test
// for.
Digester::Digester(Digester&&) noexcept = default;
Digester& Digester::operator=(Digester&&) noexcept = default;
Digester::~Digester() = default;

void Digester::update(std::span<const uint8_t> bytes) {
  if (!state_ || state_->ctx == nullptr || bytes.empty()) return;
  if (EVP_DigestUpdate(state_->ctx, bytes.data(), bytes.size()) != 1) {
    digest_failure("EVP_DigestUpdate");
  }
}

void Digester::update(std::string_view text) {
  update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(text.data()), text.size()));
}

std::vector<uint8_t> Digester::finish() {
  if (!state_ || state_->ctx == nullptr) return {};
  std::vector<uint8_t> out(digest_size(state_->algorithm));
  unsigned int length = 0;
  if (EVP_DigestFinal_ex(state_->ctx, out.data(), &length) != 1 || length != out.size()) {
    digest_failure("EVP_DigestFinal_ex");
  }
  // Nulling ctx after the free makes a later finish return empty and a later update do nothing,
  // and keeps ~State from freeing the context twice.
  EVP_MD_CTX_free(state_->ctx);
  state_->ctx = nullptr;
  return out;
}

Sha256Digest sha256(std::span<const uint8_t> bytes) {
  return one_shot<32>(DigestAlgorithm::kSha256, bytes.data(), bytes.size());
}
Sha256Digest sha256(std::string_view text) {
  return one_shot<32>(DigestAlgorithm::kSha256, text.data(), text.size());
}
Md5Digest md5(std::span<const uint8_t> bytes) {
  return one_shot<16>(DigestAlgorithm::kMd5, bytes.data(), bytes.size());
}
Md5Digest md5(std::string_view text) {
  return one_shot<16>(DigestAlgorithm::kMd5, text.data(), text.size());
}

Result<std::vector<uint8_t>> digest_file(DigestAlgorithm algorithm,
                                         const std::filesystem::path& path,
                                         const CancelFlag* cancel) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    return fail(ErrorKind::kIo,
                fmt::format("Could not open {}: {}", path.string(), std::strerror(errno)));
  }
  // Closes the descriptor on every way out of the function: cancellation, read error or success.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};

  Digester digester(algorithm);
  std::vector<uint8_t> block(1 << 20);
  for (;;) {
    // Tested before the first read too, so a flag that is already set wins even for an empty file.
    if (cancel != nullptr && cancel->is_cancelled()) {
      return fail(ErrorKind::kCancelled, fmt::format("Reading {} was cancelled", path.string()));
    }
    const ssize_t n = ::read(fd, block.data(), block.size());
    if (n < 0) {
      // An interrupted read goes back to the top of the loop, so the cancel flag is looked at
      // before the retry.
      if (errno == EINTR) continue;
      return fail(ErrorKind::kIo,
                  fmt::format("Could not read {}: {}", path.string(), std::strerror(errno)));
    }
    if (n == 0) break;
    // Feeds just the n bytes of this read; after a short read the rest of block still holds older
    // data.
    digester.update(std::span<const uint8_t>(block.data(), static_cast<std::size_t>(n)));
  }
  return digester.finish();
}

Result<Sha256Digest> sha256_file(const std::filesystem::path& path, const CancelFlag* cancel) {
  TREVANOKE_ASSIGN_OR_RETURN(auto bytes, digest_file(DigestAlgorithm::kSha256, path, cancel));
  Sha256Digest out{};
  std::memcpy(out.data(), bytes.data(), out.size());
  return out;
}

std::string to_hex(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(bytes.size() * 2, '0');
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    // High nibble first: byte 0x3A becomes '3' then 'a'.
    out[2 * i] = kDigits[bytes[i] >> 4];
    out[2 * i + 1] = kDigits[bytes[i] & 0xF];
  }
  return out;
}

}  // namespace trevanoke::base
