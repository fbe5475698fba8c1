/*
 * Turns the bytes of a GPX file into waypoints, routes and track lines. expat runs over the whole
 * input once and its C callbacks forward each event to a GpxBuilder, which records a compact tree
 * and notes broken limits. Only when the XML is well formed and the root is acceptable does
 * GpxDocumentReader walk that tree and build the result. The reader borrows the builder's tree,
 * and both sides must agree on which attributes and texts are kept. One invalid point fails the
 * whole document.
 */
#include "media/gpx_reader.h"

#include <fmt/format.h>

#include <array>
#include <charconv>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <unordered_map>
#include <vector>

#include "json/utf8.h"
#include "platform/expat_library.h"

namespace tx::media {
namespace {

constexpr std::string_view kGpx10Namespace = "http://www.topografix.com/GPX/1/0";
constexpr std::string_view kGpx11Namespace = "http://www.topografix.com/GPX/1/1";
// Splits expat's "namespace URI, separator, local name"; no character of an
// XML document can be U+0001, so the last one found is the split.
constexpr char kNamespaceSeparator = '\x01';
// Marks "no node". Zero cannot serve, since it is the index of the root.
constexpr std::uint32_t kNoNode = std::numeric_limits<std::uint32_t>::max();

std::unexpected<Error> gpx_failure(std::string text) { return fail_text(ErrorKind::Invalid, std::move(text)); }

// Comments and processing instructions are Other. They stay in the tree because they can be an
// element's first child and they separate two runs of text.
enum class GpxNodeKind : std::uint8_t { Element, Text, Other };

// The parsed document as a read-only tree: nodes in document order, each
// element with its first child and each node with its next sibling.
struct GpxTree {
  // Links are indexes, not pointers, because the vector holding the nodes moves them as it grows.
  // last_child is there only so that append can link a new sibling without walking the list.
  struct Node {
    GpxNodeKind kind = GpxNodeKind::Other;
    std::uint32_t first_child = kNoNode;
    std::uint32_t last_child = kNoNode;
    std::uint32_t next_sibling = kNoNode;
    std::uint32_t name = 0;        // elements: index into names
    std::uint32_t attributes = 0;  // elements: first of attribute_count in attributes
    std::uint32_t attribute_count = 0;
    std::uint32_t text = 0;  // text runs: index into texts
  };
  // A name without a namespace has an empty space. The prefix is not kept, so "wpt" and "x:wpt"
  // bound to the same namespace are the same name.
  struct Name {
    std::string space;
    std::string local;
  };
  struct Attribute {
    std::string local;
    std::string value;
  };
  std::vector<Node> nodes;
  std::vector<Name> names;
  std::vector<Attribute> attributes;
  std::vector<std::string> texts;
};

// What the limit pass would find first, noted while the document is read:
// the failures of the XML reader still come first.
enum class GpxViolation : std::uint8_t { None, Depth, Points };

struct GpxBuilder {
  const platform::ExpatLibrary* expat = nullptr;
  XML_Parser parser = nullptr;
  GpxTree tree;
  std::vector<std::uint32_t> open;  // the elements enclosing the current position
  // A transparent hash lets intern look up a string_view without building a std::string for every
  // element.
  struct NameHash {
    using is_transparent = void;
    std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
  };
  std::unordered_map<std::string, std::uint32_t, NameHash, std::equal_to<>> name_index;
  // Names whose element's first text child is ever read: "name", "ele", "time".
  std::vector<bool> keeps_text;
  bool in_text = false;
  bool keeping_text = false;
  std::size_t node_count = 0;
  std::string refusal;  // why the reader stopped itself
  std::uint32_t root = kNoNode;
  // Points into a string held by tree.names, which may move as that vector grows. It survives
  // because a supported namespace is either empty or 33 characters long, beyond the in-object
  // buffer of the common string implementations, so a move hands over the same heap characters. A
  // short namespace added to the accepted set would need an owned copy here.
  std::string_view gpx_namespace;
  bool supported_root = false;
  std::size_t points = 0;
  GpxViolation violation = GpxViolation::None;

  // XML_FALSE makes the stop final, so the parse call returns an error. expat may still deliver an
  // event after this, so the first reason is kept.
  void stop(std::string why) {
    if (refusal.empty()) refusal = std::move(why);
    expat->stop_parser(parser, XML_FALSE);
  }

  // Counts a node; false once the reader has stopped.
  bool count_node() {
    // The node that reaches the limit is accepted and the next one stops the reader. The counter
    // stays above the limit, so late events are turned away too.
    if (++node_count > kGpxNodeLimit) {
      stop(fmt::format("the document holds more than {} nodes", kGpxNodeLimit));
      return false;
    }
    return true;
  }

