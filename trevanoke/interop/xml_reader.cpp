/*
 * Builds a tree of XmlElement values by letting expat drive a set of C callbacks. parse_xml checks
 * the size, registers the callbacks and feeds the whole text in one call; the callbacks share one
 * ParseState through expat's user pointer and add nodes under the innermost element of its open
 * path. A callback that refuses something records a failure and stops the parser, and parse_xml
 * reports that failure ahead of expat's own error. Start and end events also record byte offsets
 * into the caller's text, which later code can use to edit the original bytes.
 */
#include "trevanoke/interop/xml_reader.h"

#include <expat.h>

#include <algorithm>
#include <memory>

namespace trevanoke::interop {
namespace {

using base::ErrorKind;

// Expat joins a namespace URI and a local name with this separator (a character that cannot
// appear in a URI).
constexpr char kSeparator = '\x01';

// Expat gives a name as URI, separator and local name, or as the bare local name when no namespace
// applies. An unprefixed attribute therefore gets an empty namespace, even where a default
// namespace is declared.
void split_name(const XML_Char* name, std::string* ns, std::string* local) {
  std::string_view full(name);
  const std::size_t cut = full.find(kSeparator);
  if (cut == std::string_view::npos) {
    ns->clear();
    local->assign(full);
  } else {
    ns->assign(full.substr(0, cut));
    local->assign(full.substr(cut + 1));
  }
}

bool is_space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

// Finds the byte ranges of the attributes in the start tag [begin, start_tag_end) of a
// well-formed element: the tag's attributes other than namespace declarations are, in order,
// the element's attributes.
void locate_attributes(std::string_view text, XmlElement* element) {
  // Expat reports attribute values but not their positions, so the tag is scanned again. The scan
  // can stay this simple because expat has already accepted the tag, so quotes are balanced. If
  // the tag a starts at byte 10 and holds b="1" after one space, b gets begin 13, end 18,
  // value_begin 16 and value_end 17.
  std::string_view tag = text.substr(element->begin, element->start_tag_end - element->begin);
  std::size_t i = 1;
  while (i < tag.size() && !is_space(tag[i]) && tag[i] != '>' && tag[i] != '/') ++i;
  // Index of the next attribute to fill. Attributes that a document type declaration supplies by
  // default have no bytes in the tag; expat lists them after the written ones, so they keep zero
  // offsets.
  std::size_t next = 0;
  while (i < tag.size()) {
    while (i < tag.size() && is_space(tag[i])) ++i;
    if (i >= tag.size() || tag[i] == '>' || tag[i] == '/') return;
    const std::size_t name_begin = i;
    while (i < tag.size() && tag[i] != '=' && !is_space(tag[i])) ++i;
    std::string_view name = tag.substr(name_begin, i - name_begin);
    while (i < tag.size() && tag[i] != '"' && tag[i] != '\'') ++i;
    if (i >= tag.size()) return;
    const char quote = tag[i];
    const std::size_t value_begin = ++i;
    while (i < tag.size() && tag[i] != quote) ++i;
    if (i >= tag.size()) return;
    const std::size_t value_end = i++;
    // Expat leaves namespace declarations out of the attribute list, so they are stepped over
    // without advancing next. Counting one would shift the offsets of the attributes after it.
    if (name == "xmlns" || name.starts_with("xmlns:")) continue;
    if (next >= element->attributes.size()) return;
    XmlAttribute& a = element->attributes[next++];
    a.begin = element->begin + name_begin;
    a.end = element->begin + i;
    a.value_begin = element->begin + value_begin;
    a.value_end = element->begin + value_end;
  }
}

struct ParseState {
  XML_Parser parser = nullptr;
  std::string_view text;
  // Declarations seen since the last start tag; they belong to the next element.
  std::vector<XmlNamespaceDecl> pending_decls;
  const XmlLimits* limits = nullptr;
  XmlDocument doc;
  bool have_root = false;
  // The path of open elements from the root (pointers stay valid: only the innermost element's
  // children grow while it is open).
  std::vector<XmlElement*> open;
  std::size_t nodes = 0;
  std::optional<base::Error> failure;

