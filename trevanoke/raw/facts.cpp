/*
 * Turns the TOML text of the camera documents into typed rows and looks up colour matrices in
 * them. Reading is driven by tables: a row kind has a list of fields that pair a key with a
 * reader, and read_row and read_rows walk such a list for any row kind. Errors travel upwards as
 * strings, and the first one ends the whole document. The process-wide tables are function-local
 * statics filled from the embedded text on first use, after which the memory used for loading is
 * given back. Lookups only read them.
 */
#include "trevanoke/raw/facts.h"

#include <fmt/format.h>
#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <limits>
#include <mutex>

// Must stand before the include: it makes toml::parse return a plain table and throw on bad text,
// which parse_toml relies on.
#define TOML_EXCEPTIONS 1
#include <toml++/toml.h>

namespace trevanoke::raw {

// These spellings are also the input format: read_source compares a document's text with them, so
// changing one changes which documents load.
std::string_view facts_source_name(FactsSource source) {
  switch (source) {
    case FactsSource::kFile:
      return "file";
    case FactsSource::kAdobeDng:
      return "adobe-dng";
    case FactsSource::kCompatObserved:
      return "compat-observed";
    case FactsSource::kMeasured:
      return "measured";
  }
  // Reached only by a value outside the four enumerators.
  return "file";
}

namespace {

using Error = std::string;
using Status = std::optional<Error>;  // nothing: success

// "`a`", "`a` or `b`", "one of `a`, `b`, `c`".
std::string expected_names(const std::vector<std::string_view>& names) {
  if (names.size() == 1) return fmt::format("`{}`", names[0]);
  if (names.size() == 2) return fmt::format("`{}` or `{}`", names[0], names[1]);
  std::string out = "one of ";
  for (std::size_t i = 0; i < names.size(); ++i) {
    if (i) out += ", ";
    out += fmt::format("`{}`", names[i]);
  }
  return out;
}

// Gives the kind of a node, and its value when it is a scalar, for the "invalid type" messages,
// such as "integer `5`".
std::string describe(const toml::node& node) {
  if (auto s = node.as_string()) return fmt::format("string \"{}\"", s->get());
  if (auto i = node.as_integer()) return fmt::format("integer `{}`", i->get());
  if (auto f = node.as_floating_point()) return fmt::format("floating point `{}`", f->get());
  if (auto b = node.as_boolean()) return fmt::format("boolean `{}`", b->get() ? "true" : "false");
  if (node.is_array()) return "sequence";
  if (node.is_table()) return "map";
  // Dates, times and date-times are the kinds left, and all three are reported by this one word.
  return "date";
}

Error invalid_type(const toml::node& node, std::string_view expected) {
  return fmt::format("invalid type: {}, expected {}", describe(node), expected);
}

// ---- value readers -------------------------------------------------------------------------

Status read_string(const toml::node& node, std::string& out) {
  auto s = node.as_string();
  if (!s) return invalid_type(node, "a string");
  // Written only after the type check, so a failed read leaves the caller's value as it was.
  out = s->get();
  return std::nullopt;
}

Status read_bool(const toml::node& node, bool& out) {
  auto b = node.as_boolean();
  if (!b) return invalid_type(node, "a boolean");
  out = b->get();
  return std::nullopt;
}

// The last branch takes every type not listed, so a new integer width needs a branch of its own or
// its errors will say "i32".
template <class T>
constexpr std::string_view int_type_name() {
  if constexpr (std::is_same_v<T, uint8_t>)
    return "u8";
  else if constexpr (std::is_same_v<T, uint16_t>)
    return "u16";
  else if constexpr (std::is_same_v<T, uint32_t>)
    return "u32";
  else if constexpr (std::is_same_v<T, uint64_t>)
    return "u64";
  else
    return "i32";
}

// TOML integers arrive as signed 64-bit values and are checked against T before the cast. For
// uint8_t, 300 gives an error; the bare cast would have stored 44.
template <class T>
Status read_int(const toml::node& node, T& out) {
  auto i = node.as_integer();
  if (!i) return invalid_type(node, fmt::format("{}", int_type_name<T>()));
  const int64_t v = i->get();
  // The unsigned case tests the sign first. Converted to uint64_t, -1 becomes the largest value
  // there is and would pass the upper limit of a uint64_t field.
  const bool fits = std::is_signed_v<T>
                        ? (v >= std::numeric_limits<T>::min() && v <= std::numeric_limits<T>::max())
                        : (v >= 0 && static_cast<uint64_t>(v) <= std::numeric_limits<T>::max());
  if (!fits) return fmt::format("invalid value: integer `{}`, expected {}", v, int_type_name<T>());
  out = static_cast<T>(v);
  return std::nullopt;
}

// Whole numbers are accepted as well, so a document may write 1 for 1.0. Integers beyond 2^53 may
// be rounded by the conversion.
Status read_f64(const toml::node& node, double& out) {
  if (auto i = node.as_integer()) {
    out = static_cast<double>(i->get());
    return std::nullopt;
  }
  if (auto f = node.as_floating_point()) {
    out = f->get();
    return std::nullopt;
  }
  return invalid_type(node, "f64");
}

// Reads the first N elements with read_one and stops at the first error. Elements after the Nth
// are ignored, whatever their type. On an error `out` may be partly filled; read_row then drops
// the row it belongs to.
template <class T, std::size_t N, class ReadOne>
Status read_fixed(const toml::node& node, std::array<T, N>& out, ReadOne read_one) {
  const std::string expected = fmt::format("an array of length {}", N);
  auto a = node.as_array();
  if (!a) return invalid_type(node, expected);
  if (a->size() < N) return fmt::format("invalid length {}, expected {}", a->size(), expected);
  for (std::size_t i = 0; i < N; ++i) {
    if (auto e = read_one((*a)[i], out[i])) return e;
  }
  return std::nullopt;
}

// The lambda is needed because read_int is a template and its bare name can't be passed as
// read_one. Naming both T and N gives a plain function that the field lists can point to.
template <class T, std::size_t N>
Status read_int_array(const toml::node& node, std::array<T, N>& out) {
  return read_fixed(node, out, [](const toml::node& n, T& v) { return read_int(n, v); });
}

Status read_source(const toml::node& node, FactsSource& out) {
  auto s = node.as_string();
  if (!s) return invalid_type(node, "a string");
  const std::string& v = s->get();
  // A new enumerator has to be added to this list and to the names in the message below, besides
  // facts_source_name, before a document can use it.
  for (FactsSource f : {FactsSource::kFile, FactsSource::kAdobeDng, FactsSource::kCompatObserved,
                        FactsSource::kMeasured}) {
    if (v == facts_source_name(f)) {
      out = f;
      return std::nullopt;
    }
  }
  return fmt::format("unknown variant `{}`, expected {}", v,
                     expected_names({"file", "adobe-dng", "compat-observed", "measured"}));
}

// A number is one speed; an array of exactly two numbers is a range; anything else fails.
Status read_iso(const toml::node& node, Iso& out) {
  if (auto i = node.as_integer()) {
    out = static_cast<float>(i->get());
    return std::nullopt;
  }
  if (auto f = node.as_floating_point()) {
    out = static_cast<float>(f->get());
    return std::nullopt;
  }
  if (auto a = node.as_array(); a && a->size() == 2) {
    double lo = 0, hi = 0;
    // An empty Status means success, so both ends must read cleanly. Each end may be an integer or
    // a float; the error of a bad end is dropped for the general message below.
    if (!read_f64((*a)[0], lo) && !read_f64((*a)[1], hi)) {
      out = IsoRange{static_cast<float>(lo), static_cast<float>(hi)};
      return std::nullopt;
    }
  }
  return "data did not match any variant of untagged enum Iso";
}

// Takes a list of any length, including an empty one. Each element must fit 0 to 65535, and the
// first that doesn't ends the read.
Status read_u16_list(const toml::node& node, std::vector<uint16_t>& out) {
  auto a = node.as_array();
  if (!a) return invalid_type(node, "a sequence");
  out.clear();
  out.reserve(a->size());
  for (const toml::node& e : *a) {
    uint16_t v = 0;
    if (auto err = read_int(e, v)) return err;
    out.push_back(v);
  }
  return std::nullopt;
}

// ---- rows ----------------------------------------------------------------------------------

template <class Row>
struct Field {
  // Compared exactly with the TOML key. It is a view, so the text behind it must outlive the field
  // list; the lists here use literals.
  std::string_view name;
  // Consulted only for rows written as tables. A row written as an array must give every field,
  // optional ones too.
  bool required;
  // Stores the value into the row, or returns the message that fails the document.
  std::function<Status(const toml::node&, Row&)> read;
};

// Builds a field for an optional member. The value is read into a fresh T and moved in only on
// success, so a member holds a value only if its key was present and valid. T is deduced from both
// the member and the reader, so a mismatch between them doesn't compile.
template <class Row, class T>
Field<Row> opt_field(std::string_view name, std::optional<T> Row::*member,
                     Status (*reader)(const toml::node&, T&)) {
  return {name, false, [member, reader](const toml::node& n, Row& r) -> Status {
            T v{};
            if (auto e = reader(n, v)) return e;
            r.*member = std::move(v);
            return std::nullopt;
          }};
}

// Builds a field that must be present. The reader writes straight into the member, which may be
// left half filled on failure, but read_row doesn't return such a row.
template <class Row, class T>
Field<Row> req_field(std::string_view name, T Row::*member,
                     Status (*reader)(const toml::node&, T&)) {
  return {name, true,
          [member, reader](const toml::node& n, Row& r) -> Status { return reader(n, r.*member); }};
}

// Reads one row in either of two forms: a table matched by key, or an array matched by position.
// Any error discards the row built so far.
template <class Row>
std::expected<Row, Error> read_row(const toml::node& node, const std::vector<Field<Row>>& fields,
                                   std::string_view struct_name) {
  Row row{};
  if (auto t = node.as_table()) {
    // Marks which fields were given, since a default such as 0 or an empty string can't be told
    // from a value in the row itself.
    std::vector<bool> seen(fields.size(), false);
    for (const auto& [key, value] : *t) {
      std::size_t i = 0;
      while (i < fields.size() && fields[i].name != key.str()) ++i;
      // The search ran off the list, so the key is unknown. Failing here makes a misspelt optional
      // key an error and not a silently absent fact.
      if (i == fields.size()) {
        std::vector<std::string_view> names;
        for (const auto& f : fields) names.push_back(f.name);
        return std::unexpected(
            fmt::format("unknown field `{}`, expected {}", key.str(), expected_names(names)));
      }
      if (auto e = fields[i].read(value, row)) return std::unexpected(*e);
      seen[i] = true;
    }
    // Runs after the present keys have been read, so a bad value is reported ahead of a missing
    // key.
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (fields[i].required && !seen[i]) {
        return std::unexpected(fmt::format("missing field `{}`", fields[i].name));
      }
    }
    return row;
  }
  // In this form element i goes to fields[i], which makes the order of a field list part of the
  // accepted format. A ModelAlias row is then [make, model, is, source]. Surplus elements are
  // ignored.
  if (auto a = node.as_array()) {
    if (a->size() < fields.size()) {
      return std::unexpected(fmt::format("invalid length {}, expected struct {} with {} elements",
                                         a->size(), struct_name, fields.size()));
    }
    for (std::size_t i = 0; i < fields.size(); ++i) {
      if (auto e = fields[i].read((*a)[i], row)) return std::unexpected(*e);
    }
    return row;
  }
  return std::unexpected(invalid_type(node, fmt::format("struct {}", struct_name)));
}

// Expects an array of rows, which is what repeated [[camera]] headers produce. A single [camera]
// table is refused as a "map". After an error `out` still holds the rows before the bad one, and
// the parse functions throw the document away.
template <class Row>
Status read_rows(const toml::node& node, const std::vector<Field<Row>>& fields,
                 std::string_view struct_name, std::vector<Row>& out) {
  auto a = node.as_array();
  if (!a) return invalid_type(node, "a sequence");
  out.clear();
  out.reserve(a->size());
  for (const toml::node& e : *a) {
    auto row = read_row(e, fields, struct_name);
    if (!row) return row.error();
    out.push_back(std::move(*row));
  }
  return std::nullopt;
}

// Reads ["make", "model"] into two members, which req_field can't do because it ties a key to one
// member. The local pair keeps the row untouched unless both strings read.
Status read_canonical_pair(const toml::node& node, Canonical& row) {
  std::array<std::string, 2> pair;
  if (auto e = read_fixed(node, pair,
                          [](const toml::node& n, std::string& s) { return read_string(n, s); })) {
    return e;
  }
  row.canonical_make = std::move(pair[0]);
  row.canonical_model = std::move(pair[1]);
  return std::nullopt;
}

// Built once, on the first call, and shared by later ones. The order of entries also serves rows
// written as arrays, so moving an entry changes their meaning.
const std::vector<Field<ModelAlias>>& name_fields() {
  static const std::vector<Field<ModelAlias>> f = {
      req_field("make", &ModelAlias::make, read_string),
      req_field("model", &ModelAlias::model, read_string),
      req_field("is", &ModelAlias::is, read_string),
      req_field("source", &ModelAlias::source, read_source),
  };
  return f;
}

// Four keys fill five members here, as `canonical` carries both the canonical make and model.
const std::vector<Field<Canonical>>& canonical_fields() {
  static const std::vector<Field<Canonical>> f = {
      req_field("make", &Canonical::make, read_string),
      req_field("model", &Canonical::model, read_string),
      Field<Canonical>{"canonical", true, read_canonical_pair},
      req_field("source", &Canonical::source, read_source),
  };
  return f;
}

const std::vector<Field<CameraFacts>>& camera_fields() {
  using C = CameraFacts;
  // Only make, model and source are required. The rest stay empty when absent, so the queries can
  // tell "not given" from 0 or false. The wb_scale entry spells out its template arguments because
  // a lambda becomes a function pointer only once T is known.
  static const std::vector<Field<C>> f = {
      req_field("make", &C::make, read_string),
      req_field("model", &C::model, read_string),
      opt_field("dng", &C::dng, read_bool),
      opt_field("raw_size", &C::raw_size, read_int_array<uint32_t, 2>),
      opt_field("bits", &C::bits, read_int<uint32_t>),
      opt_field("visible", &C::visible, read_int_array<uint32_t, 4>),
      opt_field("white", &C::white, read_int<uint32_t>),
      opt_field("black", &C::black, read_int<uint32_t>),
      opt_field("flip", &C::flip, read_int<int32_t>),
      opt_field("frame", &C::frame, read_int_array<uint32_t, 4>),
      opt_field<C, std::array<double, 2>>(
          "wb_scale", &C::wb_scale,
          [](const toml::node& n, std::array<double, 2>& v) { return read_fixed(n, v, read_f64); }),
      opt_field("cfa", &C::cfa, read_int_array<uint8_t, 4>),
      opt_field("aspect_crop", &C::aspect_crop, read_bool),
      opt_field("iso", &C::iso, read_iso),
      opt_field("white_max", &C::white_max, read_int<uint32_t>),
      opt_field("normal_white", &C::normal_white, read_bool),
      opt_field("nef_builtin_curve", &C::nef_builtin_curve, read_bool),
      req_field("source", &C::source, read_source),
      opt_field("note", &C::note, read_string),
  };
  return f;
}

const std::vector<Field<Headerless>>& headerless_fields() {
  using H = Headerless;
  // The size, layout and depth are required, since a file without a header can't supply them
  // itself. The optional keys stay empty when absent.
  static const std::vector<Field<H>> f = {
      req_field("file_size", &H::file_size, read_int<uint64_t>),
      req_field("make", &H::make, read_string),
      req_field("model", &H::model, read_string),
      req_field("raw_size", &H::raw_size, read_int_array<uint32_t, 2>),
      req_field("bits", &H::bits, read_int<uint32_t>),
      req_field("visible", &H::visible, read_int_array<uint32_t, 4>),
      Field<H>{"cfa", true,
               [](const toml::node& n, H& r) -> Status {
                 if (auto e = read_string(n, r.cfa)) return e;
                 // Only the length is checked, not the letters, and a longer string is kept whole.
                 if (r.cfa.size() < 4) {
                   return fmt::format("invalid length {}, expected four letters", r.cfa.size());
                 }
                 return std::nullopt;
               }},
      opt_field("black_columns", &H::black_columns, read_int_array<uint32_t, 2>),
      opt_field("word", &H::word, read_int<uint64_t>),
      opt_field("row_bytes", &H::row_bytes, read_int<uint32_t>),
      opt_field("fields", &H::fields, read_bool),
      opt_field("shift", &H::shift, read_int<uint32_t>),
      opt_field("black", &H::black, read_int<uint32_t>),
      opt_field("white", &H::white, read_int<uint32_t>),
      opt_field("offset", &H::offset, read_int<uint64_t>),
      opt_field("curve", &H::curve, read_u16_list),
      opt_field("curve_at", &H::curve_at, read_int<uint64_t>),
      req_field("source", &H::source, read_source),
  };
  return f;
}

const std::vector<Field<CameraXyzMatrix>>& matrix_fields() {
  using M = CameraXyzMatrix;
  // The nine xyz values are signed 32-bit integers; xyz_matrix_in does the scaling.
  static const std::vector<Field<M>> f = {
      req_field("make", &M::make, read_string),
      req_field("model", &M::model, read_string),
      req_field("xyz", &M::xyz, read_int_array<int32_t, 9>),
      req_field("source", &M::source, read_source),
  };
  return f;
}

// The one place where the parser's exceptions are turned into an error value, so callers have only
// std::expected to check.
std::expected<toml::table, Error> parse_toml(std::string_view text) {
  try {
    return toml::parse(text);
  } catch (const toml::parse_error& e) {
    // parse_error is caught ahead of std::exception, its base, because only it carries the line
    // and column.
    return std::unexpected(fmt::format("{} at line {} column {}", e.description(),
                                       e.source().begin.line, e.source().begin.column));
  } catch (const std::exception& e) {
    return std::unexpected(std::string(e.what()));
  }
}

}  // namespace

