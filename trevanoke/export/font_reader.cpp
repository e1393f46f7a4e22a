/*
 * Keeps one FreeType library and one face behind each FontFace, and turns its glyphs, names and
 * metrics into the program's own types. Opening builds the state, and set_weight may then pick a
 * weight. Names, character lookup and outline tests need no size, but set_size must succeed before
 * metrics, advance or draw give pixel values. Loading a glyph overwrites the face's single glyph
 * slot, so even const methods change shared state and one face must not be used from two threads
 * at once.
 */
#include "trevanoke/export/font_reader.h"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_MULTIPLE_MASTERS_H
#include FT_OUTLINE_H
#include FT_SFNT_NAMES_H
#include FT_TRUETYPE_IDS_H

#include <algorithm>
#include <cmath>

#include "trevanoke/base/text.h"

namespace trevanoke::exports {

// Owns the FreeType handles and, for open, a share of the font bytes. FreeType reads the memory in
// place, so the bytes must outlive the face; as a member they are released only after the
// destructor body has run. The face goes before the library, because closing the library also
// destroys its remaining faces and a later FT_Done_Face would free one twice.
struct FontFace::State {
  FontBytes bytes;
  FT_Library library = nullptr;
  FT_Face face = nullptr;
  ~State() {
    if (face) FT_Done_Face(face);
    if (library) FT_Done_FreeType(library);
  }
};

namespace {

std::string freetype_error_text(FT_Error error) {
  // FreeType returns null here when it was built without error strings, hence the numeric
  // fallback.
  const char* text = FT_Error_String(error);
  return text ? std::string(text) : "FreeType error " + std::to_string(error);
}

// UTF-16BE (Unicode and Windows platforms) or single bytes (the Macintosh platform; bytes above
// 0x7F taken as Latin-1) to UTF-8.
std::string decode_name(const FT_SfntName& name) {
  std::string out;
  const bool wide =
      name.platform_id == TT_PLATFORM_APPLE_UNICODE || name.platform_id == TT_PLATFORM_MICROSOFT;
  if (!wide) {
    for (FT_UInt i = 0; i < name.string_len; ++i) base::append_utf8(out, name.string[i]);
    return out;
  }
  // Reads whole two-byte units; an odd last byte is dropped.
  for (FT_UInt i = 0; i + 1 < name.string_len; i += 2) {
    char32_t unit = (char32_t{name.string[i]} << 8) | name.string[i + 1];
    // A high surrogate is joined with the low one after it: D83D DE00 gives 0x10000 + 0xF400 +
    // 0x200 = U+1F600. The extra step of 2 skips the low half. An unpaired surrogate goes to
    // append_utf8 unchanged.
    if (unit >= 0xD800 && unit < 0xDC00 && i + 3 < name.string_len) {
      const char32_t low = (char32_t{name.string[i + 2]} << 8) | name.string[i + 3];
      if (low >= 0xDC00 && low < 0xE000) {
        unit = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
        i += 2;
      }
    }
    base::append_utf8(out, unit);
  }
  return out;
}

// FreeType reports where a contour starts but not where it ends. The open flag lets on_move close
// the previous contour and draw close the last one.
struct DecomposeContext {
  CoveragePen* pen = nullptr;
  bool open = false;
};

// Outline coordinates are 26.6 fixed point: 96 is 1.5 pixels.
float px(FT_Pos v) {
  return static_cast<float>(v) / 64.0f;
}

// Like the other callbacks it returns 0, since a nonzero value would stop the decomposition.
int on_move(const FT_Vector* to, void* user) {
  auto* c = static_cast<DecomposeContext*>(user);
  if (c->open) c->pen->close();
  c->pen->move_to(px(to->x), px(to->y));
  c->open = true;
  return 0;
}
int on_line(const FT_Vector* to, void* user) {
  static_cast<DecomposeContext*>(user)->pen->line_to(px(to->x), px(to->y));
  return 0;
}
int on_conic(const FT_Vector* control, const FT_Vector* to, void* user) {
  static_cast<DecomposeContext*>(user)->pen->quad_to(px(control->x), px(control->y), px(to->x),
                                                     px(to->y));
  return 0;
}
int on_cubic(const FT_Vector* c1, const FT_Vector* c2, const FT_Vector* to, void* user) {
  static_cast<DecomposeContext*>(user)->pen->curve_to(px(c1->x), px(c1->y), px(c2->x), px(c2->y),
                                                      px(to->x), px(to->y));
  return 0;
}

}  // namespace

FontFace::FontFace(std::unique_ptr<State> state) : state_(std::move(state)) {}
FontFace::FontFace(FontFace&&) noexcept = default;
FontFace& FontFace::operator=(FontFace&&) noexcept = default;
FontFace::~FontFace() = default;

base::Result<FontFace> FontFace::open(FontBytes bytes, std::uint32_t face_index) {
  if (!bytes) return base::fail(base::ErrorKind::kCorrupt, "The font is empty");
  auto face = open_view(bytes->data(), bytes->size(), face_index);
  // Moving the shared pointer does not move the vector's storage, so the address already given to
  // FreeType stays valid. An empty vector has been refused by open_view's size check.
  if (face) face->state_->bytes = std::move(bytes);
  return face;
}

base::Result<FontFace> FontFace::open_view(const std::uint8_t* data, std::size_t size,
                                           std::uint32_t face_index) {
  if (size == 0) return base::fail(base::ErrorKind::kCorrupt, "The font is empty");
  // FreeType reads the bits above the low 16 of the face index as a named variation instance, so a
  // larger value would not mean a plain collection index.
  if (face_index > 0xFFFF) {
    return base::fail(base::ErrorKind::kCorrupt, "Face index " + std::to_string(face_index) +
                                                     " is outside the font collection");
  }
  auto state = std::make_unique<State>();
  if (const FT_Error e = FT_Init_FreeType(&state->library); e != 0) {
    // Cleared so that State's destructor does not release a library that was never set up; the
    // face below is treated alike.
    state->library = nullptr;
    return base::fail(base::ErrorKind::kOther, freetype_error_text(e));
  }
  const FT_Error e = FT_New_Memory_Face(state->library, data, static_cast<FT_Long>(size),
                                        static_cast<FT_Long>(face_index), &state->face);
  if (e != 0) {
    state->face = nullptr;
    return base::fail(base::ErrorKind::kCorrupt, freetype_error_text(e));
  }
  if (!FT_IS_SCALABLE(state->face)) {
    return base::fail(base::ErrorKind::kUnsupported, "The font has no scalable outlines");
  }
  return FontFace(std::move(state));
}

bool FontFace::symbol_map() const {
  const FT_CharMap map = state_->face->charmap;
  return map && map->encoding == FT_ENCODING_MS_SYMBOL;
}

std::uint32_t FontFace::glyph_for(char32_t c) const {
  if (!state_->face->charmap) return 0;
  FT_UInt glyph = FT_Get_Char_Index(state_->face, c);
  // The direct lookup goes first, so the U+F000 range is tried only when it finds nothing: 'A'
  // (0x41) is then looked up as 0xF041.
  if (glyph == 0 && symbol_map() && c < 0x100) glyph = FT_Get_Char_Index(state_->face, 0xF000 + c);
  return glyph;
}

bool FontFace::has_outline(std::uint32_t glyph) const {
  // Loading unscaled means no size has to be set. A space typically loads but has no contours, so
  // it gives false.
  if (FT_Load_Glyph(state_->face, glyph, FT_LOAD_NO_SCALE | FT_LOAD_NO_BITMAP) != 0) return false;
  const FT_GlyphSlot slot = state_->face->glyph;
  return slot->format == FT_GLYPH_FORMAT_OUTLINE && slot->outline.n_contours > 0;
}

std::vector<FontName> FontFace::names(std::uint16_t name_id) const {
  std::vector<FontName> out;
  const FT_UInt count = FT_Get_Sfnt_Name_Count(state_->face);
  for (FT_UInt i = 0; i < count; ++i) {
    FT_SfntName name;
    if (FT_Get_Sfnt_Name(state_->face, i, &name) != 0 || name.name_id != name_id) continue;
    FontName n;
    n.text = decode_name(name);
    if (name.platform_id == TT_PLATFORM_MICROSOFT) {
      n.english_us = name.language_id == TT_MS_LANGID_ENGLISH_UNITED_STATES;
      // The low ten bits of a Windows language ID are the primary language: British 0x0809 gives
      // 0x09, so it counts as English but not as US English. Names from the Unicode platform leave
      // both flags false.
      n.english = (name.language_id & 0x3FF) == 0x09;
    } else if (name.platform_id == TT_PLATFORM_MACINTOSH) {
      n.english = name.language_id == TT_MAC_LANGID_ENGLISH;
    }
    out.push_back(std::move(n));
  }
  return out;
}

void FontFace::set_weight(float weight) {
  FT_MM_Var* axes = nullptr;
  if (!FT_HAS_MULTIPLE_MASTERS(state_->face) || FT_Get_MM_Var(state_->face, &axes) != 0) return;
  // The coordinates are set for all axes together, so the others are put at their defaults,
  // whatever they were before.
  std::vector<FT_Fixed> coords(axes->num_axis);
  for (FT_UInt i = 0; i < axes->num_axis; ++i) {
    const FT_Var_Axis& axis = axes->axis[i];
    coords[i] = axis.def;
    if (axis.tag == FT_MAKE_TAG('w', 'g', 'h', 't') && std::isfinite(weight)) {
      // Axis values are 16.16 fixed point: 700 becomes 45875200. A weight that is not finite
      // leaves the axis at its default.
      const auto fixed = static_cast<FT_Fixed>(std::lround(weight * 65536.0f));
      coords[i] = std::clamp(fixed, axis.minimum, axis.maximum);
    }
  }
  (void)FT_Set_Var_Design_Coordinates(state_->face, axes->num_axis, coords.data());
  FT_Done_MM_Var(state_->library, axes);
}

bool FontFace::set_size(float size) {
  // The negated test also refuses NaN; a refused size leaves the earlier one in force.
  if (!(size > 0) || !std::isfinite(size)) return false;
  // At 72 dpi a point equals a pixel, so 12.5 pixels is passed as 800 in 26.6 units. The lower
  // bound is 1/64 pixel and the upper one keeps the value within 32 bits. A width of 0 means the
  // same as the height.
  const auto f26 = static_cast<FT_F26Dot6>(std::max(1.0f, std::min(size * 64.0f, 1.0e9f)));
  return FT_Set_Char_Size(state_->face, 0, f26, 72, 72) == 0;
}

FontMetrics FontFace::metrics() const {
  const FT_Face f = state_->face;
  // The design metrics scaled to the size set, unrounded (FreeType's scaled size metrics are
  // whole pixels): y_scale takes font units to 26.6 pixels.
  const float s = f->size ? static_cast<float>(f->size->metrics.y_scale) / 65536.0f / 64.0f : 0;
  FontMetrics m;
  m.ascent = static_cast<float>(f->ascender) * s;
  m.descent = static_cast<float>(f->descender) * s;
  // The descender is normally negative, so subtracting it adds its depth. With 1000 units per em
  // at 20 pixels the scale is 0.02; height 1200, ascender 800 and descender -200 leave 200 units,
  // or 4 pixels.
  m.leading = static_cast<float>(f->height - (f->ascender - f->descender)) * s;
  return m;
}

float FontFace::advance(std::uint32_t glyph) const {
  FT_Fixed advance = 0;
  if (FT_Get_Advance(state_->face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP, &advance) != 0)
    return 0.0f;
  // Scaled advances come back in 16.16 pixels, so 655360 is 10 pixels.
  return static_cast<float>(advance) / 65536.0f;
}

bool FontFace::draw(std::uint32_t glyph, CoveragePen& pen) const {
  if (FT_Load_Glyph(state_->face, glyph, FT_LOAD_NO_HINTING | FT_LOAD_NO_BITMAP) != 0) return false;
  const FT_GlyphSlot slot = state_->face->glyph;
  if (slot->format != FT_GLYPH_FORMAT_OUTLINE || slot->outline.n_contours <= 0) return false;
  FT_Outline_Funcs funcs{};
  funcs.move_to = on_move;
  funcs.line_to = on_line;
  funcs.conic_to = on_conic;
  funcs.cubic_to = on_cubic;
  DecomposeContext context{&pen, false};
  (void)FT_Outline_Decompose(&slot->outline, &funcs, &context);
  if (context.open) pen.close();
  return true;
}

}  // namespace trevanoke::exports
