// Parses and writes a large document of recipe-like records with our strict JSON module and
// with nlohmann-json side by side. PELQUORA_BENCH_QUICK=1 uses 50 records instead of 5,000.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include <nlohmann/json.hpp>

#include "trevanoke/base/json.h"

namespace json = trevanoke::base::json;

namespace {

// Unset, or set to exactly "0", gives 5000 records; other values give 50, so
// PELQUORA_BENCH_QUICK=no also shortens the run.
std::size_t record_count() {
  const char* quick = std::getenv("PELQUORA_BENCH_QUICK");
  return (quick != nullptr && std::strcmp(quick, "0") != 0) ? 50 : 5000;
}

// A document of records shaped like saved recipes: many numeric fields, small arrays, nested
// mask groups and a few strings.
const std::string& document() {
  // Built on the first call and kept for the life of the process, so each benchmark works on the
  // same bytes and later calls only return the reference.
  static const std::string text = [] {
    json::Writer w(json::Style::kCompact, 1 << 20);
    w.begin_array();
    // The fixed seed makes the document identical from run to run. Values depend on the order of
    // the next() calls, so a field added in the middle changes the numbers after it.
    uint32_t state = 12345;
    auto next = [&] {
      state = state * 1664525u + 1013904223u;
      // The state wraps modulo 2^32. Dropping the low 8 bits leaves 24, which a float holds
      // exactly, so the result lies in [0, 1) and never rounds up to 1. The first call moves the
      // state to 87628868, shifts it to 342300 and returns about 0.0204.
      return static_cast<float>(state >> 8) / 16777216.0f;
    };
    const std::size_t n = record_count();
    for (std::size_t i = 0; i < n; ++i) {
      w.begin_object();
      w.field_u64("schema", 11);
      w.field_u64("pipeline", 11);
      w.key("recipe");
      w.begin_object();
      w.field_bool("lens_builtin", true);
      w.field_bool("lens_profile", (i & 1) != 0);
      for (const char* k : {"lens_distortion", "lens_vignetting", "exposure",
                            "camera_exposure", "temperature",     "tint",
                            "contrast",        "highlights",      "shadows",
                            "whites",          "blacks",          "black_point",
                            "white_point",     "midtone",         "saturation",
                            "vibrance",        "noise_luma",      "noise_chroma",
                            "sharpening",      "straighten"}) {
        // Spreads the values over -100 to just under 100: the first draw, 0.0204, becomes about
        // -95.92.
        w.field_f32(k, next() * 200.0f - 100.0f);
      }
      w.key("wb");
      w.begin_array();
      for (int k = 0; k < 3; ++k) w.f32(next());
      w.end_array();
      w.key("hsl");
      w.begin_array();
      for (int r = 0; r < 8; ++r) {
        w.begin_array();
        for (int k = 0; k < 3; ++k) w.f32(next() - 0.5f);
        w.end_array();
      }
      w.end_array();
      w.key("crop");
      w.begin_array();
      for (int k = 0; k < 4; ++k) w.f32(next());
      w.end_array();
      w.key("masks");
      w.begin_array();
      for (int g = 0; g < 2; ++g) {
        w.begin_object();
        // The inner quotes make the writer escape and the parsers unescape in every record.
        w.field_string("name", g == 0 ? "Sky \"upper\"" : "Subject");
        w.key("components");
        w.begin_array();
        w.begin_object();
        w.field_string("op", "Add");
        w.field_bool("invert", false);
        w.field_f32("opacity", next());
        w.key("shape");
        w.begin_object();
        w.key("Radial");
        w.begin_object();
        w.key("center");
        w.begin_array();
        w.f32(next());
        w.f32(next());
        w.end_array();
        w.field_f32("angle", next() * 90.0f);
        w.end_object();
        w.end_object();
        w.end_object();
        w.end_array();
        w.field_f32("amount", 1.0f);
        w.end_object();
      }
      w.end_array();
      // Cycles through 0 to 3, so record 5 gets 1.
      w.field_u64("rotation", i % 4);
      w.key("preset_settings");
      w.begin_object();
      w.end_object();
      w.end_object();
      w.end_object();
    }
    w.end_array();
    return w.take();
  }();
  return text;
}

void BM_ParseOurs(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // The result is destroyed at the end of each pass, so the time includes freeing it as well as
    // parsing.
    auto v = json::parse(text);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  // Turns the time into bytes per second of source text.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ParseOursTree(benchmark::State& state) {
  const std::string& text = document();
  json::ParseOptions options;
  options.style = json::ReadStyle::kTree;
  for (auto _ : state) {
    auto v = json::parse(text, options);
    if (!v) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_ParseNlohmann(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    // With no callback and exceptions off, bad input comes back as a discarded value, which the
    // next line tests.
    auto v = nlohmann::json::parse(text, nullptr, false);
    if (v.is_discarded()) state.SkipWithError("parse failed");
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_WriteOurs(benchmark::State& state) {
  const std::string& text = document();
  // Parsed once before the loop, so only the writing is timed.
  auto v = json::parse(text);
  for (auto _ : state) {
    std::string out = json::write(*v);
    benchmark::DoNotOptimize(out);
  }
  // The rate counts the source text, not the length of out, so both writers are measured against
  // the same size even if their output differs.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

void BM_WriteNlohmann(benchmark::State& state) {
  const std::string& text = document();
  auto v = nlohmann::json::parse(text);
  for (auto _ : state) {
    std::string out = v.dump();
    benchmark::DoNotOptimize(out);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

// Typed reading of every record's numbers after the parse, as the recipe reader does.
void BM_ParseAndReadOurs(benchmark::State& state) {
  const std::string& text = document();
  for (auto _ : state) {
    auto v = json::parse(text);
    double sum = 0;
    for (const json::Value& rec : v->as_array()) {
      const json::Value* recipe = rec.find("recipe");
      // Visits only the direct members of the recipe. Numbers nested inside wb, hsl, crop and
      // masks are not reached, and a member that gives no float is left out of the sum.
      for (const json::Member& m : recipe->as_object()) {
        if (auto f = json::read_f32(m.value)) sum += *f;
      }
    }
    // Using the sum keeps the compiler from dropping the reads.
    benchmark::DoNotOptimize(sum);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(text.size()));
}

}  // namespace

BENCHMARK(BM_ParseOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseOursTree)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteOurs)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_WriteNlohmann)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ParseAndReadOurs)->Unit(benchmark::kMillisecond);

int main(int argc, char** argv) {
  // Calling document() here builds the text before any benchmark starts, which keeps its
  // construction out of the timings.
  std::printf("document: %zu records, %zu bytes\n", record_count(), document().size());
  // Initialize removes the flags it knows from argv, so it has to run before the check for
  // leftovers, which ends the program with 1.
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