  // Appends a node below the current element (nodes outside the root are
  // counted but not kept) and applies the depth rule to it.
  std::uint32_t append(GpxNodeKind kind) {
    if (open.empty()) {
      if (kind != GpxNodeKind::Element) return kNoNode;
    } else if (open.size() + 1 > kGpxDepthLimit && violation == GpxViolation::None) {
      violation = GpxViolation::Depth;
    }
    const auto index = static_cast<std::uint32_t>(tree.nodes.size());
    tree.nodes.push_back({});
    tree.nodes.back().kind = kind;
    if (!open.empty()) {
      // This reference is taken after push_back, which may have moved the nodes; one taken earlier
      // could dangle.
      GpxTree::Node& parent = tree.nodes[open.back()];
      if (parent.last_child == kNoNode) {
        parent.first_child = index;
      } else {
        tree.nodes[parent.last_child].next_sibling = index;
      }
      parent.last_child = index;
    }
    return index;
  }

  // Gives each distinct qualified name one small id, shared by tree.names and keeps_text. Both
  // must grow together here, or ids would no longer match their entries.
  std::uint32_t intern(const char* qualified) {
    const std::string_view full = qualified;
    if (const auto found = name_index.find(full); found != name_index.end()) return found->second;
    GpxTree::Name name;
    if (const auto split = full.rfind(kNamespaceSeparator); split != std::string_view::npos) {
      name.space = full.substr(0, split);
      name.local = full.substr(split + 1);
    } else {
      name.local = full;
    }
    const auto id = static_cast<std::uint32_t>(tree.names.size());
    // This list must cover every name passed to child_text. The namespace is ignored, so a few
    // texts may be kept without being read, but none that is read is lacking.
    keeps_text.push_back(name.local == "name" || name.local == "ele" || name.local == "time");
    tree.names.push_back(std::move(name));
    name_index.emplace(std::string(full), id);
    return id;
  }

  void start_element(const char* qualified, const char** attributes) {
    // Any event other than character data ends the current run of text.
    in_text = false;
    if (!count_node()) return;
    if (root != kNoNode && open.empty()) return;  // expat refuses a second root itself
    const std::uint32_t index = append(GpxNodeKind::Element);
    const std::uint32_t name = intern(qualified);
    tree.nodes[index].name = name;
    if (root == kNoNode) {
      root = index;
      const GpxTree::Name& root_name = tree.names[name];
      // Only the root decides which namespace counts. A GPX 1.1 root makes elements of 1.0, or of
      // none, invisible to the later walk.
      supported_root = root_name.local == "gpx" &&
                       (root_name.space.empty() || root_name.space == kGpx10Namespace ||
                        root_name.space == kGpx11Namespace);
      gpx_namespace = root_name.space;
    }
    const GpxTree::Name& element = tree.names[name];
    // Counts points at any depth, even those the walk would not collect, such as a "trkpt" outside
    // a "trkseg".
    if (supported_root && element.space == gpx_namespace &&
        (element.local == "wpt" || element.local == "rtept" || element.local == "trkpt")) {
      // Tested before the increment, so a document with exactly the limit passes and the next
      // point raises the violation.
      if (points == kGpxPointLimit && violation == GpxViolation::None) violation = GpxViolation::Points;
      ++points;
    }
    // The kept attributes of one element are all added during this call, so a first index and a
    // count describe them.
    tree.nodes[index].attributes = static_cast<std::uint32_t>(tree.attributes.size());
    // expat passes names and values alternately and ends the list with a null pointer, hence the
    // step of two.
    for (const char** attribute = attributes; *attribute != nullptr; attribute += 2) {
      // Only "lat" and "lon" without a namespace are ever looked up.
      const std::string_view attribute_name = attribute[0];
      if (attribute_name != "lat" && attribute_name != "lon") continue;
      tree.attributes.push_back({attribute[0], attribute[1]});
      ++tree.nodes[index].attribute_count;
    }
    open.push_back(index);
  }

  void end_element() {
    in_text = false;
    // start_element returns without pushing once the node limit is passed, yet the matching end
    // event may still arrive. The test keeps that from popping an empty stack.
    if (!open.empty()) open.pop_back();
  }

