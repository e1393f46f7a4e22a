// Dumps LibRaw's built-in colour table through its public API: for every camera LibRaw lists,
// the XYZ (D65) to camera matrix in ten-thousandths and the table's black and maximum.
// Build and run by hand (needs libraw-dev):
//   g++ -std=c++17 -O1 libraw_adobe_coeff.cpp -o /tmp/libraw_adobe_coeff -lraw
//   /tmp/libraw_adobe_coeff > libraw_adobe_coeff.tsv
#include <libraw/libraw.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <string>

int main() {
  const char** list = libraw_cameraList();
  LibRaw raw;
  for (int i = 0; list[i] != nullptr; ++i) {
    const std::string name = list[i];
    for (unsigned idx = 1; idx < LIBRAW_CAMERAMAKER_TheLastOne; ++idx) {
      const char* maker = LibRaw::cameramakeridx2maker(idx);
      if (maker == nullptr || *maker == 0) continue;
      const std::string prefix = std::string(maker) + " ";
      if (name.compare(0, prefix.size(), prefix) != 0) continue;
      const std::string model = name.substr(prefix.size());
      std::memset(raw.imgdata.color.cam_xyz, 0, sizeof(raw.imgdata.color.cam_xyz));
      raw.imgdata.color.black = 0;
      raw.imgdata.color.maximum = 0;
      raw.imgdata.idata.colors = 3;
      raw.imgdata.idata.maker_index = idx;
      raw.adobe_coeff(idx, model.c_str(), 0);
      const float* m = &raw.imgdata.color.cam_xyz[0][0];
      bool any = false;
      for (int k = 0; k < 9; ++k) any = any || m[k] != 0.0f;
      if (!any) continue;
      std::printf("%s\t%s", maker, model.c_str());
      for (int k = 0; k < 9; ++k) std::printf("\t%ld", std::lround(m[k] * 10000.0));
      std::printf("\t%u\t%u\n", raw.imgdata.color.black, raw.imgdata.color.maximum);
      break;
    }
  }
  return 0;
}
