/*
 * Keeps developed RAW photos on disk, one file per key, and rebuilds the developed and recovered
 * versions from it. An entry stores the developed pixels in full, plus the recovered values of
 * just those pixels that differ. The file name is a hash of the key, so the header repeats the
 * whole key and the reader compares it. Content that fails a check is a miss, not an error.
 * Writing stages a temporary file, puts it in place under the entry's name, then trims the folder
 * from the oldest write time. The folder setting is shared between threads under a lock, and each
 * operation works from its own copy.
 */
#include "trevanoke/decode/decode_cache.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <bit>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <mutex>

#include <fmt/format.h>

#include "trevanoke/base/bytes.h"
#include "trevanoke/base/digest.h"
#include "trevanoke/base/json.h"
#include "trevanoke/base/pool.h"
#include "trevanoke/base/temp_file.h"

namespace trevanoke::decode {

namespace fs = std::filesystem;

namespace {

// The last byte is the layout version, so an entry of another version already fails the reader's
// magic comparison, before its header is parsed.
constexpr char kMagic[8] = {'T', 'V', 'K', 'D', 'E', 'C', 0x00, kDecodeCacheLayoutVersion};
// What an entry holds, in order. Its digest is part of the layout fingerprint: a change here is a
// change of layout.
constexpr std::string_view kEntrySchema =
    "magic: 8 bytes; header length: u32 LE; header: JSON object of key string, layout string, "
    "width u32, height u32, fast bool, scale_factor f32, scale_clipped u32, recovered u64, "
    "checksum string; data: width * height developed pixels row-major, each 3 f32 LE, then "
    "`recovered` entries of a u32 LE pixel index and the 3 f32 LE recovered values, ascending; "
    "checksum: FNV-1a 64 of the 16 MiB chunks' word hashes";

// Feeds the eight bytes of the value, lowest first, through the FNV-1a step. Shifting rather than
// reading memory gives one result on machines of either byte order.
constexpr uint64_t mix_size(uint64_t hash, uint64_t value) {
  for (int i = 0; i < 8; ++i) hash = (hash ^ ((value >> (8 * i)) & 0xFF)) * base::kFnv1a64Prime;
  return hash;
}
// The schema, the version, and the sizes of the records development reads (the opened photo:
// its description, metadata and sensor data) and an entry is read into: a field added to any of
// them changes their size, and with it the fingerprint.
constexpr uint64_t kLayoutFingerprint =
    mix_size(mix_size(mix_size(base::fnv1a_64(kEntrySchema), kDecodeCacheLayoutVersion),
                      sizeof(OpenedPhoto)),
             sizeof(DevelopedImage));
// The reader refuses a longer header before it allocates the text, so a damaged length field costs
// at most 64 KiB.
constexpr uint32_t kMaxHeader = 65535;
constexpr std::size_t kChunkBytes = 16u << 20;

// The entry's checksum over its pixel and recovered bytes: each 16 MiB chunk hashed by 8-byte
// words (multiply and xor, as FNV-1a does with bytes), the chunk hashes then hashed with FNV-1a.
// Chunks hash independently, so reads check them in parallel.
uint64_t chunk_hash(const uint8_t* data, std::size_t size, uint64_t index) {
  // The index is part of the seed, so equal chunks at different positions get different hashes.
  uint64_t h = base::kFnv1a64Offset ^ index;
  std::size_t i = 0;
  for (; i + 8 <= size; i += 8) {
    uint64_t w;
    std::memcpy(&w, data + i, 8);
    h = (h ^ w) * base::kFnv1a64Prime;
  }
  // The last bytes, fewer than eight, are hashed one at a time. A single 12-byte pixel makes one
  // word and four single bytes.
  for (; i < size; ++i) h = (h ^ data[i]) * base::kFnv1a64Prime;
  return h;
}
// Chunk hashes are taken in order and as little-endian bytes, so the order of the chunks affects
// the result.
uint64_t combine(const std::vector<uint64_t>& chunks) {
  uint64_t h = base::kFnv1a64Offset;
  for (uint64_t c : chunks) {
    uint8_t b[8];
    base::store(b, c, base::ByteOrder::kLittle);
    h = base::fnv1a_64(std::span<const uint8_t>(b, 8), h);
  }
  return h;
}

// Zero-padded to 16 digits: 255 gives 00000000000000ff. Checksums are compared as text, so both
// sides need this same form.
std::string hex16(uint64_t v) {
  return fmt::format("{:016x}", v);
}

// Owns a descriptor, so that each early return in the reader closes it. A negative value means the
// open failed and there is nothing to close.
struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// Loops until size bytes have arrived, since one pread may return fewer. The offset is passed
// explicitly and no file position is shared, which lets parallel tasks read through one
// descriptor. An interrupted call is retried; end of file before size bytes is a failure.
bool pread_full(int fd, uint8_t* out, std::size_t size, uint64_t offset) {
  std::size_t done = 0;
  while (done < size) {
    const ssize_t n = ::pread(fd, out + done, size - done, static_cast<off_t>(offset + done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    done += static_cast<std::size_t>(n);
  }
  return true;
}

struct Header {
  std::string key;
  std::string layout;
  uint32_t width = 0, height = 0;
  bool fast = false;
  float scale_factor = 1;
  uint32_t scale_clipped = 0;
  uint64_t recovered = 0;
  std::string checksum;
};

// Accepts a header in which each of the nine known fields appears exactly once with a readable
// value. Fields may come in any order, and unknown ones are skipped.
std::optional<Header> parse_header(std::string_view text) {
  auto doc = base::json::parse(text);
  if (!doc || !doc->is_object()) return std::nullopt;
  Header h;
  int seen[9] = {};
  for (const auto& m : doc->as_object()) {
    static constexpr std::string_view kKeys[] = {"key",       "width",        "height",
                                                 "fast",      "scale_factor", "scale_clipped",
                                                 "recovered", "checksum",     "layout"};
    const auto it = std::find(std::begin(kKeys), std::end(kKeys), m.key);
    if (it == std::end(kKeys)) continue;
    // The position in kKeys selects both the counter and the switch case, so the list and the case
    // numbers must change together; layout is last, as case 8.
    const std::size_t k = it - std::begin(kKeys);
    // The count is still zero at the first sight of a field, so a repeated field rejects the
    // header.
    if (seen[k]++) return std::nullopt;
    bool ok = false;
    switch (k) {
      case 0:
        if (auto v = base::json::read_string(m.value)) h.key = *v, ok = true;
        break;
      case 1:
        if (auto v = base::json::read_u32(m.value)) h.width = *v, ok = true;
        break;
      case 2:
        if (auto v = base::json::read_u32(m.value)) h.height = *v, ok = true;
        break;
      case 3:
        if (auto v = base::json::read_bool(m.value)) h.fast = *v, ok = true;
        break;
      case 4:
        if (auto v = base::json::read_f32(m.value)) h.scale_factor = *v, ok = true;
        break;
      case 5:
        if (auto v = base::json::read_u32(m.value)) h.scale_clipped = *v, ok = true;
        break;
      case 6:
        if (auto v = base::json::read_u64(m.value)) h.recovered = *v, ok = true;
        break;
      case 7:
        if (auto v = base::json::read_string(m.value)) h.checksum = *v, ok = true;
        break;
      case 8:
        if (auto v = base::json::read_string(m.value)) h.layout = *v, ok = true;
        break;
    }
    if (!ok) return std::nullopt;
  }
  // A count of zero here is a missing field. Without this check its default, such as a scale
  // factor of 1, would pass for stored data.
  for (int s : seen) {
    if (s != 1) return std::nullopt;
  }
  return h;
}

bool is_cache_temporary(const std::string& name) {
  if (base::is_partial_temp_file_name(name)) return true;
  // The ".tmp" + 6 letters and digits form of earlier writers.
  if (name.size() != 10 || !name.starts_with(".tmp")) return false;
  return std::all_of(name.begin() + 4, name.end(),
                     [](char c) { return std::isalnum(static_cast<unsigned char>(c)); });
}

PhotoDescription copy_description(const PhotoDescription& d) {
  return photo_description_copy(d);
}

}  // namespace

// ---------------------------------------------------------------------------------------------
// The cache object

DecodeCache::DecodeCache(fs::path default_folder, std::string build_id, uint64_t byte_limit)
    : default_folder_(std::move(default_folder)),
      build_id_(std::move(build_id)),
      setting_{default_folder_, std::nullopt},
      byte_limit_(byte_limit),
      enabled_(true) {
  // Clears out old temporary files that interrupted writes left in the default folder.
  sweep_stale_temporary_files(default_folder_);
}

std::shared_ptr<DecodeCache> DecodeCache::disabled() {
  return std::shared_ptr<DecodeCache>(new DecodeCache());
}

DecodeCache::FolderSetting DecodeCache::folder_setting() const {
  // Returns a copy made under the shared lock, so the folder and its chosen root belong to the
  // same setting even if set_folder runs right after.
  std::shared_lock lock(mutex_);
  return setting_;
}

// Without a root the cache goes back to its default folder. Existing entries are not moved. A
// disabled cache ignores the call.
void DecodeCache::set_folder(const std::optional<fs::path>& root, std::string_view leaf) {
  if (!enabled_) return;
  FolderSetting next = root ? FolderSetting{*root / std::string(leaf), *root}
                            : FolderSetting{default_folder_, std::nullopt};
  {
    // The lock covers just the assignment. The sweep below touches the disk and would otherwise
    // hold up threads asking for the folder.
    std::unique_lock lock(mutex_);
    setting_ = next;
  }
  sweep_stale_temporary_files(next.current);
}

// The two setters use different leaf names, so both caches can be given the same root and still
// trim separate folders.
void set_decode_cache_folder(DecodeCache& cache, const std::optional<fs::path>& root) {
  cache.set_folder(root, "Pelquora Editor Cache");
}
void set_ai_denoise_cache_folder(DecodeCache& cache, const std::optional<fs::path>& root) {
  cache.set_folder(root, "Pelquora Editor AI Denoise");
}
fs::path current_cache_folder(const DecodeCache& cache) {
  return cache.folder_setting().current;
}

// Without a base folder both caches are disabled and the camera-look path is empty. Otherwise the
// three are sibling folders, and each cache has its own byte limit.
CacheFolders cache_folder_layout(const CacheSettings& s) {
  if (!s.base_cache_folder) return {{}, DecodeCache::disabled(), DecodeCache::disabled()};
  const fs::path& b = *s.base_cache_folder;
  return {b / "camera-look",
          std::make_shared<DecodeCache>(b / "decoded", s.build_id, s.decode_byte_limit),
          std::make_shared<DecodeCache>(b / "ai-denoise", s.build_id, s.ai_denoise_byte_limit)};
}

// ---------------------------------------------------------------------------------------------
// Keys

namespace {
// Digits come out lowest first and are then reversed: 120 is collected as 0, 2, 1. Zero is handled
// apart because the loop would leave the text empty.
std::string u128_text(unsigned __int128 v) {
  if (v == 0) return "0";
  std::string s;
  while (v > 0) {
    s.push_back(static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  std::reverse(s.begin(), s.end());
  return s;
}
}  // namespace

// The static string is built once and lives until the program ends, which keeps the returned view
// valid.
std::string_view decode_cache_layout() {
  static const std::string layout = hex16(kLayoutFingerprint);
  return layout;
}

// Joins the file's hashes, size, times, device and inode with the build id and the layout. A
// change in one of these gives a new key, so the old entry is simply no longer found and ages out
// through the trim.
std::string decode_cache_key(const DecodeCache& cache, const CacheFileIdentity& f) {
  const std::string inner =
      fmt::format("{}-{}-{}-{}-{}-{}:{}-{}", f.head_hash, f.size, u128_text(f.modified),
                  u128_text(f.changed), f.tail_hash, f.device, f.inode, f.content_hash);
  return fmt::format("{}-{}-{}-{}", inner, "Trevanoke", cache.build_id(), decode_cache_layout());
}

// Gives no key when the file's identity cannot be established.
std::optional<std::string> decode_cache_key_for_file(const fs::path& path, const DecodeCache& cache,
                                                     const std::optional<FileFingerprint>& read) {
  auto f = cache_file_identity(path, read);
  if (!f) return std::nullopt;
  return decode_cache_key(cache, *f);
}

// Two keys can hash to the same name. The later write then takes the file over, and the key stored
// in the header makes the other photo's lookup a miss.
std::string decode_cache_file_name(std::string_view key) {
  return hex16(base::fnv1a_64(key)) + "." + std::string(kDecodeCacheExtension);
}

// ---------------------------------------------------------------------------------------------
// Reading

std::optional<DevelopedPhoto> read_decode_cache(const DecodeCache& cache, const std::string& key,
                                                const PhotoDescription& description) {
  if (!cache.enabled()) return std::nullopt;
  const fs::path path = cache.folder_setting().current / decode_cache_file_name(key);
  // All checks and reads go through this one descriptor, so an entry replaced or deleted under the
  // same name meanwhile cannot mix two files.
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::nullopt;
  struct stat st {};
  if (::fstat(fd.fd, &st) != 0) return std::nullopt;
  const uint64_t length = static_cast<uint64_t>(st.st_size);
  uint8_t head[12];
  if (length < 12 || !pread_full(fd.fd, head, 12, 0) || std::memcmp(head, kMagic, 8) != 0)
    return std::nullopt;
  const uint32_t l = base::load<uint32_t>(head + 8, base::ByteOrder::kLittle);
  // The sum is made in 64 bits, as 12 plus a 32-bit length could wrap. It has to fit in the file
  // before the header is read.
  if (l > kMaxHeader || length < 12 + uint64_t{l}) return std::nullopt;
  std::string text(l, '\0');
  if (!pread_full(fd.fd, reinterpret_cast<uint8_t*>(text.data()), l, 12)) return std::nullopt;
  const auto header = parse_header(text);
  // An entry of another layout (an older or a newer build's) is a miss, whatever it holds.
  if (!header || header->layout != decode_cache_layout() || header->key != key) return std::nullopt;
  const uint64_t n = uint64_t{header->width} * header->height;
  const uint64_t m = header->recovered;
  // These bounds come before the size calculation below. There cannot be more recovered entries
  // than pixels, and an empty image is refused.
  if (n == 0 || n > kMaxCachePixels || m > n) return std::nullopt;
  if (!std::isfinite(header->scale_factor) || !(header->scale_factor > 0)) return std::nullopt;
  const uint64_t data_bytes = 12 * n + 16 * m;
  // The length must match exactly, which rejects truncated and overlong files before the large
  // read. For 100 by 50 pixels with 3 recovered, the data takes 60,000 + 48 = 60,048 bytes after
  // the prefix and header.
  if (length != 12 + uint64_t{l} + data_bytes) return std::nullopt;

  // The data, read and checked chunk by chunk in parallel.
  std::vector<uint8_t> data;
  // Too little memory for the data counts as a miss.
  try {
    data.resize(data_bytes);
  } catch (const std::bad_alloc&) {
    return std::nullopt;
  }
  const std::size_t chunks = base::chunk_count(data_bytes, kChunkBytes);
  std::vector<uint64_t> hashes(chunks);
  // Each task fills its own byte range and its own hash slot, so the tasks need no lock.
  auto read = base::parallel_for(
      chunks,
      [&](std::size_t k) -> base::Status {
        // The last chunk takes what is left. With 24 million pixels and nothing recovered there
        // are 288,000,000 bytes: chunk 17 starts at 285,212,672 and holds 2,787,328.
        const std::size_t start = k * kChunkBytes,
                          size = std::min<std::size_t>(kChunkBytes, data_bytes - start);
        if (!pread_full(fd.fd, data.data() + start, size, 12 + uint64_t{l} + start)) {
          return base::fail(base::ErrorKind::kIo, "unexpected end of file");
        }
        hashes[k] = chunk_hash(data.data() + start, size, k);
        return {};
      },
      base::PoolOptions<>{.order = base::ErrorOrder::kFirstToHappen});
  // The chunk hashes are combined in file order, whatever order the tasks finished in. No pixel is
  // used until the checksum matches.
  if (!read || hex16(combine(hashes)) != header->checksum) return std::nullopt;

  auto image = base::Image3F::create(header->width, header->height);
  if (!image) return std::nullopt;
  auto view = image->view();
  const std::size_t w = header->width;
  (void)base::parallel_for(header->height, [&](std::size_t y) {
    // Splits the interleaved file pixels into the separate channel rows of the image. Each task
    // writes its own y.
    const uint8_t* row = data.data() + y * w * 12;
    for (std::size_t x = 0; x < w; ++x) {
      for (std::size_t c = 0; c < 3; ++c) std::memcpy(&view.row(c, y)[x], row + x * 12 + c * 4, 4);
    }
  });
  // Recovered entries: strictly ascending and below n.
  std::vector<uint64_t> bits((n + 63) / 64, 0);
  std::vector<Rgb> overrides;
  overrides.reserve(m);
  const uint8_t* entries = data.data() + 12 * n;
  int64_t previous = -1;
  for (uint64_t i = 0; i < m; ++i) {
    const uint8_t* e = entries + 16 * i;
    const uint32_t index = base::load<uint32_t>(e, base::ByteOrder::kLittle);
    // Starting from -1 lets index 0 through. A repeated index has to be refused, because the
    // second pass would save an already recovered value as the developed one.
    if (int64_t{index} <= previous || index >= n) return std::nullopt;
    previous = index;
    // In an image 500 pixels wide, index 1234 is x 234, y 2.
    const std::size_t x = index % w, y = index / w;
    Rgb developed;
    // Swaps the two values: the recovered one goes into the image, and the developed one it
    // replaces is kept as an override. Both versions then share one full image, and the developed
    // one adds just its differences.
    for (std::size_t c = 0; c < 3; ++c) {
      developed[c] = view.row(c, y)[x];
      std::memcpy(&view.row(c, y)[x], e + 4 + 4 * c, 4);
    }
    overrides.push_back(developed);
    bits[index / 64] |= uint64_t{1} << (index % 64);
  }
  data = {};
  auto pair = pixels_with_overrides(std::move(*image), std::move(bits), std::move(overrides));
  if (!pair) return std::nullopt;

  // The description comes from the caller's opened photo, since an entry does not store one. The
  // remaining fields are the same for both versions.
  auto fill = [&](DevelopedPhoto& p, PixelStore pixels) {
    p.description = copy_description(description);
    p.image.pixels = std::move(pixels);
    p.image.width = header->width;
    p.image.height = header->height;
    p.image.fast = header->fast;
    p.image.scale_factor = header->scale_factor;
    p.image.scale_clipped = header->scale_clipped;
  };
  auto companion = std::make_shared<DevelopedPhoto>();
  fill(*companion, std::move(pair->recovered));
  DevelopedPhoto result;
  fill(result, std::move(pair->developed));
  result.image.recovered->set(std::move(companion));
  // Mark the entry as used, for the trim's least-recently-used order.
  ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  return result;
}

// ---------------------------------------------------------------------------------------------
// Writing

namespace {

struct RecoveredEntry {
  uint32_t index;
  Rgb value;
};

// Lists the pixels whose recovered value differs, in ascending order, which the reader insists on.
std::vector<RecoveredEntry> recovered_entries(const PixelStore& developed,
                                              const PixelStore& companion) {
  std::vector<RecoveredEntry> out;
  const auto* a = developed.shared_buffer();
  const auto* b = companion.shared_buffer();
  // With one common buffer, differences can only sit where the developed store has overrides, so
  // walking their bits replaces a comparison of the whole image. Without overrides the list is
  // empty.
  if (a && b && *a && *a == *b) {
    if (const OverridePixels* o = developed.overrides()) {
      for (std::size_t word = 0; word < o->bits.size(); ++word) {
        uint64_t bitsw = o->bits[word];
        while (bitsw != 0) {
          // Bit 5 of word 2 is pixel 2 * 64 + 5 = 133.
          const std::size_t i = word * 64 + std::countr_zero(bitsw);
          out.push_back({static_cast<uint32_t>(i), companion.pixel_at(i)});
          // Clears the lowest set bit, so the loop runs once per marked pixel and goes upward.
          bitsw &= bitsw - 1;
        }
      }
    }
    return out;
  }
  const std::size_t n = developed.pixel_count();
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb p = developed.pixel_at(i), q = companion.pixel_at(i);
    // Compares bytes, not numbers: a NaN equals its identical copy, while 0 and -0 differ. What is
    // read back is therefore exact to the bit.
    if (std::memcmp(p.data(), q.data(), 12) != 0) out.push_back({static_cast<uint32_t>(i), q});
  }
  return out;
}

// Stages the data in 16 MiB chunks: each chunk is hashed, then written.
class ChunkWriter {
 public:
  explicit ChunkWriter(base::TempFile& file) : file_(file) { buffer_.reserve(kChunkBytes); }
  base::Status put(const uint8_t* data, std::size_t size) {
    while (size > 0) {
      // Chunks are cut at 16 MiB whatever the size of the calls, because the reader hashes at
      // those same boundaries.
      const std::size_t take = std::min(size, kChunkBytes - buffer_.size());
      buffer_.insert(buffer_.end(), data, data + take);
      data += take;
      size -= take;
      if (buffer_.size() == kChunkBytes) TREVANOKE_TRY(flush());
    }
    return {};
  }
  // Also called at the end for the short last chunk. If the data ended exactly on a boundary the
  // buffer is empty and no extra chunk is added.
  base::Status flush() {
    if (buffer_.empty()) return {};
    hashes_.push_back(chunk_hash(buffer_.data(), buffer_.size(), hashes_.size()));
    TREVANOKE_TRY(file_.write(std::span<const uint8_t>(buffer_.data(), buffer_.size())));
    buffer_.clear();
    return {};
  }
  const std::vector<uint64_t>& hashes() const { return hashes_; }

 private:
  base::TempFile& file_;
  std::vector<uint8_t> buffer_;
  std::vector<uint64_t> hashes_;
};

// The checksum of the data as the writer will lay it out, computed before the header is written.
uint64_t data_checksum(const PixelStore& pixels, const std::vector<RecoveredEntry>& entries) {
  std::vector<uint64_t> hashes;
  std::vector<uint8_t> chunk;
  chunk.reserve(kChunkBytes);
  // Must cut the bytes exactly as ChunkWriter does, or the stored checksum would never match on
  // reading.
  auto put = [&](const uint8_t* d, std::size_t s) {
    while (s > 0) {
      // A pixel may straddle two chunks: 16 MiB holds 1,398,101 pixels of 12 bytes and leaves 4
      // bytes over, so the next pixel is split.
      const std::size_t take = std::min(s, kChunkBytes - chunk.size());
      chunk.insert(chunk.end(), d, d + take);
      d += take;
      s -= take;
      if (chunk.size() == kChunkBytes) {
        hashes.push_back(chunk_hash(chunk.data(), chunk.size(), hashes.size()));
        chunk.clear();
      }
    }
  };
  const std::size_t n = pixels.pixel_count();
  for (std::size_t i = 0; i < n; ++i) {
    const Rgb p = pixels.pixel_at(i);
    put(reinterpret_cast<const uint8_t*>(p.data()), 12);
  }
  for (const RecoveredEntry& e : entries) {
    uint8_t b[16];
    base::store(b, e.index, base::ByteOrder::kLittle);
    std::memcpy(b + 4, e.value.data(), 12);
    put(b, 16);
  }
  if (!chunk.empty()) hashes.push_back(chunk_hash(chunk.data(), chunk.size(), hashes.size()));
  return combine(hashes);
}

}  // namespace

// Needs a RAW whose recovered companion is set and has the same pixel count. These checks come
// before the enabled test, so a disabled cache reports the same misuse; for valid input it
// succeeds without writing.
DecodeStatus write_decode_cache(const DecodeCache& cache, const std::string& key,
                                const DevelopedPhoto& photo) {
  if (photo.description.rendered)
    return decode_fail(DecodeErrorKind::kInvalid, "The decode cache keeps RAWs only");
  const auto companion = photo.image.recovered->get();
  if (companion == nullptr) return decode_fail(DecodeErrorKind::kInvalid, "Image not recovered");
  const PixelStore& pixels = photo.image.pixels;
  if (pixels.pixel_count() != companion->image.pixels.pixel_count()) {
    return decode_fail(DecodeErrorKind::kInvalid, "Recovered size mismatch");
  }
  if (!cache.enabled()) return {};
  const std::vector<RecoveredEntry> entries = recovered_entries(pixels, companion->image.pixels);
  // The pixels are read twice (checksum, then write) so the checksum can lead in the header.
  const uint64_t checksum = data_checksum(pixels, entries);

  base::json::Writer w;
  w.begin_object();
  w.field_string("key", key);
  w.field_string("layout", decode_cache_layout());
  w.field_u64("width", photo.image.width);
  w.field_u64("height", photo.image.height);
  w.field_bool("fast", photo.image.fast);
  w.field_f32("scale_factor", photo.image.scale_factor);
  w.field_u64("scale_clipped", photo.image.scale_clipped);
  w.field_u64("recovered", entries.size());
  w.field_string("checksum", hex16(checksum));
  w.end_object();
  const std::string header = w.take();

  const DecodeCache::FolderSetting setting = cache.folder_setting();
  std::error_code ec;
  // Under a root the user chose, only the last folder is created. If the root itself is gone, such
  // as an unmounted drive, this fails instead of building a new tree in its place. The default
  // folder is created with its parents.
  if (setting.chosen_root) {
    fs::create_directory(setting.current, ec);
  } else {
    fs::create_directories(setting.current, ec);
  }
  // An error is let pass if the folder exists after all.
  if (ec && !fs::is_directory(setting.current))
    return decode_fail(DecodeErrorKind::kIo, ec.message());

  // Staged in the entry's own folder under a temporary name, so a lookup does not meet a
  // half-written entry. A leftover from an interrupted run is swept once it is old enough.
  auto file = base::create_partial_temp_file(setting.current);
  if (!file) return std::unexpected(DecodeError(file.error()));
  uint8_t head[12];
  std::memcpy(head, kMagic, 8);
  base::store(head + 8, static_cast<uint32_t>(header.size()), base::ByteOrder::kLittle);
  TREVANOKE_TRY(file->write(std::span<const uint8_t>(head, 12)));
  TREVANOKE_TRY(file->write(header));
  ChunkWriter out(*file);
  constexpr std::size_t kBlockPixels = 262'144;
  const std::size_t n = pixels.pixel_count(), width = photo.image.width;
  const auto base_view = pixels.base_view();
  std::vector<uint8_t> block;
  // Converts at most 262,144 pixels at a time, which keeps the block at 3 MiB however large the
  // photo is.
  for (std::size_t start = 0; start < n; start += kBlockPixels) {
    const std::size_t end = std::min(n, start + kBlockPixels);
    block.resize((end - start) * 12);
    // One test per block decides the route: pixel_at where overrides may apply, otherwise a direct
    // read of the base rows.
    const bool overrides = pixels.has_overrides_in(start, end);
    for (std::size_t i = start; i < end; ++i) {
      Rgb p;
      if (overrides) {
        p = pixels.pixel_at(i);
      } else {
        const std::size_t x = i % width, y = i / width;
        p = {base_view.row(0, y)[x], base_view.row(1, y)[x], base_view.row(2, y)[x]};
      }
      std::memcpy(block.data() + (i - start) * 12, p.data(), 12);
    }
    TREVANOKE_TRY(out.put(block.data(), block.size()));
  }
  // Same record form and order as in data_checksum: pixels first, then the index and recovered
  // value of each entry.
  for (const RecoveredEntry& e : entries) {
    uint8_t b[16];
    base::store(b, e.index, base::ByteOrder::kLittle);
    std::memcpy(b + 4, e.value.data(), 12);
    TREVANOKE_TRY(out.put(b, 16));
  }
  // Has to come before the file is put in place, or the last partial chunk would be missing from
  // it.
  TREVANOKE_TRY(out.flush());
  const fs::path entry = setting.current / decode_cache_file_name(key);
  TREVANOKE_TRY(base::persist_temp_file(std::move(*file), entry, false));

  // Compares with the setting copied before the write. The folder is trimmed only if it is still
  // the current one.
  if (cache.folder_setting() == setting) {
    TREVANOKE_TRY(trim_decode_cache(setting.current, cache.byte_limit()));
    return {};
  }
  fs::remove(entry, ec);  // the user moved the cache meanwhile
  return {};
}

// ---------------------------------------------------------------------------------------------
// Trim

std::size_t sweep_stale_temporary_files(const fs::path& folder) {
  std::error_code ec;
  std::size_t removed = 0;
  fs::directory_iterator it(folder, ec), end;
  // A folder that cannot be listed, for example one not created yet, has nothing to sweep.
  if (ec) return 0;
  const auto now = fs::file_time_type::clock::now();
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (!is_cache_temporary(name)) continue;
    // A separate error code keeps one unreadable file from ending the loop, which stops on listing
    // errors.
    std::error_code e2;
    const auto when = it->last_write_time(e2);
    // A recent temporary file may belong to a write still in progress, perhaps in another process,
    // so it is left alone.
    if (e2 || now - when < kStaleTemporaryAge) continue;
    if (fs::remove(it->path(), e2)) ++removed;
  }
  return removed;
}

// Deletes entries from the oldest write time until the total is within the limit. The entry just
// written counts too.
base::Status trim_decode_cache(const fs::path& folder, uint64_t byte_limit) {
  std::error_code ec;
  fs::directory_iterator it(folder, ec), end;
  if (ec)
    return base::fail(base::ErrorKind::kIo,
                      fmt::format("Could not list {}: {}", folder.string(), ec.message()));
  struct Entry {
    fs::file_time_type when;
    uint64_t size;
    fs::path path;
  };
  std::vector<Entry> entries;
  uint64_t total = 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    const fs::path& p = it->path();
    const std::string name = p.filename().string();
    const auto dot = name.rfind('.');
    // Files without the cache's extension are neither counted nor deleted, nor are names whose
    // only dot comes first.
    if (dot == std::string::npos || dot == 0 || name.substr(dot + 1) != kDecodeCacheExtension)
      continue;
    std::error_code e2;
    const auto when = it->last_write_time(e2);
    const uint64_t size = e2 ? 0 : it->file_size(e2);
    // An entry that vanished or cannot be read during the listing is left out of the total.
    if (e2) continue;
    entries.push_back({when, size, p});
    total += size;
  }
  // Oldest first. Size and then path break ties, so equal times still give a fixed order.
  std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) {
    if (a.when != b.when) return a.when < b.when;
    if (a.size != b.size) return a.size < b.size;
    return a.path < b.path;
  });
  for (const Entry& e : entries) {
    // With sizes 40, 30 and 50 from oldest to newest and a limit of 100, the total of 120 drops to
    // 80 after the first deletion and the loop ends.
    if (total <= byte_limit) break;
    std::error_code e2;
    // The size is subtracted only if the file was really removed; otherwise the loop goes on to
    // newer entries to make up the space.
    if (fs::remove(e.path, e2)) total -= e.size;
  }
  sweep_stale_temporary_files(folder);
  return {};
}

}  // namespace trevanoke::decode
