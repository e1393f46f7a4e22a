/*
 * Checks that pages of a registered file mapping can be dropped from memory and read back, first
 * through direct calls and then as a side effect of NEF decoding. Both tests map a temporary file,
 * register the mapping, and compare the kernel's count of resident memory with the bytes or
 * samples that come out. Registration outlives the calls that use it, so each test ends by
 * forgetting its mapping, before the destructor unmaps the file.
 */
#include "trevanoke/raw/decompressors/file_pages.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/mman.h>
#include <tbb/task_arena.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "trevanoke/raw/decompressors/nef.h"
#include "trevanoke/raw/tests/decompress/nef_encoder.h"
#include "trevanoke/raw/tests/plane_samples.h"

namespace trevanoke::raw {
namespace {

// The resident KiB of the mapping that begins at `at`, from /proc/self/smaps.
long resident_kib(const void* at) {
  std::ifstream smaps("/proc/self/smaps");
  const auto want = reinterpret_cast<uintptr_t>(at);
  std::string line;
  bool in = false;
  while (std::getline(smaps, line)) {
    unsigned long begin = 0, end = 0;
    // Only a mapping's header line, such as "7f00-7f80 r--p", parses as two hex numbers; the field
    // lines after it belong to that mapping until the next header. The address must be the exact
    // start of a mapping, since one inside it never matches and the result is then -1.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &begin, &end) == 2) {
      in = begin == want;
    } else if (in && line.starts_with("Rss:")) {
      return std::strtol(line.c_str() + 4, nullptr, 10);
    }
  }
  return -1;
}

// A temporary file of `bytes`, mapped read-only and private, as rawinfo maps a raw file.
class MappedTemp {
 public:
  explicit MappedTemp(const std::vector<uint8_t>& bytes) : size_(bytes.size()) {
    char path[] = "/tmp/trevanoke_file_pages_XXXXXX";
    const int fd = ::mkstemp(path);
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, bytes.data(), bytes.size()), static_cast<ssize_t>(bytes.size()));
    ::unlink(path);
    // The mapping keeps the file's contents alive by itself, so neither the removed name nor the
    // closed descriptor matters afterwards.
    map_ = ::mmap(nullptr, size_, PROT_READ, MAP_PRIVATE, fd, 0);
    ::close(fd);
    EXPECT_NE(map_, MAP_FAILED);
  }
  ~MappedTemp() { ::munmap(map_, size_); }
  const uint8_t* data() const { return static_cast<const uint8_t*>(map_); }
  std::size_t size() const { return size_; }

 private:
  std::size_t size_;
  void* map_;
};

std::vector<uint8_t> random_bytes(std::size_t n, uint32_t seed) {
  std::mt19937 rng(seed);
  std::vector<uint8_t> v(n);
  for (auto& b : v) b = static_cast<uint8_t>(rng());
  return v;
}

// Faults in every page of the range: a 512-byte stride is shorter than a page, and the volatile
// pointer stops the unused reads from being optimised away.
void touch(const uint8_t* p, std::size_t n) {
  const volatile uint8_t* v = p;
  for (std::size_t i = 0; i < n; i += 512) (void)v[i];
}

TEST(FilePages, GivesBackOnlyRegisteredFileMappings) {
  const std::vector<uint8_t> bytes = random_bytes(4 << 20, 7);
  MappedTemp file(bytes);
  touch(file.data(), file.size());
  const long before = resident_kib(file.data());
  // The file is 4096 KiB, so this proves that most of it is resident; without that, the later drop
  // would show nothing.
  ASSERT_GT(before, 3000);

  // Not registered: nothing goes.
  release_read_pages(file.data(), file.size());
  EXPECT_EQ(resident_kib(file.data()), before);

  register_file_mapping(file.data(), file.size());
  // The range starts and ends inside a page, so the edge pages may stay; 64 KiB leaves room for
  // them. Residency has to be measured before the memcmp, which faults the whole file back in.
  release_read_pages(file.data() + 1000, file.size() - 2000);
  EXPECT_LT(resident_kib(file.data()), 64);
  // The pages given back read the file's bytes again.
  EXPECT_EQ(std::memcmp(file.data(), bytes.data(), bytes.size()), 0);

  // Forgotten: the pages stay.
  forget_file_mapping(file.data());
  touch(file.data(), file.size());
  const long again = resident_kib(file.data());
  release_read_pages(file.data(), file.size());
  EXPECT_EQ(resident_kib(file.data()), again);

  // Anonymous memory is never given back, whatever is registered: it would read as zeros.
  register_file_mapping(file.data(), file.size());
  const std::size_t n = 1 << 20;
  void* anon = ::mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(anon, MAP_FAILED);
  // Random content makes a wrongly dropped page visible, because zeros would not match it.
  std::memcpy(anon, bytes.data(), n);
  release_read_pages(anon, n);
  EXPECT_EQ(std::memcmp(anon, bytes.data(), n), 0);
  ::munmap(anon, n);
  forget_file_mapping(file.data());
}

TEST(FilePages, NefDecodeOfAMappedFileGivesTheImage) {
  const uint32_t W = 1024, H = 960;
  std::mt19937 rng(3);
  std::vector<uint16_t> img(W * H);
  for (auto& s : img) s = static_cast<uint16_t>(rng() % 4096);
  const std::vector<uint8_t> stream =
      testing::encode_nef_huffman(img, W, H, testing::nef_lossless12_tree());
  // Random 12-bit samples hardly compress: 1024 * 960 of them at 12 bits come to about 1.4 MiB.
  ASSERT_GT(stream.size(), 1u << 20);
  MappedTemp file(stream);
  register_file_mapping(file.data(), file.size());
  NefHuffmanParams p;
  p.bits = 12;
  p.compression = NefCompression{};
  p.compression->version = {0x46, 0x30};
  // One thread decodes serially.
  for (const std::size_t threads : {1, 2, 7}) {
    // The arena caps the threads the decode can run on, and execute() returns only once the lambda
    // has set st. The plane is new for each count, so an earlier result cannot pass for this one.
    tbb::task_arena arena(static_cast<int>(threads));
    auto out = testing::plane_of(W, H);
    std::expected<void, RawError> st;
    arena.execute([&] {
      st = nef_huffman_decode(base::ByteView(file.data(), file.size()), p, out.view(), nullptr,
                              {threads > 1, threads});
    });
    ASSERT_TRUE(st) << st.error().display();
    EXPECT_EQ(testing::samples_of(out.view()), img) << threads;
    // The compressed data's pages went back as the side-by-side decode finished with them.
    if (threads > 1) {
      // The limit is half the file in KiB: a 1.5 MiB stream must end with under 768 KiB resident.
      EXPECT_LT(resident_kib(file.data()), static_cast<long>(file.size() / 1024 / 2)) << threads;
    }
  }
  forget_file_mapping(file.data());
}

}  // namespace
}  // namespace trevanoke::raw
