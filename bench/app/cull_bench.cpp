// The AI cull over a 300-photo shoot made from real photographs (the JPEGs and PNGs of
// mate-backgrounds, gnome-backgrounds and libjxl-testdata) with made defects, as the cull's own
// test makes them with netpbm and cjpeg: for each original a sharp copy, two shifted and
// recompressed burst copies, a blurred, a darkened and a blown copy. Reported: photos per second
// through the engine bridge's analysis images (the fast path of rendered files), and precision
// and recall of the rejects per defect kind with the burst groups kept right. The shoot is made
// once into the temporary folder and reused.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>

#include "app/cull/cull_commands.h"
#include "app/dispatcher.h"
#include "app/metadata/photo_metadata.h"
#include "app/photo_id.h"
#include "app/raw_engine/raw_engine.h"
#include "trevanoke/base/json.h"

namespace {

namespace fs = std::filesystem;
using namespace pelquora::app;
namespace bjson = trevanoke::base::json;

// The order matters: BM_CullShoot uses the value as an index into its list of names.
enum class Kind { kSharp, kBurst, kBlurred, kDark, kBlown };

struct Made {
  fs::path path;
  Kind kind;
  // The common path stem of the frames made from one photograph; the scoring gathers burst frames
  // by it.
  std::string original;
};

fs::path scratch() {
  static const fs::path root = fs::temp_directory_path() / "pelquora-cull-bench";
  return root;
}

std::vector<fs::path> originals(std::size_t wanted) {
  std::vector<fs::path> found;
  for (const char* root : {"/usr/share/backgrounds", "/usr/share/libjxl-testdata/jxl"}) {
    if (!fs::exists(root)) continue;
    for (const auto& e : fs::recursive_directory_iterator(root)) {
      const std::string ext = e.path().extension().string();
      if (e.is_regular_file() && (ext == ".jpg" || ext == ".png") && e.file_size() > 100'000) {
        found.push_back(e.path());
      }
    }
  }
  // Directory order is not defined, so the paths are sorted before the cut; the same files then
  // give the same selection and the stored shoot can be reused.
  std::sort(found.begin(), found.end());
  if (found.size() > wanted) found.resize(wanted);
  return found;
}

// Runs one pipeline through bash. With pipefail a decoder that fails in the middle counts as a
// failure, where otherwise only the last command's status would. The script file is overwritten by
// each call, so calls must not overlap.
bool run(const std::string& pipeline) {
  const fs::path script = scratch() / "make.sh";
  // The temporary stream is closed at the end of this statement, so the script is complete before
  // bash reads it.
  std::ofstream(script) << "set -euo pipefail\n" << pipeline << "\n";
  return std::system(("bash '" + script.native() + "' 2>/dev/null").c_str()) == 0;  // NOLINT
}

std::vector<Made> make_shoot(std::size_t photos) {
  // Six frames per original: 300 photos need 50 originals, and a remainder is dropped. The count
  // in the folder name keeps the quick shoot of 36 apart from the full one.
  const std::size_t count = photos / 6;
  const fs::path shoot = scratch() / ("shoot-" + std::to_string(count * 6));
  std::vector<Made> made;
  fs::create_directories(shoot);
  const char* suffix[] = {"_a_sharp",   "_b_burst1", "_c_burst2",
                          "_d_blurred", "_e_dark",   "_f_blown"};
  const Kind kinds[] = {Kind::kSharp,   Kind::kBurst, Kind::kBurst,
                        Kind::kBlurred, Kind::kDark,  Kind::kBlown};
  int n = 0;
  for (const fs::path& src : originals(count)) {
    // The number advances even when an original is skipped below, so a file name stays tied to the
    // original's place in the sorted list.
    const std::string base = (shoot / std::to_string(1000 + n++)).native();
    const std::string pnm = base + ".pnm";
    const std::string decode = src.extension() == ".png" ? "pngtopnm '" + src.native() + "'"
                                                         : "djpeg '" + src.native() + "'";
    // Same order as the suffixes and kinds above, as one index serves all three. The burst copies
    // lose different edges, which shifts them against each other. The dark copy turns a value of
    // 200 into 16; the blown one would turn 50 into 300, which is clipped at the maximum.
    const std::string steps[] = {
        "cat '" + pnm + "' | cjpeg -quality 92",
        "pamcut -left 5 -top 3 '" + pnm + "' | cjpeg -quality 80",
        "pamcut -left 0 -top 0 -right -6 -bottom -4 '" + pnm + "' | cjpeg -quality 70",
        "pnmsmooth -width 15 -height 15 '" + pnm +
            "' | pnmsmooth -width 15 -height 15 | cjpeg -quality 92",
        "pamfunc -multiplier 0.08 '" + pnm + "' | cjpeg -quality 92",
        "pamfunc -multiplier 6 '" + pnm + "' | cjpeg -quality 92",
    };
    bool ready = true;
    for (const char* s : suffix) ready = ready && fs::exists(base + s + ".jpg");
    // Only a complete set of six is reused. If one frame is absent, the original is decoded again
    // and all six are rewritten; if the decoding fails, the original adds no frames.
    if (!ready &&
        !run(decode + " | pnmtopnm | ppmtoppm | pamscale -xyfit 1200 1200 > '" + pnm + "'")) {
      continue;
    }
    for (std::size_t i = 0; i < 6; ++i) {
      const std::string file = base + suffix[i] + ".jpg";
      if (!ready && !run(steps[i] + " > '" + file + "'")) break;
      made.push_back({file, kinds[i], base});
    }
    fs::remove(pnm);
  }
  return made;
}

void BM_CullShoot(benchmark::State& st) {
  const char* q = std::getenv("PELQUORA_BENCH_QUICK");
  // Here a value of 0 means a full run, unlike in the benchmarks that only test whether the
  // variable is set.
  const bool quick = q != nullptr && std::strcmp(q, "0") != 0;
  const std::vector<Made> shoot = make_shoot(quick ? 36 : static_cast<std::size_t>(st.range(0)));
  if (shoot.empty()) {
    st.SkipWithError("no photographs or no netpbm");
    return;
  }
  auto engine = raw_engine::init_raw_engine(scratch() / "data", scratch() / "cache");
  if (!engine) {
    st.SkipWithError(engine.error().c_str());
    return;
  }
  auto state = std::make_shared<AppState>();
  state->data_dir = scratch() / "data";
  state->services.engine = raw_engine::make_photo_engine(std::move(*engine));
  struct Quiet final : EventSink {
    void emit(std::string_view, std::string) override {}
  };
  Dispatcher d{[state] { return state; }, std::make_shared<Quiet>()};
  auto order = metadata::register_metadata_commands(d);
  cull::register_cull_commands(d, order);
  std::map<std::string, const Made*> by_id;
  {
    auto session = state->library.edit_session();
    session->folder = shoot.front().path.parent_path().native();
    int64_t t = 1'700'000'000;
    for (std::size_t i = 0; i < shoot.size(); ++i) {
      PhotoEntry e;
      e.path = shoot[i].path.native();
      e.filename = shoot[i].path.filename().native();
      e.id = photo_id_for_path(shoot[i].path);
      // Frames of one original lie a second apart and originals ten minutes apart: photo 8 is
      // frame 2 of original 1, at 602 seconds. The bursts are thus close in time without touching
      // their neighbours.
      e.capture.captured_unix = t + static_cast<int64_t>(i % 6) + static_cast<int64_t>(i / 6) * 600;
      // Taken before the push, when the size is still the index the new entry will get.
      session->photo_index[e.id] = session->photos.size();
      session->photos.push_back(e);
      // Points into the shoot, which is const and outlives the map.
      by_id[e.id] = &shoot[i];
    }
  }
  // Holds the answer of the last iteration, so that the scoring below stays outside the timed
  // loop.
  std::optional<bjson::Value> last;
  for (auto _ : st) {
    auto r = d.run("run_ai_cull", R"({"options":{}})");
    if (!r) {
      st.SkipWithError(r.error().c_str());
      return;
    }
    last = bjson::parse(**r).value();
  }
  st.SetItemsProcessed(st.iterations() * static_cast<int64_t>(shoot.size()));
  // Precision and recall of the rejects per kind; a burst is right when its three frames form
  // one group that keeps one.
  std::map<Kind, std::array<double, 3>> tally;  // true positives, false positives, misses
  std::map<std::string, std::vector<std::pair<std::string, bool>>> bursts;
  for (const bjson::Value& p : last->find("photos")->as_array()) {
    const Made& m = *by_id.at(p.find("id")->as_string());
    const bjson::Value* cull = p.find("cull");
    const std::string status = cull->find("status")->as_string();
    const bool rejected = status == "blurry" || status == "lowQuality" || status == "closedEyes";
    if (m.kind == Kind::kSharp || m.kind == Kind::kBurst) {
      // A good frame that was rejected counts as a false positive under blurred, whatever its
      // status. The dark and blown kinds collect none, so their precision stays 1 and their recall
      // is the figure to watch.
      if (rejected) ++tally[Kind::kBlurred][1];
      const bjson::Value* group = cull->find("burstGroupId");
      // A frame without a group gets the empty string, which the burst check below refuses.
      bursts[m.original].emplace_back(
          group && !group->is_null() ? std::to_string(group->as_unsigned()) : "", status == "keep");
      continue;
    }
    // Any of the three reject statuses counts as a hit, even if it names another defect.
    ++tally[m.kind][rejected ? 0 : 2];
  }
  const char* names[] = {"sharp", "burst", "blurred", "dark", "blown"};
  for (const auto& [kind, t] : tally) {
    // With 40 hits, 10 false positives and 10 misses both figures are 0.8. Without a matching
    // count the result is 1, which avoids dividing by zero.
    st.counters[std::string(names[int(kind)]) + "_precision"] =
        t[0] + t[1] > 0 ? t[0] / (t[0] + t[1]) : 1.0;
    st.counters[std::string(names[int(kind)]) + "_recall"] =
        t[0] + t[2] > 0 ? t[0] / (t[0] + t[2]) : 1.0;
  }
  double right = 0;
  for (const auto& [original, frames] : bursts) {
    std::set<std::string> groups;
    int kept = 0;
    for (const auto& [group, keep] : frames) {
      groups.insert(group);
      kept += keep;
    }
    // Adds 1 when all conditions hold. The test for the empty name is needed because three
    // ungrouped frames would share it and look like one group. A burst with a frame missing is not
    // right either.
    right += frames.size() == 3 && groups.size() == 1 && !groups.contains("") && kept == 1;
  }
  st.counters["bursts_right"] = bursts.empty() ? 0.0 : right / static_cast<double>(bursts.size());
  st.counters["photos"] = static_cast<double>(shoot.size());
}

// Wall-clock time is used so that work on other threads counts, and a single iteration culls the
// shoot once.
BENCHMARK(BM_CullShoot)->Arg(300)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(1);

}  // namespace

BENCHMARK_MAIN();