// Sends each top-level key to the reader of its row kind. A section that is absent leaves its
// vector empty, so an empty text gives an empty document and not an error.
std::expected<FactsDocument, std::string> parse_facts_document(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) return std::unexpected(root.error());
  FactsDocument doc;
  for (const auto& [key, value] : *root) {
    Status e;
    if (key == "name")
      e = read_rows(value, name_fields(), "Name", doc.name);
    else if (key == "canonical")
      e = read_rows(value, canonical_fields(), "Canonical", doc.canonical);
    else if (key == "camera")
      e = read_rows(value, camera_fields(), "CameraFacts", doc.camera);
    else if (key == "headerless")
      e = read_rows(value, headerless_fields(), "Headerless", doc.headerless);
    else {
      e = fmt::format("unknown field `{}`, expected {}", key.str(),
                      expected_names({"name", "canonical", "camera", "headerless"}));
    }
    // The document is local, so one bad row also discards the sections already read.
    if (e) return std::unexpected(*e);
  }
  return doc;
}

// Works as parse_facts_document does, with `matrix` as the only key accepted.
std::expected<MatrixDocument, std::string> parse_matrix_document(std::string_view text) {
  auto root = parse_toml(text);
  if (!root) return std::unexpected(root.error());
  MatrixDocument doc;
  for (const auto& [key, value] : *root) {
    Status e;
    if (key == "matrix")
      e = read_rows(value, matrix_fields(), "CameraXyzMatrix", doc.matrix);
    else
      e = fmt::format("unknown field `{}`, expected `matrix`", key.str());
    if (e) return std::unexpected(*e);
  }
  return doc;
}