  // The first failure is kept, because expat may still deliver some callbacks after a stop and a
  // later message would hide the cause. XML_FALSE makes the stop final.
  void stop(ErrorKind kind, std::string message) {
    if (!failure) failure = base::Error(kind, std::move(message));
    XML_StopParser(parser, XML_FALSE);
  }
  // Exactly max_nodes nodes are accepted and the next one stops the parse. After a false return
  // the caller must add nothing.
  bool count_node() {
    if (++nodes > limits->max_nodes) {
      stop(ErrorKind::kTooLarge, "The XML text has too many nodes");
      return false;
    }
    return true;
  }
};

void XMLCALL on_start(void* user, const XML_Char* name, const XML_Char** attrs) {
  auto* s = static_cast<ParseState*>(user);
  if (s->failure || !s->count_node()) return;
  // Tested before the element is added, so a refused element never enters the open path. With
  // max_depth 256 the root arrives at size 0, and an element on level 257 finds size 256 and is
  // refused.
  if (s->open.size() >= s->limits->max_depth) {
    s->stop(ErrorKind::kTooLarge, "The XML text is nested too deeply");
    return;
  }
  XmlElement* element;
  if (s->open.empty()) {
    element = &s->doc.root;
    s->have_root = true;
  } else {
    XmlElement* parent = s->open.back();
    // Growing this vector may move the earlier siblings, but those are closed and no longer in the
    // open path. The node stores an index instead of a pointer, so it stays right when the storage
    // moves.
    parent->elements.emplace_back();
    XmlNode node;
    node.kind = XmlNode::Kind::kElement;
    node.element = parent->elements.size() - 1;
    parent->children.push_back(std::move(node));
    element = &parent->elements.back();
  }
  split_name(name, &element->ns, &element->local);
  for (const XML_Char** a = attrs; a[0] != nullptr; a += 2) {
    XmlAttribute attribute;
    split_name(a[0], &attribute.ns, &attribute.local);
    attribute.value = a[1];
    element->attributes.push_back(std::move(attribute));
  }
  // Expat reports namespace declarations before the start tag that carries them, so the pending
  // ones belong to this element. The clear gives the moved-from vector a known state for the next
  // tag.
  element->ns_decls = std::move(s->pending_decls);
  s->pending_decls.clear();
  const XML_Index at = XML_GetCurrentByteIndex(s->parser);
  const int count = XML_GetCurrentByteCount(s->parser);
  // Without a usable position the offsets stay zero; code that edits by offset can tell, because
  // start_tag_end is then not past begin.
  if (at >= 0 && count > 0 && static_cast<std::size_t>(at) + count <= s->text.size()) {
    element->begin = static_cast<std::size_t>(at);
    element->start_tag_end = element->begin + static_cast<std::size_t>(count);
    element->end = element->start_tag_end;
    locate_attributes(s->text, element);
  }
  s->open.push_back(element);
}

void XMLCALL on_end(void* user, const XML_Char*) {
  auto* s = static_cast<ParseState*>(user);
  // on_start can return without pushing, so an end event may arrive with nothing open.
  if (s->open.empty()) return;
  XmlElement* element = s->open.back();
  const XML_Index at = XML_GetCurrentByteIndex(s->parser);
  const int count = XML_GetCurrentByteCount(s->parser);
  // For an empty-element tag expat raises the end event after the tag with a byte count of zero,
  // which is why zero passes here but not in on_start.
  if (at >= 0 && count >= 0 && static_cast<std::size_t>(at) + count <= s->text.size()) {
    element->end = std::max(element->start_tag_end, static_cast<std::size_t>(at) + count);
  }
  s->open.pop_back();
}

void XMLCALL on_namespace(void* user, const XML_Char* prefix, const XML_Char* uri) {
  auto* s = static_cast<ParseState*>(user);
  // The prefix is null for the default namespace, and the URI is null when a declaration with an
  // empty value undoes it.
  s->pending_decls.push_back({prefix ? prefix : "", uri ? uri : ""});
}

void XMLCALL on_text(void* user, const XML_Char* text, int length) {
  auto* s = static_cast<ParseState*>(user);
  if (s->failure || s->open.empty()) return;
  XmlElement* element = s->open.back();
  // Expat may deliver one run of text in several calls, for example around a line break or a
  // reference. Joining them gives one node per run, which readers that look at a single text node
  // depend on.
  if (!element->children.empty() && element->children.back().kind == XmlNode::Kind::kText) {
    element->children.back().text.append(text, static_cast<std::size_t>(length));
    return;
  }
  if (!s->count_node()) return;
  XmlNode node;
  node.kind = XmlNode::Kind::kText;
  node.text.assign(text, static_cast<std::size_t>(length));
  element->children.push_back(std::move(node));
}

void XMLCALL on_comment(void* user, const XML_Char* text) {
  auto* s = static_cast<ParseState*>(user);
  if (s->failure || s->open.empty() || !s->count_node()) return;
  XmlNode node;
  node.kind = XmlNode::Kind::kComment;
  node.text = text;
  s->open.back()->children.push_back(std::move(node));
}

void XMLCALL on_instruction(void* user, const XML_Char* target, const XML_Char* data) {
  auto* s = static_cast<ParseState*>(user);
  if (s->failure || s->open.empty() || !s->count_node()) return;
  XmlNode node;
  node.kind = XmlNode::Kind::kInstruction;
  node.target = target;
  node.text = data ? data : "";
  s->open.back()->children.push_back(std::move(node));
}

void XMLCALL on_doctype(void* user, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<ParseState*>(user)->stop(ErrorKind::kCorrupt,
                                       "The XML text has a document type declaration");
}

void XMLCALL on_entity(void* user, const XML_Char*, int, const XML_Char*, int, const XML_Char*,
                       const XML_Char*, const XML_Char*, const XML_Char*) {
  static_cast<ParseState*>(user)->stop(ErrorKind::kCorrupt, "The XML text declares an entity");
}

// With a document type declaration present expat reports a reference to an undeclared entity
// here instead of failing: it is refused the same way.
void XMLCALL on_skipped_entity(void* user, const XML_Char*, int) {
  static_cast<ParseState*>(user)->stop(ErrorKind::kCorrupt,
                                       "The XML text refers to an undeclared entity");
}

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};

}  // namespace

