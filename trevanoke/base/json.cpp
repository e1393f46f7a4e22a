// The JSON value type, the error type, number formatting and the writers.
#include "trevanoke/base/json.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

namespace trevanoke::base::json {

// ---------------------------------------------------------------------------------------------
// JsonError

std::string JsonError::to_string() const {
  if (!position.known()) return message;
  return fmt::format("{} at line {} column {}", message, position.line, position.column);
}

JsonError::operator Error() const {
  return make_error(kind == JsonErrorKind::kSyntax ? ErrorKind::kCorrupt : ErrorKind::kInvalid,
                    to_string());
}

// ---------------------------------------------------------------------------------------------
// Value

Value Value::boolean(bool b) {
  Value v;
  v.v_ = b;
  return v;
}

Value Value::unsigned_integer(uint64_t u) {
  Value v;
  v.v_ = u;
  return v;
}

Value Value::signed_integer(int64_t i) {
  Value v;
  // Gives each integer one representation. Equality also compares which alternative is held, so a
  // 5 stored as int64_t would differ from a parsed 5, which is unsigned.
  if (i >= 0) {
    v.v_ = static_cast<uint64_t>(i);
  } else {
    v.v_ = i;
  }
  return v;
}

Value Value::number(double d) {
  Value v;
  v.v_ = d;
  return v;
}

Value Value::string(std::string s) {
  Value v;
  v.v_ = std::move(s);
  return v;
}

Value Value::array(Array items) {
  Value v;
  v.v_ = std::move(items);
  return v;
}

Value Value::object(Object members) {
  Value v;
  v.v_ = std::move(members);
  return v;
}

Type Value::type() const {
  // The case numbers are the positions of the alternatives in the declaration of v_. Reordering
  // that variant means changing this switch, number_kind(), as_double() and the asserts in the
  // accessors together.
  switch (v_.index()) {
    case 0:
      return Type::kNull;
    case 1:
      return Type::kBool;
    case 2:
    case 3:
    case 4:
      return Type::kNumber;
    case 5:
      return Type::kString;
    case 6:
      return Type::kArray;
    default:
      return Type::kObject;
  }
}

NumberKind Value::number_kind() const {
  TREVANOKE_DASSERT(is_number());
  switch (v_.index()) {
    case 2:
      return NumberKind::kUnsigned;
    case 3:
      return NumberKind::kSigned;
    default:
      return NumberKind::kFloat;
  }
}

bool Value::as_bool() const {
  TREVANOKE_DASSERT(v_.index() == 1);
  // get_if gives nullptr when another alternative is held, so the caller's type test is what makes
  // this dereference valid. The accessors below rest on the same rule.
  return *std::get_if<bool>(&v_);
}

uint64_t Value::as_unsigned() const {
  TREVANOKE_DASSERT(v_.index() == 2);
  return *std::get_if<uint64_t>(&v_);
}

int64_t Value::as_signed() const {
  TREVANOKE_DASSERT(v_.index() == 3);
  return *std::get_if<int64_t>(&v_);
}

double Value::as_double() const {
  switch (v_.index()) {
    case 2:
      // Integers beyond 2^53 may be rounded: 9007199254740993 comes out as 9007199254740992.
      return static_cast<double>(*std::get_if<uint64_t>(&v_));
    case 3:
      return static_cast<double>(*std::get_if<int64_t>(&v_));
    default:
      TREVANOKE_DASSERT(v_.index() == 4);
      return *std::get_if<double>(&v_);
  }
}

const std::string& Value::as_string() const {
  TREVANOKE_DASSERT(v_.index() == 5);
  return *std::get_if<std::string>(&v_);
}

std::string& Value::as_string() {
  TREVANOKE_DASSERT(v_.index() == 5);
  return *std::get_if<std::string>(&v_);
}

const Array& Value::as_array() const {
  TREVANOKE_DASSERT(v_.index() == 6);
  return *std::get_if<Array>(&v_);
}

Array& Value::as_array() {
  TREVANOKE_DASSERT(v_.index() == 6);
  return *std::get_if<Array>(&v_);
}

const Object& Value::as_object() const {
  TREVANOKE_DASSERT(v_.index() == 7);
  return *std::get_if<Object>(&v_);
}

Object& Value::as_object() {
  TREVANOKE_DASSERT(v_.index() == 7);
  return *std::get_if<Object>(&v_);
}

const Value* Value::find(std::string_view key) const {
  const Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) return nullptr;
  // Searching from the back makes the last of several equal keys win, so {"a":1,"a":2} gives 2 in
  // a kStream tree as it does in a kTree one. The pointer leads into the member vector and is lost
  // when that vector reallocates.
  for (auto it = o->rbegin(); it != o->rend(); ++it) {
    if (it->key == key) return &it->value;
  }
  return nullptr;
}

Value* Value::find(std::string_view key) {
  // The cast is valid because this overload runs on a non-const object, so the value found is not
  // const either.
  return const_cast<Value*>(static_cast<const Value*>(this)->find(key));
}