  void character_data(const char* text, int length) {
    if (open.empty()) return;
    // expat may deliver one text in several pieces, for instance around a line break or a
    // character reference. Only the first piece creates a node; the rest are appended to it.
    if (!in_text) {
      if (!count_node()) return;
      in_text = true;
      const std::uint32_t parent = open.back();
      // Must be read before append, which makes the new node the first child.
      const bool first_child = tree.nodes[parent].first_child == kNoNode;
      const std::uint32_t index = append(GpxNodeKind::Text);
      // Only the first text of a "name", "ele" or "time" element is ever
      // read; other runs (mostly white space between elements) keep none.
      keeping_text = first_child && keeps_text[tree.nodes[parent].name];
      if (keeping_text) {
        tree.nodes[index].text = static_cast<std::uint32_t>(tree.texts.size());
        tree.texts.emplace_back();
      }
    }
    // back() is the text of this very run: any other event clears in_text, and the next piece then
    // sets keeping_text afresh.
    if (keeping_text) tree.texts.back().append(text, static_cast<std::size_t>(length));
  }

  // Since the node counts as a child, "<ele><!-- x -->5</ele>" has no text as first child and the
  // point gets no altitude.
  void other_node() {
    in_text = false;
    if (!count_node()) return;
    append(GpxNodeKind::Other);
  }
};

extern "C" {
void gpx_start_element(void* data, const XML_Char* name, const XML_Char** attributes) {
  static_cast<GpxBuilder*>(data)->start_element(name, attributes);
}
void gpx_end_element(void* data, const XML_Char*) { static_cast<GpxBuilder*>(data)->end_element(); }
void gpx_character_data(void* data, const XML_Char* text, int length) {
  static_cast<GpxBuilder*>(data)->character_data(text, length);
}
void gpx_comment(void* data, const XML_Char*) { static_cast<GpxBuilder*>(data)->other_node(); }
void gpx_processing_instruction(void* data, const XML_Char*, const XML_Char*) {
  static_cast<GpxBuilder*>(data)->other_node();
}
void gpx_start_doctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  // Without a document type the file cannot declare entities of its own, so text cannot grow by
  // expansion.
  static_cast<GpxBuilder*>(data)->stop("document type declarations are not allowed");
}
}

// The first `limit` Unicode scalar values of valid UTF-8 text.
std::string first_characters(std::string_view text, std::size_t limit) {
  std::size_t end = 0;
  for (std::size_t count = 0; end < text.size() && count < limit; ++count) {
    // Takes a lead byte, then its continuation bytes (10xxxxxx), so the cut never falls inside a
    // character. With limit 1 the bytes C3 A9 31 give end = 2, the whole of the first character.
    ++end;
    while (end < text.size() && (static_cast<unsigned char>(text[end]) & 0xC0) == 0x80) ++end;
  }
  return std::string(text.substr(0, end));
}

class GpxDocumentReader {
 public:
  // Keeps a reference to the builder's tree, so the builder must outlive the reader.
  explicit GpxDocumentReader(const GpxBuilder& built) : tree_(built.tree), namespace_(built.gpx_namespace) {}

  bool is_named(std::uint32_t node, std::string_view local) const {
    const GpxTree::Node& n = tree_.nodes[node];
    if (n.kind != GpxNodeKind::Element) return false;
    const GpxTree::Name& name = tree_.names[n.name];
    // The namespace must be the root's, so a "name" or "ele" from an extension namespace is passed
    // over.
    return name.local == local && name.space == namespace_;
  }

  // The first child element named `local`; its text when its own first
  // child is text. Later children of the same name are never consulted.
  std::optional<std::string> child_text(std::uint32_t element, std::string_view local) const {
    for (std::uint32_t child = tree_.nodes[element].first_child; child != kNoNode;
         child = tree_.nodes[child].next_sibling) {
      if (!is_named(child, local)) continue;
      const std::uint32_t first = tree_.nodes[child].first_child;
      // An empty element such as "<name/>" counts as absent, not as an empty string.
      if (first == kNoNode || tree_.nodes[first].kind != GpxNodeKind::Text) return std::nullopt;
      // The texts index is valid only for kept runs. It holds here because this is the first child
      // of an element whose name intern marked; for another name it would be the default 0 and
      // fetch a foreign text.
      return first_characters(tree_.texts[tree_.nodes[first].text], kGpxTextLimit);
    }
    return std::nullopt;
  }

  const std::string* attribute(std::uint32_t element, std::string_view local) const {
    const GpxTree::Node& n = tree_.nodes[element];
    for (std::uint32_t i = n.attributes; i < n.attributes + n.attribute_count; ++i)
      if (tree_.attributes[i].local == local) return &tree_.attributes[i].value;
    return nullptr;
  }