std::string XmlElement::text() const {
  std::string out;
  for (const XmlNode& node : children) {
    if (node.kind == XmlNode::Kind::kText) out += node.text;
  }
  return out;
}

const XmlAttribute* XmlElement::attribute(std::string_view ns_uri, std::string_view name) const {
  for (const XmlAttribute& a : attributes) {
    if (a.ns == ns_uri && a.local == name) return &a;
  }
  return nullptr;
}

base::Result<XmlDocument> parse_xml(std::string_view text, const XmlLimits& limits) {
  if (text.size() > limits.max_bytes) {
    return base::fail(ErrorKind::kTooLarge, "The XML text is too large");
  }
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree> parser(
      XML_ParserCreateNS("UTF-8", kSeparator));
  if (!parser) return base::fail(ErrorKind::kOther, "Could not start the XML reader");
  ParseState state;
  // The callbacks hold the address of state, and its open path points into state.doc, so state
  // must stay in place until XML_Parse returns.
  state.parser = parser.get();
  state.limits = &limits;
  state.text = text;
  XML_SetNamespaceDeclHandler(parser.get(), on_namespace, nullptr);
  XML_SetUserData(parser.get(), &state);
  XML_SetElementHandler(parser.get(), on_start, on_end);
  XML_SetCharacterDataHandler(parser.get(), on_text);
  // Leaving this handler out lets the declaration itself pass; on_entity and on_skipped_entity are
  // registered either way.
  if (!limits.allow_doctype) XML_SetStartDoctypeDeclHandler(parser.get(), on_doctype);
  XML_SetSkippedEntityHandler(parser.get(), on_skipped_entity);
  if (limits.keep_comments_and_instructions) {
    XML_SetCommentHandler(parser.get(), on_comment);
    XML_SetProcessingInstructionHandler(parser.get(), on_instruction);
  }
  XML_SetEntityDeclHandler(parser.get(), on_entity);
  // External entities and parameter entities are never loaded.
  XML_SetParamEntityParsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  const XML_Status status =
      XML_Parse(parser.get(), text.data(), static_cast<int>(text.size()), XML_TRUE);
  // A stop from a callback also turns status into an error, with a generic abort code. Looking at
  // the recorded failure first keeps its kind and message.
  if (state.failure) return std::unexpected(*state.failure);
  if (status != XML_STATUS_OK) {
    return base::fail(ErrorKind::kCorrupt, std::string("The XML text is malformed: ") +
                                               XML_ErrorString(XML_GetErrorCode(parser.get())));
  }
  if (!state.have_root) return base::fail(ErrorKind::kCorrupt, "The XML text has no element");
  return std::move(state.doc);
}

const XmlElement* find_first_element(const XmlElement& root, std::string_view ns,
                                     std::string_view local) {
  // Iterative pre-order walk, so depth costs no stack.
  std::vector<const XmlElement*> stack{&root};
  while (!stack.empty()) {
    const XmlElement* e = stack.back();
    stack.pop_back();
    if (e->is(ns, local)) return e;
    // Children go on in reverse: A, B, C are pushed as C, B, A, so A and its whole subtree are
    // searched before B.
    for (auto it = e->elements.rbegin(); it != e->elements.rend(); ++it) stack.push_back(&*it);
  }
  return nullptr;
}

}  // namespace trevanoke::interop
