/*
 * Turns plain text, packet bodies and second counts into the strings an XMP writer puts out. The
 * escapers work byte by byte, in a single pass, so the entities they insert are not escaped again.
 * A packet grows from the inside out: the body gets its XML wrapper, and that document then gets
 * the envelope. Both are inserted as they stand, so their texts must be escaped beforehand.
 */
#include "trevanoke/interop/xmp_text.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdlib>

namespace trevanoke::interop {
namespace {

// Takes an unsigned char because the bytes of multi-byte UTF-8 characters are 0x80 and up; as
// signed values they would be negative and count as below 0x20.
bool is_dropped_control(unsigned char c) {
  return c < 0x20 && c != '\t' && c != '\n' && c != '\r';
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Days since 1970-01-01 to a proleptic Gregorian date (400-year eras of 146097 days, March
// first in the computation year).
CivilDate civil_from_days(int64_t z) {
  z += 719468;
  // Integer division rounds towards zero, so a negative day number is moved down first to reach
  // the era before: -1 becomes -146097 / 146097 = -1, where plain division would give 0.
  const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
  const int64_t doe = z - era * 146097;
  const int64_t yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
  const int64_t doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
  const int64_t mp = (5 * doy + 2) / 153;
  const auto day = static_cast<unsigned>(doy - (153 * mp + 2) / 5 + 1);
  const auto month = static_cast<unsigned>(mp < 10 ? mp + 3 : mp - 9);
  // January and February end a computation year that began in March, so they belong to the next
  // calendar year. Day 0 gives yoe 369, era 4 and month 1: 369 + 1600 + 1 = 1970.
  return {yoe + era * 400 + (month <= 2 ? 1 : 0), month, day};
}

}  // namespace

std::string escape_xml_content(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    const auto c = static_cast<unsigned char>(ch);
    switch (ch) {
      case '"':
        out += "&quot;";
        break;
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      default:
        if (!is_dropped_control(c)) out += ch;
    }
  }
  return out;
}

std::string escape_xml_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char ch : text) {
    switch (ch) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        out += "&quot;";
        break;
      case '\t':
        out += "&#x9;";
        break;
      case '\n':
        out += "&#xA;";
        break;
      case '\r':
        out += "&#xD;";
        break;
      default:
        out += ch;
    }
  }
  return out;
}

std::string without_xml_control_characters(std::string_view text) {
  std::string kept;
  kept.reserve(text.size());
  for (char ch : text) {
    if (!is_dropped_control(static_cast<unsigned char>(ch))) kept += ch;
  }
  return kept;
}

std::string escape_xml_attribute(std::string_view text) {
  // The stripping is needed because escape_xml_text copies other control characters unchanged.
  return escape_xml_text(without_xml_control_characters(text));
}

std::string xpacket_envelope(std::string_view document) {
  std::string out;
  out.reserve(kXpacketHeader.size() + document.size() + kXpacketTrailer.size() + 2);
  out += kXpacketHeader;
  out += '\n';
  out += document;
  out += '\n';
  out += kXpacketTrailer;
  return out;
}

std::string wrap_xmp_packet(std::string_view body) {
  std::string document;
  document.reserve(body.size() + 140);
  document += "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\">\n";
  document += " <rdf:RDF xmlns:rdf=\"http://www.w3.org/1999/02/22-rdf-syntax-ns#\">\n";
  document += body;
  document += " </rdf:RDF>\n</x:xmpmeta>";
  return xpacket_envelope(document);
}

std::string xmp_date_from_seconds(int64_t seconds) {
  int64_t days = seconds / 86400;
  int64_t rest = seconds % 86400;
  // Floors the split for times before 1970: -1 becomes day -1 and second 86399, written as
  // 1969-12-31T23:59:59Z.
  if (rest < 0) {
    rest += 86400;
    --days;
  }
  const CivilDate d = civil_from_days(days);
  const char* sign = d.year < 0 ? "-" : "";
  return fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}Z", sign, std::llabs(d.year), d.month,
                     d.day, rest / 3600, rest / 60 % 60, rest % 60);
}

std::string xmp_date_now() {
  const auto now = std::chrono::system_clock::now().time_since_epoch();
  const int64_t seconds = std::chrono::duration_cast<std::chrono::seconds>(now).count();
  return xmp_date_from_seconds(seconds > 0 ? seconds : 0);
}

}  // namespace trevanoke::interop