  // Infinity and NaN get through as numbers here and are refused by new_geographic_point.
  Result<double> coordinate(std::uint32_t element, std::string_view local) const {
    const std::string* value = attribute(element, local);
    if (value == nullptr) return gpx_failure("Missing GPX coordinate");
    const auto number = parse_gpx_number(*value);
    if (!number) return gpx_failure("Invalid GPX coordinate");
    return *number;
  }

  Result<GeographicPoint> point(std::uint32_t element) const {
    const double latitude = TX_TRY(coordinate(element, "lat"));
    const double longitude = TX_TRY(coordinate(element, "lon"));
    GeographicPoint point = TX_TRY(new_geographic_point(latitude, longitude));
    // A missing elevation leaves the altitude unset, but an unreadable one fails the document.
    // Spaces are not trimmed, so "<ele> 12 </ele>" is an error.
    if (auto elevation = child_text(element, "ele")) {
      const auto value = parse_gpx_number(*elevation);
      if (!value || !std::isfinite(*value)) return gpx_failure("Invalid GPX elevation");
      point.altitude = *value;
    }
    point.name = child_text(element, "name");
    // The time is passed on as written, without being checked as a date.
    point.time = child_text(element, "time");
    return point;
  }

  Result<std::vector<GeographicPoint>> points_below(std::uint32_t element, std::string_view local) const {
    // Counts all child elements, including names and extensions, which makes it an upper bound
    // that avoids regrowth.
    std::size_t count = 0;
    for (std::uint32_t child = tree_.nodes[element].first_child; child != kNoNode;
         child = tree_.nodes[child].next_sibling)
      count += tree_.nodes[child].kind == GpxNodeKind::Element ? 1 : 0;
    std::vector<GeographicPoint> points;
    points.reserve(count);
    for (std::uint32_t child = tree_.nodes[element].first_child; child != kNoNode;
         child = tree_.nodes[child].next_sibling) {
      if (is_named(child, local)) points.push_back(TX_TRY(point(child)));
    }
    return points;
  }

  Result<GeographicDocument> document(std::uint32_t root) const {
    GeographicDocument document;
    for (std::uint32_t child = tree_.nodes[root].first_child; child != kNoNode;
         child = tree_.nodes[child].next_sibling) {
      if (is_named(child, "wpt")) {
        document.points.push_back(TX_TRY(point(child)));
      } else if (is_named(child, "rte")) {
        // A route without points still yields a line with an empty list.
        GeographicLine line{GeographicLineKind::Route, std::nullopt, TX_TRY(points_below(child, "rtept"))};
        line.name = child_text(child, "name");
        document.lines.push_back(std::move(line));
      } else if (is_named(child, "trk")) {
        const std::optional<std::string> name = child_text(child, "name");
        for (std::uint32_t segment = tree_.nodes[child].first_child; segment != kNoNode;
             segment = tree_.nodes[segment].next_sibling) {
          if (!is_named(segment, "trkseg")) continue;
          // Each segment becomes a line of its own carrying the track's name: a track with two
          // segments gives two lines, so the gap between them is not joined.
          document.lines.push_back({GeographicLineKind::Track, name, TX_TRY(points_below(segment, "trkpt"))});
        }
      }
    }
    return document;
  }

 private:
  const GpxTree& tree_;
  std::string_view namespace_;
};

// Only text is folded, so word must be given in lower case.
bool equals_ascii_icase(std::string_view text, std::string_view word) {
  if (text.size() != word.size()) return false;
  for (std::size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (c != word[i]) return false;
  }
  return true;
}

bool is_digit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

// Accepts an optional sign, then digits with an optional point and exponent, or inf, infinity and
// nan in any case. "-12.5e1" sets negative, leaves "12.5e1" and returns -125. The shape is checked
// by hand first, so hexadecimal, spaces and trailing characters are refused.
std::optional<double> parse_gpx_number(std::string_view text) {
  std::string_view body = text;
  bool negative = false;
  // The sign is taken off because from_chars does not accept a leading plus. A second sign, as in
  // "+-5", then fails for lack of digits.
  if (!body.empty() && (body.front() == '+' || body.front() == '-')) {
    negative = body.front() == '-';
    body.remove_prefix(1);
  }
  if (equals_ascii_icase(body, "inf") || equals_ascii_icase(body, "infinity"))
    return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
  if (equals_ascii_icase(body, "nan")) return std::numeric_limits<double>::quiet_NaN();
  std::size_t i = 0;
  std::size_t digits = 0;
  while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  if (i < body.size() && body[i] == '.') {
    ++i;
    while (i < body.size() && is_digit(body[i])) ++i, ++digits;
  }
  // Digits on both sides of the point are counted together: "5." and ".5" pass, "." does not.
  if (digits == 0) return std::nullopt;
  if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
    const std::size_t exponent_start = i;
    while (i < body.size() && is_digit(body[i])) ++i;
    // "1e" and "1e+" have no exponent digits and are refused as a whole, not read as 1.
    if (i == exponent_start) return std::nullopt;
  }
  if (i != body.size()) return std::nullopt;
  double value = 0;
  const auto [end, error] = std::from_chars(body.data(), body.data() + body.size(), value);
  // from_chars does not say in which direction the range was left and leaves value untouched.
  // strtod_l tells them apart: "1e999" gives infinity, "1e-999" gives zero.
  if (error == std::errc::result_out_of_range) {
    // Too large is infinite; too small is zero or a subnormal, as the C
    // library rounds it (its "C" locale, whatever the process's).
    static const locale_t c_locale = ::newlocale(LC_NUMERIC_MASK, "C", nullptr);
    // strtod_l needs a terminating null, which a view into a longer text does not have.
    const std::string copy(body);
    value = ::strtod_l(copy.c_str(), nullptr, c_locale);
  } else if (error != std::errc{} || end != body.data() + body.size()) {
    return std::nullopt;
  }
  return negative ? -value : value;
}

