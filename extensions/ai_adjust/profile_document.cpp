/*
 * Turns an editing profile into JSON text and back, and holds the path, folder and file helpers
 * used for storing it. Reading runs from parse_profile_json through parse_profile_text to
 * validate_profile, so a caller gets a checked profile or one line of text naming the first
 * failure. Saving runs from format_profile_json to write_file_atomically and does not validate, so
 * code that builds a profile itself has to keep the rules of validate_profile or the document is
 * refused when it is next read. The state shared between calls is the counter behind the temporary
 * names.
 */
#include "extensions/ai_adjust/profile_document.h"

#include <unistd.h>

#include <atomic>
#include <cmath>
#include <fstream>

#include <fmt/format.h>

#include "trevanoke/base/file_read.h"
#include "trevanoke/base/text.h"

namespace pelquora::ai_adjust {
namespace {

namespace fs = std::filesystem;
namespace json = trevanoke::base::json;

// Each write takes the next number, so two writes in this process get different temporary names
// even when both replace the same target; the process id in the name keeps processes apart.
std::atomic<uint64_t> g_atomic_writes{1};

// Compares the lengths first, then looks through both lists for NaN and infinity. Two empty lists
// pass.
TextStatus check_scaler(const FeatureScaler& scaler, std::string_view name) {
  if (scaler.mean.size() != scaler.std.size()) {
    return std::unexpected(fmt::format("{} scaler length mismatch: mean={} vs std={}", name,
                                       scaler.mean.size(), scaler.std.size()));
  }
  for (const auto* list : {&scaler.mean, &scaler.std}) {
    for (float v : *list) {
      if (!std::isfinite(v))
        return std::unexpected(fmt::format("{} scaler contains non-finite values", name));
    }
  }
  return {};
}

// Each photo is run at input_size × input_size through the network, with buffers of several
// times that; a size past the ceiling costs hundreds of MiB a photo or fails to allocate.
TextStatus check_input_size(uint32_t size, std::string_view name) {
  if (size > kMaxModelInputSize) {
    return std::unexpected(
        fmt::format("{} input_size {} is larger than {}", name, size, kMaxModelInputSize));
  }
  return {};
}

}  // namespace

TextStatus validate_profile(const PelquoraProfile& profile) {
  if (profile.version != 1) {
    return std::unexpected(fmt::format("unsupported Pelquora profile version {}", profile.version));
  }
  // Trimming is for this test alone: an id of blanks is refused, while an id with blanks around it
  // passes and stays as written.
  if (trevanoke::base::trim(profile.id).empty())
    return std::unexpected(std::string("profile id must not be empty"));
  if (profile.stage1) {
    if (auto ok = check_scaler(profile.stage1->scaler, "stage1"); !ok) return ok;
  }
  if (profile.stage2) {
    if (auto ok = check_scaler(profile.stage2->ridge.scaler, "stage2"); !ok) return ok;
    if (auto ok = check_input_size(profile.stage2->input_size, "stage2"); !ok) return ok;
  }
  if (profile.stage3) {
    if (auto ok = check_input_size(profile.stage3->input_size, "stage3"); !ok) return ok;
    if (auto ok = check_scaler(profile.stage3->feature_scaler, "stage3"); !ok) return ok;
    if (profile.stage3->personal_residual) {
      if (auto ok =
              check_scaler(profile.stage3->personal_residual->scaler, "stage3.personal_residual");
          !ok) {
        return ok;
      }
    }
  }
  return {};
}

std::string format_profile_json(const PelquoraProfile& profile) {
  json::Writer w(json::Style::kPretty, 4096);
  json::write_described(w, profile);
  return w.take();
}

std::expected<PelquoraProfile, std::string> parse_profile_text(std::string_view text,
                                                               std::string_view path_text) {
  auto fail = [&](std::string_view reason) {
    return std::unexpected(fmt::format("invalid Pelquora profile {}: {}", path_text, reason));
  };
  auto value = json::parse(text);
  if (!value) return fail(value.error().to_string());
  auto profile = json::read_described<PelquoraProfile>(*value);
  if (!profile) return fail(profile.error().to_string());
  if (auto ok = validate_profile(*profile); !ok) return fail(ok.error());
  return std::move(*profile);
}

std::expected<PelquoraProfile, std::string> parse_profile_json(const fs::path& path) {
  auto text = trevanoke::base::read_regular_file(path, kProfileMaxBytes);
  if (!text) {
    return std::unexpected(
        fmt::format("could not read {}: {}", display_path(path), text.error().message));
  }
  return parse_profile_text(*text, display_path(path));
}

TextStatus save_profile_json(const fs::path& path, const PelquoraProfile& profile) {
  // A bare file name has an empty parent path, so there is no folder to create.
  if (!path.parent_path().empty()) {
    if (auto ok = create_folder(path.parent_path()); !ok) return ok;
  }
  return write_file_atomically(path, format_profile_json(profile));
}

TextStatus create_folder(const fs::path& folder) {
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) {
    return std::unexpected(
        fmt::format("could not create {}: {}", display_path(folder), ec.message()));
  }
  return {};
}

std::string display_path(const fs::path& path) {
  return trevanoke::base::utf8_lossy(path.native());
}

fs::path next_atomic_temp_path(const fs::path& target) {
  fs::path temporary = target;
  // Appending with += adds no separator, so the temporary file lies in the target's own folder and
  // the later rename need not cross file systems. In process 4711 the first write to "a.json" goes
  // through "a.json.tmp-4711-1".
  temporary += fmt::format(".tmp-{}-{}", ::getpid(), g_atomic_writes.fetch_add(1));
  return temporary;
}

TextStatus write_file_atomically(const fs::path& path, std::string_view bytes) {
  const fs::path temporary = next_atomic_temp_path(path);
  {
    std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
    if (out) out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    // Closing flushes the stream's buffer, so a write that fails only then, on a full disk for
    // example, is still seen by the test below instead of being lost in the destructor.
    if (out) out.close();
    if (!out) {
      const std::string cause = std::error_code(errno, std::generic_category()).message();
      std::error_code ignored;
      fs::remove(temporary, ignored);
      return std::unexpected(fmt::format("could not write {}: {}", display_path(temporary), cause));
    }
  }
  std::error_code ec;
  fs::rename(temporary, path, ec);
  if (ec) {
    std::error_code ignored;
    fs::remove(temporary, ignored);
    return std::unexpected(fmt::format("could not save {}: {}", display_path(path), ec.message()));
  }
  return {};
}

// Works byte by byte. "Été 2024!" becomes "t-2024": the two bytes of "É" add nothing while the
// result is empty, those of "é" and the space after it share one dash, and the dash from "!" is
// stripped at the end. A slug put through this again comes back unchanged, so callers may pass an
// id or its slug.
std::string slugify_profile_id(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if ((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) {
      out.push_back(c);
    } else if (!out.empty() && out.back() != '-') {
      // Any other byte separates; a multi-byte character is one run of separators.
      out.push_back('-');
    }
  }
  while (!out.empty() && out.back() == '-') out.pop_back();
  // The cut can fall right after a dash, so the end is stripped once more and the result may be
  // shorter than 48.
  if (out.size() > 48) {
    out.resize(48);
    while (!out.empty() && out.back() == '-') out.pop_back();
  }
  return out.empty() ? std::string("custom-profile") : out;
}

}  // namespace pelquora::ai_adjust