// Always returns a usable object. A failure leaves `doc` empty with the message in `error`, and a
// null `report` keeps it from being printed.
LoadedFacts load_facts_text(std::string_view text, std::FILE* report) {
  LoadedFacts t;
  auto doc = parse_facts_document(text);
  if (doc) {
    t.doc = std::move(*doc);
  } else {
    // Released builds always parse (a test reads every embedded document); a failure is a
    // build defect, so it is said rather than every file decoding without its facts.
    t.error = doc.error();
    if (report)
      std::fprintf(report, "Trevanoke: the built-in camera facts could not be read: %s\n",
                   t.error.c_str());
  }
  return t;
}

LoadedMatrices load_matrices_text(std::string_view text, std::FILE* report) {
  LoadedMatrices t;
  auto doc = parse_matrix_document(text);
  if (doc) {
    t.doc = std::move(*doc);
  } else {
    // The rows stay empty, so later matrix lookups find nothing and return nullopt.
    t.error = doc.error();
    if (report) {
      std::fprintf(report, "Trevanoke: the built-in camera colour matrices could not be read: %s\n",
                   t.error.c_str());
    }
  }
  return t;
}

namespace {

// A document's text is read once, into its records, and the parsed TOML tree, several times the
// records' size, is freed then: the tree's pages go back to the system, and so do the text's
// (read-only data of the program, never written: a later read takes it from the program file
// again), or both would stay in the process all its life.
template <class T>
T released_after(T loaded, std::string_view text) {
  ::malloc_trim(0);
  const auto page = static_cast<uintptr_t>(::sysconf(_SC_PAGESIZE));
  const auto at = reinterpret_cast<uintptr_t>(text.data());
  // The start is rounded up and the end down, so only pages wholly inside the text are given back,
  // not ones shared with neighbouring data. With 4096-byte pages, 10000 bytes at 4112 give begin
  // 8192 and end 12288: one page.
  const uintptr_t begin = (at + page - 1) & ~(page - 1), end = (at + text.size()) & ~(page - 1);
  // A short text may hold no whole page. Then end is not above begin, and the unsigned difference
  // would be zero or wrap to a huge length.
  if (page > 0 && end > begin) {
    ::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_DONTNEED);
  }
  return loaded;
}