Result<GeographicPoint> new_geographic_point(double latitude, double longitude) {
  // NaN compares false with everything and would pass the range tests, hence isfinite. The bounds
  // are included: latitude 90 and longitude -180 are valid.
  if (!std::isfinite(latitude) || !std::isfinite(longitude) || std::fabs(latitude) > 90 || std::fabs(longitude) > 180)
    return gpx_failure("Invalid geographic coordinates");
  GeographicPoint point;
  point.latitude = latitude;
  point.longitude = longitude;
  return point;
}

Result<GeographicDocument> parse_gpx_document(std::string_view bytes) {
  if (bytes.size() > kGpxByteLimit) return gpx_failure("GPX exceeds the 8 MiB limit");
  // Checked before expat runs, so bad encoding has its own message. The encoding given to the
  // parser below overrides the one in the XML declaration.
  if (!json::is_valid_utf8(bytes)) return gpx_failure("GPX must be UTF-8");
  const platform::ExpatLibrary* expat = TX_TRY(platform::expat_library());

  const char separator[] = {kNamespaceSeparator, '\0'};
  platform::ExpatParser parser(*expat, expat->parser_create_ns("UTF-8", separator[0]));
  if (!parser) return gpx_failure("Invalid GPX: out of memory");
  GpxBuilder builder;
  // About one node per 20 bytes of a track; growing the vector copies it.
  builder.tree.nodes.reserve(std::min(bytes.size() / 20 + 16, kGpxNodeLimit));
  builder.expat = expat;
  builder.parser = parser.get();
  // Each callback gets this address back as its data, so the builder must stay in place until
  // parsing is over.
  expat->set_user_data(parser.get(), &builder);
  expat->set_element_handler(parser.get(), gpx_start_element, gpx_end_element);
  expat->set_character_data_handler(parser.get(), gpx_character_data);
  expat->set_comment_handler(parser.get(), gpx_comment);
  expat->set_processing_instruction_handler(parser.get(), gpx_processing_instruction);
  expat->set_start_doctype_decl_handler(parser.get(), gpx_start_doctype);
  expat->set_param_entity_parsing(parser.get(), XML_PARAM_ENTITY_PARSING_NEVER);

  // expat takes at most INT_MAX bytes at once; 8 MiB fits.
  if (expat->parse(parser.get(), bytes.data(), static_cast<int>(bytes.size()), XML_TRUE) != XML_STATUS_OK) {
    // After a deliberate stop expat would only report that parsing was aborted, so the builder's
    // own reason comes first.
    if (!builder.refusal.empty()) return gpx_failure("Invalid GPX: " + builder.refusal);
    const XML_Error code = expat->get_error_code(parser.get());
    // expat counts columns from zero and lines from one, so only the column is raised by one.
    return gpx_failure(fmt::format("Invalid GPX: {} at line {}, column {}", expat->error_string(code),
                                   expat->current_line_number(parser.get()),
                                   expat->current_column_number(parser.get()) + 1));
  }
  // Reported ahead of the limits: a deep or crowded document that is not GPX is called
  // unsupported.
  if (builder.root == kNoNode || !builder.supported_root) return gpx_failure("Not a supported GPX document");
  if (builder.violation == GpxViolation::Depth) return gpx_failure("GPX nesting exceeds the limit");
  if (builder.violation == GpxViolation::Points) return gpx_failure("GPX exceeds the 100000 point limit");
  return GpxDocumentReader(builder).document(builder.root);
}

}  // namespace tx::media
