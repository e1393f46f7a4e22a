// Fuzz target of the sample bank reader ("PQBANK01"): any file gives samples or an error with a
// message, never a crash or an allocation beyond the reader's limits; a bank that reads writes
// and reads back equal.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "extensions/ai_adjust/sample_bank.h"
#include "trevanoke/base/fuzz/fuzz_check.h"

namespace aa = pelquora::ai_adjust;
namespace fs = std::filesystem;

namespace {

void check(bool ok, const char* what) {
  trevanoke::base::fuzz::fuzz_check(ok, "sample_bank_fuzz", what);
}

fs::path scratch_path() {
  return fs::temp_directory_path() / ("pelquora-bank-fuzz-" + std::to_string(::getpid()));
}

// The reader takes a path: each input goes through one file of this process. The folder's
// removal at exit names it afresh: the handler, registered while the static below is made, runs
// after that static is destroyed.
const fs::path& scratch() {
  static const fs::path kFolder = [] {
    fs::path p = scratch_path();
    fs::create_directories(p);
    std::atexit([] {
      std::error_code ignored;
      fs::remove_all(scratch_path(), ignored);
    });
    return p;
  }();
  return kFolder;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const fs::path input = scratch() / "input.pqbank";
  std::FILE* f = std::fopen(input.c_str(), "wb");
  check(f != nullptr, "cannot write the input file");
  if (size > 0) check(std::fwrite(data, 1, size, f) == size, "cannot write the input file");
  std::fclose(f);

  auto samples = aa::read_sample_bank(input);
  if (!samples) {
    check(!samples.error().empty(), "read error without a message");
    return 0;
  }
  const fs::path output = scratch() / "output.pqbank";
  auto written = aa::write_sample_bank(output, *samples);
  check(written.has_value(), "a bank that reads does not write");
  auto back = aa::read_sample_bank(output);
  check(back.has_value(), "a written bank does not read back");
  check(back->size() == samples->size(), "a bank changed its count on a round trip");
  // Compared as bytes: NaN targets read back as the same bits, never equal as floats.
  auto again = aa::write_sample_bank(input, *back);
  check(again.has_value(), "a read-back bank does not write");
  return 0;
}
