// The sample bank: every training sample of a profile in one little-endian binary file
// ("PQBANK01", a 32-bit count, then the samples field by field), written whole through a
// temporary file and one move, read whole or by its 12-byte header alone. Also the file digests
// the profile store checks model files with.
#pragma once

#include <cstdint>
#include <expected>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "extensions/ai_adjust/training_sample.h"

namespace pelquora::ai_adjust {

inline constexpr std::string_view kBankMagic = "PQBANK01";
inline constexpr uint32_t kBankMaxSamples = 1'000'000;
inline constexpr std::size_t kBankMaxKeyBytes = 256;
inline constexpr std::size_t kBankMaxDigestBytes = 128;
inline constexpr std::size_t kBankMaxVector = 4096;
// The largest bank file written or read (a regular file only). A sample of the 96 photographic
// features with a 32-digit key takes 594 bytes, so a million of them (the most a bank holds)
// take about 600 MB; with a 512-value vision embedding and its digest a sample takes 2,706
// bytes and 1 GiB still holds about 390,000 of them, far more photos than a photographer's
// profile is trained on. The training holds every sample of its bank in memory, so a larger
// file is refused before it is read.
inline constexpr std::uint64_t kBankMaxBytes = std::uint64_t{1} << 30;

using TextStatus = std::expected<void, std::string>;

// Replaces the bank at `path`; the previous content stays whenever the write fails, and a bank
// above `max_bytes` is refused before anything is written.
TextStatus write_sample_bank(const std::filesystem::path& path,
                             std::span<const TrainingSample> samples,
                             std::uint64_t max_bytes = kBankMaxBytes);

// The whole list in file order; a failure returns no samples at all.
std::expected<std::vector<TrainingSample>, std::string> read_sample_bank(
    const std::filesystem::path& path);

// The bytes write_sample_bank writes for these samples.
std::uint64_t sample_bank_bytes(std::span<const TrainingSample> samples);

// Leaves out the oldest samples until the rest fit in a bank of `max_bytes` and
// kBankMaxSamples: the lowest `trained_unix` first (an unstamped sample before every stamped
// one), the earlier in the list of two of the same age. The rest keep their order. Gives how
// many were left out.
std::size_t leave_out_oldest_samples(std::vector<TrainingSample>& samples,
                                     std::uint64_t max_bytes = kBankMaxBytes);

// The bank at `from`, checked sample by sample as read_sample_bank checks it and copied to a
// temporary file beside `to` while only one sample is held; returns that file's path, for the
// caller to move over `to`. A failure leaves no temporary file.
std::expected<std::filesystem::path, std::string> stage_sample_bank_copy(
    const std::filesystem::path& from, const std::filesystem::path& to);

// The count the header declares, from its 12 bytes alone; none when the file cannot be opened,
// is short, has another magic or declares too many samples.
std::optional<uint32_t> read_bank_header_count(const std::filesystem::path& path);

// The SHA-256 of the whole file in lower-case hexadecimal, or "could not read {path}: {cause}".
std::expected<std::string, std::string> file_sha256_hex(const std::filesystem::path& path);

// An expected digest that is empty once trimmed checks nothing; otherwise it must equal the
// file's, letter case aside.
TextStatus verify_file_sha256(const std::filesystem::path& path, std::string_view expected);

// The first UTF-8 fault of a text in the reader's standard wording, or none.
std::optional<std::string> utf8_error(std::string_view bytes);

}  // namespace pelquora::ai_adjust