bool Value::erase(std::string_view key) {
  Object* o = std::get_if<Object>(&v_);
  if (o == nullptr) return false;
  // remove_if keeps the remaining members in order. Whether one was removed must be worked out
  // before the erase below, which invalidates this iterator.
  auto end = std::remove_if(o->begin(), o->end(), [&](const Member& m) { return m.key == key; });
  bool removed = end != o->end();
  o->erase(end, o->end());
  return removed;
}

bool operator==(const Value& a, const Value& b) {
  // The variant compares the alternative first, then the content, recursing through arrays and
  // members. Member order therefore counts, and a tree holding a NaN is unequal even to its own
  // copy.
  return a.v_ == b.v_;
}

// ---------------------------------------------------------------------------------------------
// Numbers

namespace {

// Formats the shortest round-trip digits of a finite value: plain notation for decimal
// exponents lo..hi, otherwise d[.ddd]e±x.
template <class F>
void append_float(std::string& out, F value, int lo, int hi, bool plus_sign = true) {
  if (!std::isfinite(value)) {
    out.append("null");
    return;
  }
  char buf[64];
  // With no precision given, to_chars writes the fewest digits that read back as the same F.
  // Keeping the value as float matters: 0.1f gives 1e-01, while widened to double it would show
  // many more digits. The rest of the function only rearranges these digits.
  auto res = std::to_chars(buf, buf + sizeof buf, value, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
  // sci: [-]d[.ddd]e(+|-)xx
  bool negative = false;
  if (!sci.empty() && sci.front() == '-') {
    negative = true;
    sci.remove_prefix(1);
  }
  std::size_t e_pos = sci.find('e');
  std::string_view mantissa = sci.substr(0, e_pos);
  std::string_view exp_text = sci.substr(e_pos + 1);
  int exponent = 0;
  {
    std::string_view t = exp_text;
    bool exp_negative = false;
    // from_chars does not accept a leading plus, so the sign is taken off and applied by hand.
    if (!t.empty() && (t.front() == '+' || t.front() == '-')) {
      exp_negative = t.front() == '-';
      t.remove_prefix(1);
    }
    std::from_chars(t.data(), t.data() + t.size(), exponent);
    if (exp_negative) exponent = -exponent;
  }
  char digits[32];
  std::size_t n = 0;
  for (char c : mantissa) {
    if (c != '.' && n < sizeof digits) digits[n++] = c;
  }
  if (negative) out.push_back('-');
  if (exponent >= lo && exponent <= hi) {
    if (exponent >= 0) {
      // 1234.5 arrives as 1.2345e+03: exponent 3 means four integer digits, giving 1234 and then
      // .5. For 1000.0 the only digit is 1, so three zeros are added.
      std::size_t int_digits = static_cast<std::size_t>(exponent) + 1;
      if (n <= int_digits) {
        out.append(digits, n);
        out.append(int_digits - n, '0');
        // The added fraction keeps the number a float when parsed again; a bare 1000 would read
        // back as an unsigned integer.
        out.append(".0");
      } else {
        out.append(digits, int_digits);
        out.push_back('.');
        out.append(digits + int_digits, n - int_digits);
      }
    } else {
      out.append("0.");
      // 0.00012 is 1.2e-04, so 4 - 1 = 3 zeros go between the point and the digits 12.
      out.append(static_cast<std::size_t>(-exponent - 1), '0');
      out.append(digits, n);
    }
    return;
  }
  out.push_back(digits[0]);
  if (n > 1) {
    out.push_back('.');
    out.append(digits + 1, n - 1);
  }
  out.push_back('e');
  if (exponent < 0) {
    out.push_back('-');
  } else if (plus_sign) {
    out.push_back('+');
  }
  char eb[8];
  // Writing the exponent afresh drops the zero padding of to_chars: 1e-07 becomes 1e-7.
  auto er = std::to_chars(eb, eb + sizeof eb, exponent < 0 ? -exponent : exponent);
  out.append(eb, static_cast<std::size_t>(er.ptr - eb));
}

}  // namespace

void append_f32(std::string& out, float f) {
  append_float(out, f, -6, 12);
}
void append_f64(std::string& out, double d) {
  append_float(out, d, -5, 15);
}

std::string format_f64_for_message(double d) {
  std::string s;
  // Leaves out the plus of a positive exponent, so 1e20 reads as 1e20 here and as 1e+20 from
  // append_f64().
  append_float(s, d, -5, 15, false);
  return s;
}

std::string format_f32(float f) {
  std::string s;
  append_f32(s, f);
  return s;
}

void append_quoted(std::string& out, std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  std::size_t run = 0;  // start of the current run of bytes that need no escape
  for (std::size_t i = 0; i < s.size(); ++i) {
    // Without the unsigned cast, bytes of 0x80 and up could be negative where char is signed, and
    // UTF-8 text would fall into the escape branch.
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c >= 0x20 && c != '"' && c != '\\') continue;
    // Copies the pending plain bytes before the escape; the next run starts just after the escaped
    // byte. The append after the loop writes the last run.
    out.append(s.data() + run, i - run);
    run = i + 1;
    switch (c) {
      case '"':
        out.append("\\\"");
        break;
      case '\\':
        out.append("\\\\");
        break;
      case '\b':
        out.append("\\b");
        break;
      case '\t':
        out.append("\\t");
        break;
      case '\n':
        out.append("\\n");
        break;
      case '\f':
        out.append("\\f");
        break;
      case '\r':
        out.append("\\r");
        break;
      default: {
        char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 15]};
        out.append(esc, 6);
      }
    }
  }
  out.append(s.data() + run, s.size() - run);
  out.push_back('"');
}