// The first caller loads the table while concurrent callers wait on the static's initialisation. A
// failed load isn't tried again. The load is an argument of released_after, so its TOML tree is
// already destroyed when the trimming starts.
const LoadedFacts& facts_tables() {
  static const LoadedFacts tables = released_after(
      load_facts_text(embedded_camera_facts_text(), stderr), embedded_camera_facts_text());
  return tables;
}

// Separate from the facts tables, so using one document doesn't load the other.
const LoadedMatrices& matrix_tables() {
  static const LoadedMatrices tables = released_after(
      load_matrices_text(embedded_camera_matrices_text(), stderr), embedded_camera_matrices_text());
  return tables;
}

}  // namespace

const FactsDocument& camera_facts() {
  return facts_tables().doc;
}
const MatrixDocument& xyz_matrices() {
  return matrix_tables().doc;
}
// Lets a caller pay for the parse at a moment of its choosing; otherwise the first camera_facts
// call does it. Repeated calls do nothing more.
void load_camera_facts() {
  (void)facts_tables();
}
void load_xyz_matrices() {
  (void)matrix_tables();
}

std::optional<XyzMatrixResult> xyz_matrix_in(std::span<const CameraXyzMatrix> rows,
                                             std::string_view make, std::string_view model) {
  for (const CameraXyzMatrix& row : rows) {
    if (row.make.size() != make.size() || row.model.size() != model.size()) continue;
    if (row.make != make || row.model != model) continue;
    XyzMatrixResult r;
    // A stored 7034 becomes 0.7034. The order of the nine values is kept.
    for (int i = 0; i < 9; ++i) r.matrix[i] = static_cast<float>(row.xyz[i]) / 10000.0f;
    // The origin codes are not the enumerator values: kFile is 0 in the enum but 3 here, and the
    // two observed kinds share 2.
    switch (row.source) {
      case FactsSource::kFile:
        r.origin = 3;
        break;
      case FactsSource::kAdobeDng:
        r.origin = 1;
        break;
      default:
        r.origin = 2;
        break;
    }
    return r;
  }
  return std::nullopt;
}

