// What the metadata tests share: sample files, reading a file whole, quoting a path for a shell
// command line, running a peer tool, asking whether it is installed, exiftool's reading of a tag,
// and the reply of a command that must succeed.
#pragma once

#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "app/dispatcher.h"
#include "trevanoke/base/json.h"

namespace pelquora::app::metadata::test_files {

// The sample files the tests of another program's changes copy.
inline const std::filesystem::path kRaw = "/usr/share/doc/rawtran/IMG_5952.CR2";
inline const std::filesystem::path kLightroom =
    "../shared/xmpsamples/sidecars/el_DSC_8346_lens_splittone.xmp";
inline const std::filesystem::path kOtherLightroom =
    "../shared/xmpsamples/sidecars/el_DSC_0005_bw_curve.xmp";
inline const std::filesystem::path kDng =
    "../shared/rawsamples/Blackmagic_PocketCinema4K_12bit.dng";
inline const std::filesystem::path kJpeg =
    "/usr/share/libjxl-testdata/jxl/flower/flower.png.im_q85_420.jpg";

inline std::string read_file(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// The path in single quotes, for the tests' own shell command lines.
inline std::string quoted(const std::filesystem::path& p) {
  return "'" + p.string() + "'";
}

// The standard output of a shell command line (the tests' own, with quoted paths).
inline std::string run(const std::string& command) {
  FILE* p = ::popen(command.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  ::pclose(p);
  return out;
}

inline bool have(const char* tool) {
  return std::system((std::string("command -v ") + tool + " >/dev/null 2>&1").c_str()) == 0;
}

// exiftool's reading of one XMP tag of a file.
inline std::string tag(const std::filesystem::path& file, const std::string& name) {
  std::string v = run("exiftool -q -q -m -s3 -" + name + " " + quoted(file));
  while (!v.empty() && (v.back() == '\n' || v.back() == '\r')) v.pop_back();
  return v;
}

// A photo's edits (as JSON) with one slider set, as the page sends them.
inline std::string edits_json_with(std::string edits, const std::string& key, double value) {
  const std::string field = "\"" + key + "\":";
  const std::size_t at = edits.find(field);
  if (at == std::string::npos) return edits;
  const std::size_t end = edits.find_first_of(",}", at);
  return edits.substr(0, at + field.size()) + std::to_string(value) + edits.substr(end);
}

// The parsed reply of a command expected to succeed; null, with the failure recorded, where it
// does not.
inline trevanoke::base::json::Value ok(Dispatcher& d, const std::string& command,
                                       const std::string& args) {
  auto r = d.run(command, args);
  EXPECT_TRUE(r) << command << ": " << (r ? "" : r.error());
  auto v = trevanoke::base::json::parse(r ? **r : std::string("null"));
  return v ? *v : trevanoke::base::json::Value();
}

}  // namespace pelquora::app::metadata::test_files
