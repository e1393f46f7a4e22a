// Fuzz target of desktop entries and their Exec values: any text gives an entry or nothing;
// an Exec value splits into words or is refused for an open quote; the command built from it
// starts with an absolute program and holds the file wherever a file field code stood (or at
// its end).
#include <cstdint>
#include <string>
#include <string_view>

#include "app/export_jobs/external_editors.h"
#include "trevanoke/base/fuzz/fuzz_check.h"

namespace ee = pelquora::app::export_jobs;

namespace {

void check(bool ok, const char* what) {
  trevanoke::base::fuzz::fuzz_check(ok, "desktop_entry_fuzz", what);
}

void exercise_exec(std::string_view exec) {
  const auto words = ee::split_desktop_exec(exec);
  if (!words) return;
  for (const ee::DesktopExecWord& w : *words) {
    check(w.quoted || !w.text.empty(), "an empty word that was not quoted");
  }
  // Searched on a PATH of absolute folders only ("/bin" holds sh, env and the like).
  const std::vector<std::string> argv = ee::desktop_exec_command(exec, "/photo.tif");
  if (argv.empty()) return;
  check(argv.front().starts_with('/'), "a command whose program is not absolute");
  check(argv.size() >= 2, "a command without the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto entry = ee::parse_desktop_entry(text)) {
    check(!entry->name.empty() && !entry->exec.empty(), "an entry without a name or command");
    exercise_exec(entry->exec);
  }
  exercise_exec(text.substr(0, 512));
  return 0;
}