std::optional<XyzMatrixResult> xyz_matrix_for_camera(std::string_view make,
                                                     std::string_view model) {
  return xyz_matrix_in(xyz_matrices().matrix, make, model);
}

// Multiplies the matrix by the D65 white to get the camera's response in each channel, then scales
// red and blue to match green.
std::optional<std::array<float, 4>> daylight_multipliers(const std::array<float, 9>& m) {
  // The D65 white point in XYZ (Y = 1).
  constexpr std::array<double, 3> kD65{0.95047, 1.0, 1.08883};
  std::array<double, 3> response{};
  for (std::size_t r = 0; r < 3; ++r) {
    for (std::size_t c = 0; c < 3; ++c) response[r] += double{m[3 * r + c]} * kD65[c];
    // Written as a negation so that a NaN response is refused too; `<= 0` would let it through. It
    // also rules out the division by zero below.
    if (!(response[r] > 0)) return std::nullopt;
  }
  // Green is the reference. Responses of 0.5, 1.0 and 0.8 give multipliers 2.0, 1.0, 1.25 and 1.0.
  const auto scaled = [&](std::size_t r) { return static_cast<float>(response[1] / response[r]); };
  return std::array<float, 4>{scaled(0), 1.0f, scaled(2), 1.0f};
}

}  // namespace trevanoke::raw
