// The font reader and glyph outliner of watermarks, over FreeType: a face opened from font bytes
// held in memory (a single font, or one face of a collection), its character map, name table,
// weight axis, metrics and advances at a size in pixels per em, and unhinted outlines drawn
// into the coverage pen.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "trevanoke/base/error.h"
#include "trevanoke/export/glyph_coverage.h"

namespace trevanoke::exports {

using FontBytes = std::shared_ptr<const std::vector<std::uint8_t>>;

struct FontMetrics {
  float ascent = 0;
  float descent = 0;
  float leading = 0;
};

// One name-table string, decoded to UTF-8.
struct FontName {
  std::string text;
  bool english_us = false;  // Windows language 0x0409
  bool english = false;     // any English
};

class FontFace {
 public:
  // Opens the face at `face_index`; a single font has only face 0. The bytes stay shared with
  // the face for its life. Fails with the reader's own error text.
  static base::Result<FontFace> open(FontBytes bytes, std::uint32_t face_index);
  // As open over bytes the caller keeps alive for the face's life (a mapped file).
  static base::Result<FontFace> open_view(const std::uint8_t* data, std::size_t size,
                                          std::uint32_t face_index);

  FontFace(FontFace&&) noexcept;
  FontFace& operator=(FontFace&&) noexcept;
  FontFace(const FontFace&) = delete;
  FontFace& operator=(const FontFace&) = delete;
  ~FontFace();

  bool symbol_map() const;
  // The glyph of a character (0: none); in a symbol map characters below U+0100 also as
  // U+F000 plus the character.
  std::uint32_t glyph_for(char32_t c) const;
  bool has_outline(std::uint32_t glyph) const;
  // The name table's strings for a name ID, in table order.
  std::vector<FontName> names(std::uint16_t name_id) const;

  // Sets the weight axis ("wght") to `weight`, clamped to the axis; fonts without one ignore it.
  void set_weight(float weight);
  // Sets the size in pixels per em for the calls below.
  bool set_size(float size);
  FontMetrics metrics() const;
  float advance(std::uint32_t glyph) const;
  // Draws the glyph's unhinted outline with the pen (whose origin the caller has placed),
  // closing each contour. False when the glyph has no outline.
  bool draw(std::uint32_t glyph, CoveragePen& pen) const;

 private:
  struct State;
  explicit FontFace(std::unique_ptr<State> state);
  std::unique_ptr<State> state_;
};

}  // namespace trevanoke::exports
