// Canon CRW: the CIFF heap's entries, the sensor geometry, levels, shot facts and previews, and
// the raw data's decode.
#include "trevanoke/raw/containers/crw.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cmath>
#include <optional>
#include <string>
#include <string_view>

#include "trevanoke/raw/containers/canon_maker_note.h"
#include "trevanoke/raw/containers/container.h"
#include "trevanoke/raw/containers/headerless.h"
#include "trevanoke/raw/containers/jpeg_exif.h"
#include "trevanoke/raw/containers/shared_readers.h"
#include "trevanoke/raw/decompressors/crw.h"
#include "trevanoke/raw/facts_query.h"
#include "trevanoke/raw/names.h"
#include "trevanoke/tiff/ifd_reader.h"
#include "trevanoke/tiff/tiff_reader.h"

namespace trevanoke::raw {

namespace {

constexpr std::string_view kFamily = "Canon CRW";
// Heap entries (tag without its storage bits).
constexpr uint16_t kTagRawData = 0x2005;
constexpr uint16_t kTagJpegFromRaw = 0x2007;
constexpr uint16_t kTagMakeModel = 0x080A;
constexpr uint16_t kTagSensorInfo = 0x1031;
constexpr uint16_t kTagDecoderTable = 0x1835;
constexpr uint16_t kTagImageInfo = 0x1810;
// White balance: the shot information (its eighth word is the white-balance setting), and the
// three records in which the bodies keep their levels.
constexpr uint16_t kTagShotInfo = 0x102A;
constexpr uint16_t kTagColorInfo1 = 0x0032;    // EOS D30; later PowerShots, coded
constexpr uint16_t kTagColorInfo2 = 0x102C;    // PowerShot Pro90, G1, G2, S30, S40
constexpr uint16_t kTagColorBalance = 0x10A9;  // EOS D60, 10D, 300D
// The colour space of the camera's JPEG: 1 sRGB, 2 Adobe RGB, 0xFFFF uncalibrated. The bodies that
// leave it out (the EOS D30 and D60 and the PowerShots of their years) render in sRGB alone.
constexpr uint16_t kTagColorSpace = 0x10B4;
// The camera settings: its word 16 is the ISO setting.
constexpr uint16_t kTagCameraSettings = 0x102D;
// The part of the raw data before the coded blocks when the decoder table gives no offset.
constexpr uint64_t kDefaultCompressedOffset = 514;

bool probe(const ContainerInput& input) {
  auto magic = input.file.sub(6, 8);
  return magic && magic->starts_with("HEAPCCDR");
}

RawResult<RawInfo> parse(const ContainerInput& input) {
  return parse_crw(input.file);
}

struct CrwEntries {
  std::optional<CiffEntry> raw, jpeg, names, sensor, decoder, image_info;
  std::optional<CiffEntry> shot_info, color_info1, color_info2, color_balance, color_space;
  std::optional<CiffEntry> camera_settings;
};

uint32_t u16_at(base::ByteView b, uint64_t i) {
  return base::load<uint16_t>(b.data() + 2 * i, base::ByteOrder::kLittle);
}
uint32_t u32_at(base::ByteView b, uint64_t i) {
  return base::load<uint32_t>(b.data() + 4 * i, base::ByteOrder::kLittle);
}

// The coded blocks stuff every 0xFF with a zero byte; a 0xFF followed by anything else where they
// would begin means the low-bit array comes first and moves them on.
bool has_low_bits(base::ByteView data, uint64_t compressed_offset, uint64_t samples) {
  if (data.size() < compressed_offset + samples / 4) return false;
  const uint64_t end = std::min<uint64_t>(data.size() - 1, compressed_offset + 16384);
  for (uint64_t i = compressed_offset; i < end; ++i) {
    if (data[i] == 0xFF) return data[i + 1] != 0;
  }
  return false;
}

// Four levels of a record in the order red, green, blue, second green, from the 16-bit words
// at `word` on in the order the record gives (`order[k]` is where the k-th word goes); nothing
// when the words lie outside the record or a level is 0.
std::optional<std::array<float, 4>> crw_levels(base::ByteView record, uint64_t word,
                                               const std::array<int, 4>& order,
                                               const std::array<uint16_t, 2>& key = {0, 0}) {
  if (record.size() < 2 * (word + 4)) return std::nullopt;
  std::array<float, 4> out{};
  for (int k = 0; k < 4; ++k) {
    const uint32_t v = u16_at(record, word + static_cast<uint64_t>(k)) ^ key[k & 1];
    if (v == 0) return std::nullopt;
    out[static_cast<std::size_t>(order[static_cast<std::size_t>(k)])] = static_cast<float>(v);
  }
  return out;
}

// The as-shot white-balance multipliers that the CIFF records hold, by body family; nothing
// when the file has none of them.
std::optional<std::array<float, 4>> crw_as_shot(base::ByteView file, const CrwEntries& found,
                                                std::string_view model) {
  auto record = [&](const std::optional<CiffEntry>& e) {
    return e ? file.sub(e->offset, e->size).value_or(base::ByteView()) : base::ByteView();
  };
  // The white-balance setting: 0 auto, 1 daylight, 2 cloudy, 3 tungsten, 4 fluorescent, 5 flash,
  // 6 custom, 7 black and white, 8 shade, 9 colour temperature; an unknown one is taken as auto.
  uint32_t setting = 0;
  if (const base::ByteView shot = record(found.shot_info); shot.size() >= 16) {
    setting = u16_at(shot, 7);
    if (setting > 17) setting = 0;
  }
  // Red, green, blue, second green from words given as G R B G2, as B G2 R G, as R G G2 B.
  constexpr std::array<int, 4> kGrbg{1, 0, 2, 3}, kBgrg{2, 3, 0, 1}, kRggb{0, 1, 3, 2};
  // EOS D60, 10D and 300D: entries of four words from word 1, auto first; the longer tables
  // order their presets daylight, shade, cloudy, tungsten, fluorescent, flash, custom, kelvin.
  if (const base::ByteView balance = record(found.color_balance); balance.size() >= 10) {
    constexpr std::string_view kLongTable = "0134567028";
    uint64_t entry = setting;
    if (balance.size() > 66) entry = setting < kLongTable.size() ? kLongTable[setting] - '0' : 0;
    if (auto levels = crw_levels(balance, 1 + 4 * entry, kRggb)) return levels;
  }
  const base::ByteView info1 = record(found.color_info1);
  // EOS D30: the reciprocals of the levels, scaled by 1024, at word 36 (its second colour
  // record holds no levels). They are the levels of the preset the camera was set to: on Auto
  // white balance the file keeps no measured balance at all.
  if (info1.size() == 768) {
    if (setting == 0) return std::nullopt;
    auto levels = crw_levels(info1, 36, kRggb);
    if (levels) {
      for (float& v : *levels) v = 1024.0f / v;
    }
    return levels;
  }
  // PowerShot Pro90 and G1 (a first word above 512), G2, S30 and S40.
  if (const base::ByteView info2 = record(found.color_info2); info2.size() >= 2) {
    auto levels =
        u16_at(info2, 0) > 512 ? crw_levels(info2, 60, kBgrg) : crw_levels(info2, 50, kGrbg);
    if (levels) return levels;
  }
  // Later PowerShots: eight-byte entries from byte 80, chosen by the white-balance setting; the
  // Pro1, G6, S60 and S70 (first word 0x0410) code them with two 16-bit keys.
  if (info1.size() >= 2) {
    constexpr std::string_view kCoded = "01345:000000006008";
    constexpr std::string_view kCodedPro1 = "012346000000000000";
    constexpr std::string_view kPlain = "023457000000006000";
    const bool coded = u16_at(info1, 0) == 0x0410;
    const std::string_view table =
        coded ? (model.find("Pro1") != std::string_view::npos ? kCodedPro1 : kCoded) : kPlain;
    const uint64_t entry = static_cast<uint64_t>(table[setting] - '0') + (coded ? 2 : 0);
    return crw_levels(
        info1, 40 + 4 * entry, kGrbg,
        coded ? std::array<uint16_t, 2>{0x0410, 0x45F3} : std::array<uint16_t, 2>{0, 0});
  }
  return std::nullopt;
}

// Canon's exposure steps: 32 a stop, with the codes 12 and 20 of a third's fraction standing for
// a third and two thirds of a stop.
double canon_ev(int32_t value) {
  const double sign = value < 0 ? -1.0 : 1.0;
  const int32_t magnitude = value < 0 ? -value : value;
  const int32_t code = magnitude & 0x1F;
  const double fraction = code == 0x0C ? 32.0 / 3 : code == 0x14 ? 64.0 / 3 : code;
  return sign * ((magnitude - code) + fraction) / 32.0;
}

// The shot facts of the records: the exposure time (shot information word 22), the f-number
// (word 21), the ISO (the camera settings' setting when it names one, else the base and automatic
// ISO of the shot information, words 2 and 1) and the capture time (seconds since 1970 in UTC, as
// the camera's clock gave them); a fact the records do not hold stays unset.
void read_crw_shot_facts(base::ByteView file, const CrwEntries& found,
                         std::optional<uint32_t> capture_seconds, RawInfo& info) {
  auto record = [&](const std::optional<CiffEntry>& e) {
    return e ? file.sub(e->offset, e->size).value_or(base::ByteView()) : base::ByteView();
  };
  auto signed_word = [](base::ByteView b, uint64_t i) {
    return static_cast<int32_t>(static_cast<int16_t>(u16_at(b, i)));
  };
  const base::ByteView shot = record(found.shot_info);
  if (shot.size() >= 2 * 23) {
    // A CRW's exposure time of 0 is one of a second.
    info.exposure_time = static_cast<float>(std::exp2(-canon_ev(signed_word(shot, 22))));
    if (const int32_t f = signed_word(shot, 21); f != 0)
      info.f_number = static_cast<float>(std::exp2(canon_ev(f) / 2));
  }
  const base::ByteView settings = record(found.camera_settings);
  if (settings.size() >= 2 * 17) {
    const uint32_t setting = u16_at(settings, 16);
    constexpr std::array<float, 5> kIsoSettings{50, 100, 200, 400, 800};  // settings 16 to 20
    if (setting != 0x7FFF && (setting & 0x4000) != 0) {
      info.iso = static_cast<float>(setting & 0x3FFF);
    } else if (setting >= 16 && setting <= 20) {
      info.iso = kIsoSettings[setting - 16];
    }
  }
  if (!(info.iso > 0) && shot.size() >= 2 * 3) {
    const int32_t automatic = signed_word(shot, 1), base_iso = signed_word(shot, 2);
    if (base_iso != 0) {
      info.iso = static_cast<float>(std::exp2(base_iso / 32.0) * 100 / 32 *
                                    (std::exp2(automatic / 32.0) * 100) / 100);
    }
  }
  if (capture_seconds && *capture_seconds != 0) {
    const std::chrono::sys_seconds at{std::chrono::seconds(*capture_seconds)};
    const auto day = std::chrono::floor<std::chrono::days>(at);
    const std::chrono::year_month_day date{day};
    const std::chrono::hh_mm_ss time{at - day};
    info.capture_date = fmt::format(
        "{:04}:{:02}:{:02} {:02}:{:02}:{:02}", int(date.year()), unsigned(date.month()),
        unsigned(date.day()), time.hours().count(), time.minutes().count(), time.seconds().count());
  }
}

}  // namespace

RawResult<RawInfo> parse_crw(base::ByteView file) {
  using namespace std::string_view_literals;
  if (!file.starts_with("II"sv)) return unsupported("CRW of big-endian byte order");
  if (file.size() < 14) return corrupt("CRW header");
  const uint64_t header = base::load<uint32_t>(file.data() + 2, base::ByteOrder::kLittle);
  CrwEntries found;
  tiff::BufferSource source(file);
  uint32_t budget = CiffWalkLimits::kEntryBudget;
  const bool walked = ciff_walk(source, header, file.size(), 0, budget, [&](const CiffEntry& e) {
    switch (e.tag) {
      case kTagRawData:
        found.raw = e;
        break;
      case kTagJpegFromRaw:
        found.jpeg = e;
        break;
      case kTagMakeModel:
        found.names = e;
        break;
      case kTagSensorInfo:
        found.sensor = e;
        break;
      case kTagDecoderTable:
        found.decoder = e;
        break;
      case kTagImageInfo:
        found.image_info = e;
        break;
      case kTagShotInfo:
        found.shot_info = e;
        break;
      case kTagColorInfo1:
        found.color_info1 = e;
        break;
      case kTagColorInfo2:
        found.color_info2 = e;
        break;
      case kTagColorBalance:
        found.color_balance = e;
        break;
      case kTagColorSpace:
        found.color_space = e;
        break;
      case kTagCameraSettings:
        found.camera_settings = e;
        break;
      default:
        break;
    }
    return true;
  });
  if (!walked) return corrupt("CRW heap");
  if (!found.raw) return unsupported("CRW without raw data");
  if (!found.sensor || found.sensor->size < 18) return corrupt("CRW without its sensor size");
  if (!found.decoder || found.decoder->size < 4) return corrupt("CRW without its decoder table");

  const base::ByteView sensor = file.sub(found.sensor->offset, found.sensor->size).value();
  const uint32_t width = u16_at(sensor, 1), height = u16_at(sensor, 2);
  TREVANOKE_TRY(check_image_size(width, height));
  const base::ByteView decoder = file.sub(found.decoder->offset, found.decoder->size).value();

  RawInfo info;
  info.plan = DecodePlan::kCrw;
  if (found.names) {
    // "Canon" NUL "Canon EOS D30": the make, then the model (white space inside it kept).
    const std::string text =
        tiff::utf8_lossy(file.sub(found.names->offset, found.names->size).value());
    const std::size_t nul = text.find('\0');
    info.make = text.substr(0, nul);
    if (nul != std::string::npos) {
      const std::string rest = text.substr(nul + 1);
      info.model = rest.substr(0, rest.find('\0'));
    }
  }
  normalize_raw_names(info);
  info.sensor_width = info.visible_width = width;
  info.sensor_height = info.visible_height = height;
  const uint32_t left = u16_at(sensor, 5), top = u16_at(sensor, 6);
  const uint32_t right = u16_at(sensor, 7), bottom = u16_at(sensor, 8);
  if (left < right && top < bottom && right < width && bottom < height) {
    info.visible_left = left;
    info.visible_top = top;
    info.visible_width = right - left + 1;
    info.visible_height = bottom - top + 1;
  }
  FactsQuery cfa_query(info.make, info.model, width, height);
  info.cfa = label_second_green(
      next_facts_cfa(cfa_query).value_or(std::array<uint8_t, 4>{0, 1, 1, 2}), 2, 2);
  if (found.image_info && found.image_info->size >= 16) {
    const base::ByteView image_info =
        file.sub(found.image_info->offset, found.image_info->size).value();
    switch (static_cast<int32_t>(u32_at(image_info, 3))) {
      case 90:
        info.flip = 6;
        break;
      case 180:
        info.flip = 3;
        break;
      case 270:
        info.flip = 5;
        break;
      default:
        break;
    }
  }
  if (found.jpeg) info.previews.push_back(EmbeddedPreview{found.jpeg->offset, found.jpeg->size, 0});
  info.color_space = 0;
  if (found.color_space) {
    const base::ByteView space =
        file.sub(found.color_space->offset, found.color_space->size).value_or(base::ByteView());
    const uint32_t code = space.size() >= 2 ? u16_at(space, 0) : 0;
    info.color_space = code == 1 ? 0 : code == 2 ? 1 : 2;
  }
  // A file without any of the records keeps zeros: identification then gives it the daylight
  // multipliers of the camera's colour matrix.
  if (auto as_shot = crw_as_shot(file, found, info.model)) info.as_shot_wb = *as_shot;
  uint32_t time_budget = CiffWalkLimits::kEntryBudget;
  read_crw_shot_facts(file, found, ciff_capture_time(source, header, file.size(), 0, time_budget),
                      info);
  // The focus distance: the shot information's upper and lower distances (words 19 and 20).
  if (found.shot_info) {
    const base::ByteView shot =
        file.sub(found.shot_info->offset, found.shot_info->size).value_or(base::ByteView());
    if (shot.size() >= 2 * 21)
      info.focus_distance = canon_focus_distance(u16_at(shot, 19), u16_at(shot, 20));
  }

  CrwLayout l;
  l.data_offset = found.raw->offset;
  l.data_size = found.raw->size;
  l.width = width;
  l.height = height;
  l.table_set = u32_at(decoder, 0);
  l.compressed_offset = decoder.size() >= 12 && u32_at(decoder, 2) != 0 ? u32_at(decoder, 2)
                                                                        : kDefaultCompressedOffset;
  const base::ByteView data = file.sub(l.data_offset, l.data_size).value();
  const uint64_t samples = uint64_t{width} * height;
  l.low_bits = has_low_bits(data, l.compressed_offset, samples);
  if (l.low_bits) l.compressed_offset += samples / 4;
  info.bits = l.low_bits ? 12 : 10;
  FactsQuery white_query(info.make, info.model, width, height);
  info.white = next_facts_white_any(white_query).value_or((uint32_t{1} << info.bits) - 1);
  info.layout.payload = std::shared_ptr<const CrwLayout>(std::make_shared<CrwLayout>(l));
  return info;
}

RawResult<RawImage> decode_crw(base::ByteView file, const RawInfo& info, const CrwLayout& l,
                               const CancelFlag* cancel) {
  TREVANOKE_TRY(check_image_size(l.width, l.height));
  TREVANOKE_ASSIGN_OR_RETURN(const base::ByteView data,
                             slice_checked(file, l.data_offset, l.data_size));
  if (l.compressed_offset > data.size()) return corrupt("CRW data ends early");
  const uint64_t samples = uint64_t{l.width} * l.height;
  // A block of 64 samples takes at least two bits.
  if ((data.size() - l.compressed_offset) * 32 < samples / 8) return corrupt("CRW data ends early");
  CrwInput input;
  input.compressed = data.sub_from(l.compressed_offset).value();
  input.table_set = l.table_set;
  if (l.low_bits) input.low_bits = data.sub(0, samples / 4).value();
  // The decoder writes every sample: the image's pages are first touched as its rows arrive.
  RawImage image;
  image.width = l.width;
  image.height = l.height;
  image.white = info.white.value_or(4095);
  TREVANOKE_ASSIGN_OR_RETURN(image.samples, allocate_unset_samples(l.width, l.height));
  TREVANOKE_TRY(crw_decode(input, image.samples.view(), cancel));
  // Canon's optical black: the masked columns left of the visible area.
  const uint64_t ry = (2 - info.visible_top % 2) % 2, rx = (2 - info.visible_left % 2) % 2;
  image.black =
      measure_black_levels(image.samples.view(), info.visible_left, info.visible_top,
                           info.visible_width, info.visible_height,
                           shift_cfa(info.cfa.value_or(CfaLayout{{0, 1, 3, 2}, 2, 2}), ry, rx),
                           std::nullopt, 2)
          .value_or(std::array<uint32_t, 4>{});
  return image;
}

extern constinit const RawContainer kCrwContainer{kFamily, false, probe, parse};

}  // namespace trevanoke::raw
