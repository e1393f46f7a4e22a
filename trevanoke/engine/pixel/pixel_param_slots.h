// The 82 slot ranges of the pixel parameters' header (first float and length), in order.
#pragma once

#include <array>
#include <cstddef>
#include <string_view>

namespace trevanoke::engine::slot {

// Lays out the front of a flat float array as named, back-to-back ranges, so that code can address
// a group of values by name instead of a bare offset. Each constant holds a start index and a
// length, and each start is the previous start plus the previous length, with no gaps or overlaps.
// The last range ends where the header length says the header ends. The array at the bottom
// repeats the constants in the same order, for code that walks the whole header. Offsets are
// written by hand, so a change to one length has to be carried through the ones after it, the
// header length and, for an added range, the array.
struct Range {
  // Counted in floats, not bytes; the range covers indices first to first + len - 1.
  std::size_t first;
  std::size_t len;
  // Views a string literal, which lives for the whole program, so copies of a Range can keep the
  // name without owning it.
  std::string_view name;
};

// Starts the chain at 0: nine floats at indices 0 to 8, so the next range begins at 9.
inline constexpr Range CAMERA{0, 9, "CAMERA"};
inline constexpr Range CAMERA_CLIP{9, 3, "CAMERA_CLIP"};
inline constexpr Range NEGATIVE{12, 17, "NEGATIVE"};
// Widening a range moves everything behind it. With a fourth float here, the range would end at
// 33, and HUE at 32 and every later start would have to grow by one.
inline constexpr Range WB{29, 3, "WB"};
inline constexpr Range HUE{32, 5, "HUE"};
inline constexpr Range HUE2{37, 1, "HUE2"};
inline constexpr Range HUE_WEIGHT{38, 1, "HUE_WEIGHT"};
inline constexpr Range PROFILE_SCALE{39, 1, "PROFILE_SCALE"};
inline constexpr Range CALIBRATION{40, 9, "CALIBRATION"};
inline constexpr Range SHADOW_TINT{49, 1, "SHADOW_TINT"};
inline constexpr Range EXPOSURE{50, 1, "EXPOSURE"};
inline constexpr Range SCENE_WHITE{51, 1, "SCENE_WHITE"};
inline constexpr Range SCENE_NEG_WHITES{52, 1, "SCENE_NEG_WHITES"};
inline constexpr Range SCENE_DEFAULT_BLACK{53, 1, "SCENE_DEFAULT_BLACK"};
inline constexpr Range SCENE_SHADOW_BLACK{54, 2, "SCENE_SHADOW_BLACK"};
inline constexpr Range SCENE_BLACKS{56, 1, "SCENE_BLACKS"};
inline constexpr Range SCENE_TABLES{57, 1, "SCENE_TABLES"};
inline constexpr Range SCENE_KEYS{58, 6, "SCENE_KEYS"};
inline constexpr Range SCENE_PRINT{64, 6, "SCENE_PRINT"};
inline constexpr Range DEHAZE{70, 1, "DEHAZE"};
inline constexpr Range HAZE{71, 5, "HAZE"};
inline constexpr Range HAZE_AIR{76, 3, "HAZE_AIR"};
inline constexpr Range HAZE_RENDERED{79, 1, "HAZE_RENDERED"};
inline constexpr Range LOOK{80, 5, "LOOK"};
inline constexpr Range ENH{85, 5, "ENH"};
inline constexpr Range ENH_CURVE{90, 1, "ENH_CURVE"};
inline constexpr Range RAW_SATURATION{91, 1, "RAW_SATURATION"};
inline constexpr Range RAW_VIBRANCE{92, 1, "RAW_VIBRANCE"};
inline constexpr Range ENH_CHANNELS{93, 3, "ENH_CHANNELS"};
inline constexpr Range TONE{96, 1, "TONE"};
inline constexpr Range TONE_COUNT{97, 1, "TONE_COUNT"};
inline constexpr Range PROFILE_TONE{98, 1, "PROFILE_TONE"};
inline constexpr Range RENDERED_TONE{99, 1, "RENDERED_TONE"};
inline constexpr Range LOCAL{100, 1, "LOCAL"};
inline constexpr Range LOCAL_SIZE{101, 2, "LOCAL_SIZE"};
inline constexpr Range LOCAL_SCALE{103, 2, "LOCAL_SCALE"};
inline constexpr Range LOCAL_A{105, 3, "LOCAL_A"};
inline constexpr Range SHADOWS{108, 3, "SHADOWS"};
inline constexpr Range HIGHLIGHTS{111, 3, "HIGHLIGHTS"};
inline constexpr Range PIX{114, 3, "PIX"};
inline constexpr Range CLARITY_BASE{117, 3, "CLARITY_BASE"};
inline constexpr Range CLARITY_PIX{120, 3, "CLARITY_PIX"};
inline constexpr Range CLARITY_MAP{123, 1, "CLARITY_MAP"};
inline constexpr Range RULE{124, 12, "RULE"};
inline constexpr Range RULE_PIX{136, 12, "RULE_PIX"};
inline constexpr Range PAIR{148, 16, "PAIR"};
inline constexpr Range HDR_HIGHLIGHTS{164, 3, "HDR_HIGHLIGHTS"};
inline constexpr Range BASIC{167, 1, "BASIC"};
inline constexpr Range LEVELS{168, 3, "LEVELS"};
inline constexpr Range PARAMETRIC_LUT{171, 1, "PARAMETRIC_LUT"};
inline constexpr Range MASTER{172, 1, "MASTER"};
inline constexpr Range REFINE_SATURATION{173, 1, "REFINE_SATURATION"};
inline constexpr Range CHANNELS{174, 3, "CHANNELS"};
inline constexpr Range MIXER{177, 1, "MIXER"};
inline constexpr Range GRAY_GRID{178, 1, "GRAY_GRID"};
inline constexpr Range SATURATION_GRAY{179, 1, "SATURATION_GRAY"};
inline constexpr Range GRAY_SOURCE{180, 1, "GRAY_SOURCE"};
inline constexpr Range POINT{181, 2, "POINT"};
inline constexpr Range RGB{183, 6, "RGB"};
// The two nine-float ranges lie side by side, 189 to 197 and 198 to 206, so an index that runs
// past the first lands in the second without leaving the header.
inline constexpr Range RGB_INTO{189, 9, "RGB_INTO"};
inline constexpr Range RGB_BACK{198, 9, "RGB_BACK"};
inline constexpr Range GRADE{207, 2, "GRADE"};
inline constexpr Range ADJUST{209, 1, "ADJUST"};
inline constexpr Range DEFRINGE{210, 2, "DEFRINGE"};
inline constexpr Range DEFRINGE_RANGES{212, 4, "DEFRINGE_RANGES"};
inline constexpr Range MASKS{216, 1, "MASKS"};
inline constexpr Range MASK_WORDS{217, 1, "MASK_WORDS"};
inline constexpr Range MASK_DELTAS{218, 1, "MASK_DELTAS"};
inline constexpr Range EXPOSURE_EV{219, 1, "EXPOSURE_EV"};
inline constexpr Range LOCAL_WB{220, 6, "LOCAL_WB"};
inline constexpr Range LOCAL_TONE{226, 1, "LOCAL_TONE"};
inline constexpr Range LOCAL_PIVOT{227, 1, "LOCAL_PIVOT"};
inline constexpr Range GLOBAL_SH{228, 2, "GLOBAL_SH"};
inline constexpr Range HDR{230, 2, "HDR"};
inline constexpr Range HDR_PROFILE{232, 1, "HDR_PROFILE"};
inline constexpr Range OPEN_GAMUT_CLAMP{233, 1, "OPEN_GAMUT_CLAMP"};
inline constexpr Range HDR_LOOK{234, 3, "HDR_LOOK"};
inline constexpr Range HDR_LOOK_CHANNELS{237, 9, "HDR_LOOK_CHANNELS"};
inline constexpr Range HDR_CONTRAST{246, 3, "HDR_CONTRAST"};
inline constexpr Range HDR_CURVES{249, 6, "HDR_CURVES"};
inline constexpr Range HDR_CHANNELS{255, 12, "HDR_CHANNELS"};
// The last range covers indices 267 to 270. A range appended after it starts at 271 and raises
// kHeaderLen by its own length.
inline constexpr Range HDR_MIXER{267, 4, "HDR_MIXER"};

// One past the last header index, 267 + 4 = 271. It is a separate literal, not computed from the
// ranges, so it must be updated together with them.
inline constexpr std::size_t kHeaderLen = 271;
// Holds copies of the constants in offset order, so each entry's first + len equals the next
// entry's first. The size is explicit: an extra entry without raising 82 does not compile, but
// raising 82 without adding the entry compiles and leaves an empty Range with first 0 and len 0 at
// the end.
inline constexpr std::array<Range, 82> kAll = {
    CAMERA,
    CAMERA_CLIP,
    NEGATIVE,
    WB,
    HUE,
    HUE2,
    HUE_WEIGHT,
    PROFILE_SCALE,
    CALIBRATION,
    SHADOW_TINT,
    EXPOSURE,
    SCENE_WHITE,
    SCENE_NEG_WHITES,
    SCENE_DEFAULT_BLACK,
    SCENE_SHADOW_BLACK,
    SCENE_BLACKS,
    SCENE_TABLES,
    SCENE_KEYS,
    SCENE_PRINT,
    DEHAZE,
    HAZE,
    HAZE_AIR,
    HAZE_RENDERED,
    LOOK,
    ENH,
    ENH_CURVE,
    RAW_SATURATION,
    RAW_VIBRANCE,
    ENH_CHANNELS,
    TONE,
    TONE_COUNT,
    PROFILE_TONE,
    RENDERED_TONE,
    LOCAL,
    LOCAL_SIZE,
    LOCAL_SCALE,
    LOCAL_A,
    SHADOWS,
    HIGHLIGHTS,
    PIX,
    CLARITY_BASE,
    CLARITY_PIX,
    CLARITY_MAP,
    RULE,
    RULE_PIX,
    PAIR,
    HDR_HIGHLIGHTS,
    BASIC,
    LEVELS,
    PARAMETRIC_LUT,
    MASTER,
    REFINE_SATURATION,
    CHANNELS,
    MIXER,
    GRAY_GRID,
    SATURATION_GRAY,
    GRAY_SOURCE,
    POINT,
    RGB,
    RGB_INTO,
    RGB_BACK,
    GRADE,
    ADJUST,
    DEFRINGE,
    DEFRINGE_RANGES,
    MASKS,
    MASK_WORDS,
    MASK_DELTAS,
    EXPOSURE_EV,
    LOCAL_WB,
    LOCAL_TONE,
    LOCAL_PIVOT,
    GLOBAL_SH,
    HDR,
    HDR_PROFILE,
    OPEN_GAMUT_CLAMP,
    HDR_LOOK,
    HDR_LOOK_CHANNELS,
    HDR_CONTRAST,
    HDR_CURVES,
    HDR_CHANNELS,
    HDR_MIXER,
};

}  // namespace trevanoke::engine::slot