// ---------------------------------------------------------------------------------------------
// Writer

Writer::Writer(Style style, std::size_t reserve) : style_(style) {
  out_.reserve(reserve);
}

void Writer::newline_indent() {
  out_.push_back('\n');
  // The indent follows the number of open containers, so the end functions pop their entry first
  // to line the closing bracket up with the line that opened it.
  out_.append(is_object_.size() * 2, ' ');
}

void Writer::before_value() {
  // key() has already written the comma, the line break and the colon, so the value follows
  // directly on the same line.
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (is_object_.empty()) return;  // the document's top value
  if (!first_) out_.push_back(',');
  if (style_ == Style::kPretty) newline_indent();
  first_ = false;
}

void Writer::key(std::string_view k) {
  TREVANOKE_DASSERT(!is_object_.empty() && is_object_.back());
  if (!first_) out_.push_back(',');
  if (style_ == Style::kPretty) newline_indent();
  first_ = false;
  append_quoted(out_, k);
  if (style_ == Style::kPretty) {
    out_.append(": ");
  } else {
    out_.push_back(':');
  }
  after_key_ = true;
}

void Writer::begin_object() {
  // Must come before the push: the comma and indent of the opening brace belong to the enclosing
  // container, and first_ still describes that one here.
  before_value();
  out_.push_back('{');
  is_object_.push_back(true);
  first_ = true;
}

void Writer::end_object() {
  TREVANOKE_DASSERT(!is_object_.empty() && is_object_.back());
  is_object_.pop_back();
  // first_ is still true when nothing was written inside, which keeps an empty object as {} on one
  // line.
  if (!first_ && style_ == Style::kPretty) newline_indent();
  out_.push_back('}');
  // One flag serves all levels. The enclosing container now holds at least this object, so its
  // next entry needs a comma; end_array() does the same.
  first_ = false;
}

void Writer::begin_array() {
  before_value();
  out_.push_back('[');
  is_object_.push_back(false);
  first_ = true;
}

void Writer::end_array() {
  TREVANOKE_DASSERT(!is_object_.empty() && !is_object_.back());
  is_object_.pop_back();
  if (!first_ && style_ == Style::kPretty) newline_indent();
  out_.push_back(']');
  first_ = false;
}

void Writer::null() {
  before_value();
  out_.append("null");
}

void Writer::boolean(bool b) {
  before_value();
  out_.append(b ? "true" : "false");
}

void Writer::u64(uint64_t u) {
  before_value();
  // The longest uint64_t has 20 digits, and the longest int64_t 19 and a sign, so 24 characters
  // hold either.
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, u);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::i64(int64_t i) {
  before_value();
  char buf[24];
  auto r = std::to_chars(buf, buf + sizeof buf, i);
  out_.append(buf, static_cast<std::size_t>(r.ptr - buf));
}

void Writer::f32(float f) {
  before_value();
  append_f32(out_, f);
}

void Writer::f64(double d) {
  before_value();
  append_f64(out_, d);
}

void Writer::string(std::string_view s) {
  before_value();
  append_quoted(out_, s);
}

// Recurses once per nesting level. The parser's max_depth bounds that for parsed trees, while a
// tree built in code goes as deep as its builder made it.
void Writer::value(const Value& v) {
  switch (v.type()) {
    case Type::kNull:
      null();
      return;
    case Type::kBool:
      boolean(v.as_bool());
      return;
    case Type::kNumber:
      switch (v.number_kind()) {
        case NumberKind::kUnsigned:
          u64(v.as_unsigned());
          return;
        case NumberKind::kSigned:
          i64(v.as_signed());
          return;
        case NumberKind::kFloat:
          // A non-finite float is written as null, so it reads back as a null value and no longer
          // as a number.
          f64(v.as_double());
          return;
      }
      return;
    case Type::kString:
      string(v.as_string());
      return;
    case Type::kArray:
      begin_array();
      for (const Value& item : v.as_array()) value(item);
      end_array();
      return;
    case Type::kObject:
      begin_object();
      // Members go out in stored order, repeated keys included.
      for (const Member& m : v.as_object()) {
        key(m.key);
        value(m.value);
      }
      end_object();
      return;
  }
}

std::string write(const Value& v, Style style) {
  Writer w(style);
  w.value(v);
  return w.take();
}

}  // namespace trevanoke::base::json
