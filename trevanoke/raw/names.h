// The canonical names of raw files: the make's canonical spelling, the model cleaned of the
// make's words and maker suffixes, the [[name]] and [[canonical]] rows, and the two helpers
// that form the model names of Hasselblad and Leaf files.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "trevanoke/raw/facts.h"
#include "trevanoke/raw/raw_types.h"

namespace trevanoke::raw {

// Trimmed and compared, upper-cased, with the 30 known prefixes (NIKON → Nikon ...); the first
// that matches gives the make, else the trimmed text as written.
std::string normalize_make(std::string_view make_as_written);

// The model without a trailing " DIGITAL CAMERA" (and, for Canon, " DIGITAL"), without a
// leading "FinePix" for Fujifilm, and without a leading canonical make or first word of the
// make as written.
std::string normalize_model_name(std::string_view canonical_make, std::string_view make_as_written,
                                 std::string_view model_as_written);

// The 37 makes a canonical make may be.
bool is_known_canonical_make(std::string_view make);

// Resolves the names of a RawInfo whose make and model hold the file's texts: keeps them as
// written, and sets make and model to the normalised names (through the [[name]] rows) and
// canonical_make / canonical_model through the [[canonical]] rows.
void normalize_raw_names(RawInfo& info);
void normalize_raw_names_with(RawInfo& info, std::span<const ModelAlias> names,
                              std::span<const Canonical> canonicals);

// The [[name]] row of "model-number" for the make as written (Hasselblad sensor megapixels).
std::optional<std::string> hasselblad_model_alias(std::string_view make_as_written,
                                                  std::string_view model, uint32_t number);

// "back type N", or the empty text without a number.
std::string leaf_back_type_model(std::optional<uint32_t> back_type);

}  // namespace trevanoke::raw
