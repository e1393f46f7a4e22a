// The text primitives every XMP writer shares: XML escaping, the xpacket envelope and XMP
// date-time texts.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace trevanoke::interop {

// Element texts and attribute values of the packet writer: " & < > become entities, control
// characters other than TAB, LF and CR are dropped.
std::string escape_xml_content(std::string_view text);
// & < > " become entities, TAB, LF and CR character references.
std::string escape_xml_text(std::string_view text);
// The text without the control characters XML cannot carry (all but TAB, LF and CR).
std::string without_xml_control_characters(std::string_view text);
// Control characters other than TAB, LF and CR dropped, then escape_xml_text.
std::string escape_xml_attribute(std::string_view text);

// A complete packet (header with byte-order mark, x:xmpmeta, rdf:RDF, trailer) around a body of
// rdf:Description elements that ends in a line feed.
std::string wrap_xmp_packet(std::string_view body);
// The standard xpacket processing instructions: the header with the byte-order mark U+FEFF and
// the standard packet id, and the trailer of a packet that may be written in place.
inline constexpr std::string_view kXpacketHeader =
    "<?xpacket begin=\"\xEF\xBB\xBF\" id=\"W5M0MpCehiHzreSzNTczkc9d\"?>";
inline constexpr std::string_view kXpacketTrailer = "<?xpacket end=\"w\"?>";

// The standard xpacket envelope around a whole XMP document (an x:xmpmeta element): the header
// with the byte-order mark and the standard id, a line feed, the document, a line feed and the
// trailer `<?xpacket end="w"?>`, with no line feed after it.
std::string xpacket_envelope(std::string_view document);

// "YYYY-MM-DDThh:mm:ssZ" for a count of seconds since 1970 UTC; a year below 0 gets a minus
// sign. The zone is always written, so readers never take the time as local.
std::string xmp_date_from_seconds(int64_t seconds);
// The current UTC time in the form above (1970-01-01T00:00:00Z for a clock before 1970).
std::string xmp_date_now();

}  // namespace trevanoke::interop
