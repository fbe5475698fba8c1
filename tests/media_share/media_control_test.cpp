/*
 * Checks the control protocol as text in and text out, with listings made in memory instead of
 * folders on disk. A call is first parsed from its envelope into an action and arguments; fixed
 * actions are answered from those alone, while Browse arguments are checked once more before a
 * listing is rendered. Failures come back as fault codes in a variant, which the helpers turn into
 * short strings so that tables can compare them. Browse results carry DIDL escaped inside the
 * answer, and the tests take it apart again to read titles and counts.
 */
#include "share/media_control.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "media_share/media_test_support.h"

namespace tx::share {
namespace media_control_test {

constexpr std::string_view kCds = "urn:schemas-upnp-org:service:ContentDirectory:1";
constexpr std::string_view kCms = "urn:schemas-upnp-org:service:ConnectionManager:1";

// The namespace can be replaced to make an envelope that is well formed but of another SOAP
// version. An empty inner gives a Body without an action.
std::string envelope(std::string_view inner, std::string_view envelope_ns = "http://schemas.xmlsoap.org/soap/envelope/") {
  return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"" + std::string(envelope_ns) +
         "\" s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body>" + std::string(inner) +
         "</s:Body></s:Envelope>";
}

std::string browse_body(std::string_view arguments) {
  return envelope("<u:Browse xmlns:u=\"" + std::string(kCds) + "\">" + std::string(arguments) + "</u:Browse>");
}

// Puts both outcomes in one string: the bare code for a fault, or "call" and the action's name, so
// a table needs a single expected column.
std::string fault_of(const std::variant<ControlCall, ControlFault>& outcome) {
  if (const auto* fault = std::get_if<ControlFault>(&outcome)) return std::to_string(static_cast<int>(*fault));
  return "call " + std::get<ControlCall>(outcome).action;
}

TEST(MediaControlEnvelope, ChecksEnvelopeActionNamespaceAndSoapAction) {
  const std::string action = std::string(kCds) + "#Browse";
  const std::string good = browse_body("<ObjectID>0</ObjectID><BrowseFlag>BrowseMetadata</BrowseFlag>");
  struct Case {
    std::string body;
    std::string key;
    std::string soap_action;
    std::string expected;
  };
  // Broken XML, a wrong envelope, a missing Body, a repeated argument or a DOCTYPE gives 402. A
  // sound envelope whose action is absent, in another namespace or at odds with the SOAPAction
  // value gives 401. Quotes around that value are dropped, even a doubled opening one. The last
  // case cuts 21 characters, the length of the XML declaration, to put the DOCTYPE first.
  const std::vector<Case> cases{
      {good, "cds", action, "call Browse"},
      {good, "cds", "\"" + action + "\"", "call Browse"},
      {good, "cds", "\"\"" + action + "\"", "call Browse"},
      {good, "cds", std::string(kCds) + "#GetSystemUpdateID", "401"},
      {good, "cms", std::string(kCms) + "#Browse", "401"},
      {good, "cds", "", "401"},
      // Another prefix for the same URIs is the same document.
      {"<E:Envelope xmlns:E=\"http://schemas.xmlsoap.org/soap/envelope/\"><E:Body><Browse xmlns=\"" +
           std::string(kCds) + "\"><ObjectID>0</ObjectID></Browse></E:Body></E:Envelope>",
       "cds", action, "call Browse"},
      {envelope("<u:Browse xmlns:u=\"" + std::string(kCds) + "\"/>", "http://www.w3.org/2003/05/soap-envelope"), "cds",
       action, "402"},
      {envelope("<u:Browse xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:2\"/>"), "cds", action, "401"},
      {envelope("<Browse/>"), "cds", action, "401"},
      {envelope(""), "cds", action, "401"},
      {"<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Header/>"
       "</s:Envelope>",
       "cds", action, "402"},
      {"<Envelope/>", "cds", action, "402"},
      {"<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>", "cds", action, "402"},
      {"", "cds", action, "402"},
      {browse_body("<ObjectID>0</ObjectID><ObjectID>1</ObjectID>"), "cds", action, "402"},
      {"<?xml version=\"1.0\"?><!DOCTYPE s:Envelope [<!ENTITY x \"0\">]>" + good, "cds", action, "402"},
      {"<!DOCTYPE Envelope>" + good.substr(21), "cds", action, "402"},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fault_of(parse_control_call(c.body, c.key, c.soap_action)), c.expected) << c.body << " | " << c.soap_action;
}

TEST(MediaControlEnvelope, ArgumentsAreLocalNamesWithTheirFirstTextResolved) {
  const auto outcome = parse_control_call(
      browse_body("<ObjectID xmlns:x=\"urn:other\">r:0/a&amp;b<!--c-->tail</ObjectID><x:Filter xmlns:x=\"urn:y\"/>"
                  "<BrowseFlag><![CDATA[Browse]]>Metadata</BrowseFlag>"),
      "cds", std::string(kCds) + "#Browse");
  ASSERT_TRUE(std::holds_alternative<ControlCall>(outcome)) << fault_of(outcome);
  const auto& arguments = std::get<ControlCall>(outcome).arguments;
  // The value ends at the comment: the entity is resolved, but "tail" is a second text run and is
  // left out.
  EXPECT_EQ(arguments.at("ObjectID"), "r:0/a&b");
  // The prefix is dropped from the name, and an element without text gives an empty value, which
  // is not the same as a missing argument.
  EXPECT_EQ(arguments.at("Filter"), "");
  // CDATA and the text right after it join into one run, unlike text split by a comment.
  EXPECT_EQ(arguments.at("BrowseFlag"), "BrowseMetadata");
}

TEST(MediaControlEnvelope, TheNodeBoundIs2048) {
  // Envelope, Body and action are three nodes; each argument is an element
  // and a text run.
  const auto with_nodes = [](std::size_t total) {
    // The names are numbered because a repeated argument is a 402 too, which would hide whether
    // the bound was what refused the call.
    std::string arguments;
    std::size_t nodes = 3;
    // Adds two nodes a turn while they fit. From 3 the sum stays odd, so an even total needs the
    // single comment below: for 2048, 1022 arguments make 2047 and the comment the last one. For
    // 2049, 1023 arguments fit exactly.
    for (std::size_t i = 0; nodes + 2 <= total; ++i, nodes += 2) arguments += "<a" + std::to_string(i) + ">x</a" + std::to_string(i) + ">";
    if (nodes < total) arguments += "<!--c-->";
    return "<s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body><u:X xmlns:u=\"" +
           std::string(kCms) + "\">" + arguments + "</u:X></s:Body></s:Envelope>";
  };
  EXPECT_EQ(fault_of(parse_control_call(with_nodes(2048), "cms", std::string(kCms) + "#X")), "call X");
  EXPECT_EQ(fault_of(parse_control_call(with_nodes(2049), "cms", std::string(kCms) + "#X")), "402");
  // A processing instruction after the root element counts as well: 2047 and one more is still
  // accepted, 2048 and one more is not.
  EXPECT_EQ(fault_of(parse_control_call(with_nodes(2047) + "<?pi x?>", "cms", std::string(kCms) + "#X")), "call X");
  EXPECT_EQ(fault_of(parse_control_call(with_nodes(2048) + "<?pi x?>", "cms", std::string(kCms) + "#X")), "402");
}

TEST(MediaControlActions, FixedActionsAndConnections) {
  // Skips the envelope and hands the action straight to the answering code. Gives the output
  // arguments as XML, or the fault code as text.
  const auto answer = [](std::string_view key, std::string action, std::map<std::string, std::string> arguments = {}) {
    const auto outcome = answer_fixed_action(key, ControlCall{std::move(action), std::move(arguments)});
    if (const auto* fault = std::get_if<ControlFault>(&outcome)) return std::to_string(static_cast<int>(*fault));
    return std::get<std::string>(outcome);
  };
  EXPECT_EQ(answer("cds", "GetSearchCapabilities"), "<SearchCaps></SearchCaps>");
  EXPECT_EQ(answer("cds", "GetSortCapabilities"), "<SortCaps>dc:title</SortCaps>");
  EXPECT_EQ(answer("cds", "GetSystemUpdateID"), "<Id>0</Id>");
  // An action belongs to its service: this one exists under "cms" and is unknown under "cds".
  EXPECT_EQ(answer("cds", "GetProtocolInfo"), "401");
  // An argument the action does not use is ignored and does not fail the call.
  EXPECT_EQ(answer("cms", "GetProtocolInfo", {{"Extra", "1"}}), "<Source>http-get:*:*:*</Source><Sink></Sink>");
  EXPECT_EQ(answer("cms", "GetCurrentConnectionIDs"), "<ConnectionIDs>0</ConnectionIDs>");
  EXPECT_EQ(answer("cms", "GetCurrentConnectionInfo", {{"ConnectionID", "0"}}),
            "<RcsID>-1</RcsID><AVTransportID>-1</AVTransportID><ProtocolInfo>http-get:*:*:*</ProtocolInfo>"
            "<PeerConnectionManager></PeerConnectionManager><PeerConnectionID>-1</PeerConnectionID>"
            "<Direction>Output</Direction><Status>OK</Status>");
  // Connection 0 is the one that exists; another number and a missing argument both give 706.
  EXPECT_EQ(answer("cms", "GetCurrentConnectionInfo", {{"ConnectionID", "1"}}), "706");
  EXPECT_EQ(answer("cms", "GetCurrentConnectionInfo"), "706");
  // Action names are matched with their case.
  EXPECT_EQ(answer("cms", "getprotocolinfo"), "401");
}

TEST(MediaControlActions, ResponseAndFaultEnvelopes) {
  // Compared whole, so a change in attribute order, prefixes or spacing shows up here. The output
  // arguments go in as they are, without another round of escaping.
  EXPECT_EQ(control_response_text(kCds, "Browse", "<X>1</X>"),
            "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\" "
            "s:encodingStyle=\"http://schemas.xmlsoap.org/soap/encoding/\"><s:Body><u:BrowseResponse "
            "xmlns:u=\"urn:schemas-upnp-org:service:ContentDirectory:1\"><X>1</X></u:BrowseResponse></s:Body>"
            "</s:Envelope>");
  // Spells out the expected fault envelope, in which the code and its description are all that
  // varies. Unlike a response, it has no encodingStyle attribute.
  const auto fault = [](int code, std::string_view description) {
    return "<?xml version=\"1.0\"?><s:Envelope xmlns:s=\"http://schemas.xmlsoap.org/soap/envelope/\"><s:Body>"
           "<s:Fault><faultcode>s:Client</faultcode><faultstring>UPnPError</faultstring><detail><UPnPError "
           "xmlns=\"urn:schemas-upnp-org:control-1-0\"><errorCode>" + std::to_string(code) +
           "</errorCode><errorDescription>" + std::string(description) +
           "</errorDescription></UPnPError></detail></s:Fault></s:Body></s:Envelope>";
  };
  EXPECT_EQ(control_fault_text(401), fault(401, "Invalid Action"));
  EXPECT_EQ(control_fault_text(402), fault(402, "Invalid Args"));
  EXPECT_EQ(control_fault_text(701), fault(701, "No Such Object"));
  EXPECT_EQ(control_fault_text(706), fault(706, "No Such Connection"));
  EXPECT_EQ(control_fault_text(709), fault(709, "Unsupported Sort Criteria"));
  EXPECT_EQ(control_fault_text(501), fault(501, "Action Failed"));
}

// A complete, valid set of Browse arguments with some replaced or taken out. Removal comes last,
// so a name given in both ends up missing.
std::map<std::string, std::string> browse_arguments(std::map<std::string, std::string> overrides = {},
                                                    std::vector<std::string> removed = {}) {
  std::map<std::string, std::string> arguments{{"ObjectID", "0"},      {"BrowseFlag", "BrowseDirectChildren"},
                                               {"Filter", "*"},         {"StartingIndex", "0"},
                                               {"RequestedCount", "0"}, {"SortCriteria", ""}};
  for (auto& [name, value] : overrides) arguments[name] = value;
  for (const auto& name : removed) arguments.erase(name);
  return arguments;
}

TEST(MediaBrowse, ArgumentsAreCheckedInOrder) {
  const auto code = [](const std::map<std::string, std::string>& arguments) -> std::string {
    const auto outcome = read_browse_arguments(arguments);
    if (const auto* fault = std::get_if<ControlFault>(&outcome)) return std::to_string(static_cast<int>(*fault));
    return "ok";
  };
  EXPECT_EQ(code(browse_arguments()), "ok");
  EXPECT_EQ(code(browse_arguments({{"ObjectID", "r:0/Music/Song%20One.mp3"}})), "ok");
  // All six arguments are required, even those whose value may be empty, such as SortCriteria.
  for (const char* name : {"ObjectID", "BrowseFlag", "Filter", "StartingIndex", "RequestedCount", "SortCriteria"})
    EXPECT_EQ(code(browse_arguments({}, {name})), "402") << name;
  struct Case {
    const char* name;
    const char* value;
    const char* expected;
  };
  // A bad object id is 701, a bad number 402 and an unknown sort order 709. An empty ObjectID is a
  // 701, while a missing one is a 402. Escapes are decoded before the check, so %2e%2e is refused
  // as "..". Numbers may carry a plus sign and go up to 4294967295, the largest 32-bit value; one
  // more is refused, not wrapped. The sort order needs its sign.
  const Case cases[] = {
      {"ObjectID", "x:1", "701"},        {"ObjectID", "", "701"},         {"ObjectID", "r:", "701"},
      {"ObjectID", "r:0/%zz", "701"},    {"ObjectID", "r:0/%2e%2e", "701"}, {"ObjectID", "-1", "701"},
      {"StartingIndex", "+7", "ok"},     {"StartingIndex", "+", "402"},   {"StartingIndex", "-1", "402"},
      {"StartingIndex", "4294967295", "ok"}, {"StartingIndex", "4294967296", "402"},
      {"RequestedCount", " 1", "402"},   {"RequestedCount", "", "402"},
      {"SortCriteria", "+dc:title", "ok"}, {"SortCriteria", "-dc:title", "ok"},
      {"SortCriteria", "+upnp:class", "709"}, {"SortCriteria", "dc:title", "709"},
      // Any flag text is taken here; the action refuses it once the object is known.
      {"BrowseFlag", "Other", "ok"},
  };
  for (const Case& c : cases) EXPECT_EQ(code(browse_arguments({{c.name, c.value}})), c.expected) << c.name << "=" << c.value;
  // The object id is looked at before a missing flag.
  EXPECT_EQ(code(browse_arguments({{"ObjectID", "x:1"}}, {"BrowseFlag"})), "701");
}

TEST(MediaBrowse, ObjectIdsEncodeSegments) {
  // No segments at all means the root, whose id is "0" without the "r:" prefix.
  EXPECT_EQ(object_id_for_segments({}), "0");
  const std::vector<std::string> segments{"0", "Music", "Song One.mp3", "ü~-._"};
  // Each segment is encoded by itself and the slashes between them stay. The letter ü becomes its
  // two UTF-8 bytes, C3 BC, while ~ - . _ are left as they are.
  EXPECT_EQ(object_id_for_segments(segments), "r:0/Music/Song%20One.mp3/%C3%BC~-._");
}

constexpr std::string_view kId = "0123456789abcdef0123456789abcdef0123456789abcdef";
// Has the same share id as the hrefs in these tests. What follows that id in an href is appended
// here to make the stream address.
const std::string kStream = "http://192.168.1.10:40001/_tx/" + std::string(kId) + "/stream/";
constexpr std::string_view kDlna = "DLNA.ORG_OP=01;DLNA.ORG_CI=0;DLNA.ORG_FLAGS=01700000000000000000000000000000";

using media_test_support::unescape;

TEST(MediaBrowse, DidlEntriesByClass) {
  const std::string href_base = "/" + std::string(kId) + "/";
  // The part of the href after the share id serves twice: behind "r:" as the item's id, and behind
  // the stream base as its address. It is already percent-encoded and must not be encoded again.
  EXPECT_EQ(render_didl_entry({"Song One.mp3", href_base + "0/Music/Song%20One.mp3", 4096, false}, kStream, kId,
                              "r:0/Music"),
            "<item id=\"r:0/Music/Song%20One.mp3\" parentID=\"r:0/Music\" restricted=\"1\"><dc:title>Song One.mp3"
            "</dc:title><upnp:class>object.item.audioItem.musicTrack</upnp:class><res protocolInfo=\"http-get:*:"
            "audio/mpeg:" + std::string(kDlna) + "\" size=\"4096\">" + kStream + "0/Music/Song%20One.mp3</res></item>");
  // The folder's closing slash is dropped from its id, and a container gets no res element. The
  // title is escaped for XML while the id keeps its percent encoding.
  EXPECT_EQ(render_didl_entry({"Tom & \"Jerry\"", href_base + "0/Tom%20%26%20%22Jerry%22/", 0, true}, kStream, kId, "0"),
            "<container id=\"r:0/Tom%20%26%20%22Jerry%22\" parentID=\"0\" restricted=\"1\"><dc:title>Tom &amp; "
            "&quot;Jerry&quot;</dc:title><upnp:class>object.container.storageFolder</upnp:class></container>");
  // Cuts the class and the MIME type out of a rendered item. The offsets 12 and 11 are the lengths
  // of the opening class tag and of "http-get:*:", and the type ends where ":DLNA" begins.
  const auto item_class = [&](std::string name) {
    const std::string entry = render_didl_entry({name, href_base + "0/" + name, 1, false}, kStream, kId, "r:0");
    const auto begin = entry.find("<upnp:class>") + 12;
    return entry.substr(begin, entry.find("</upnp:class>") - begin) + " " +
           entry.substr(entry.find("http-get:*:") + 11, entry.find(":DLNA") - entry.find("http-get:*:") - 11);
  };
  // The extension is matched without regard to case. A subtitle file still renders, with the plain
  // item class.
  EXPECT_EQ(item_class("a.MP4"), "object.item.videoItem video/mp4");
  EXPECT_EQ(item_class("a.jpg"), "object.item.imageItem.photo image/jpeg");
  EXPECT_EQ(item_class("a.srt"), "object.item application/x-subrip");
  // An href outside the share gives an empty relative path.
  EXPECT_NE(render_didl_entry({"x.mp3", "/other/x.mp3", 1, false}, kStream, kId, "0").find("id=\"r:\""),
            std::string::npos);
}

// A folder with three files and a subfolder, in the listing's order.
std::vector<ListingEntry> sample_folder() {
  const std::string base = "/" + std::string(kId) + "/0/f/";
  return {{"sub", base + "sub/", 0, true},
          {"A.jpg", base + "A.jpg", 10, false},
          {"b.MP4", base + "b.MP4", 20, false},
          {"notes.txt", base + "notes.txt", 30, false}};
}

// Collects the titles in the order they are rendered. The answer must begin with the Result tag,
// whose 8 characters are skipped. One layer of escaping is taken off, so a title with an ampersand
// would still read as its entity.
std::vector<std::string> titles_of(const std::string& result) {
  std::vector<std::string> titles;
  const std::string didl = unescape(result.substr(8, result.find("</Result>") - 8));
  for (std::size_t at = didl.find("<dc:title>"); at != std::string::npos; at = didl.find("<dc:title>", at + 1))
    titles.push_back(didl.substr(at + 10, didl.find("</dc:title>", at) - at - 10));
  return titles;
}

// Gives the two counts as "returned/total", so "1/3" is one entry on this page out of three in
// all.
std::string counts_of(const std::string& result) {
  const auto number = [&](std::string_view tag) {
    const std::string open = "<" + std::string(tag) + ">";
    const auto begin = result.find(open) + open.size();
    return result.substr(begin, result.find("</" + std::string(tag) + ">") - begin);
  };
  return number("NumberReturned") + "/" + number("TotalMatches");
}

TEST(MediaBrowse, ChildrenAreMediaAndFoldersSortedAndPaged) {
  const auto folder = sample_folder();
  // Goes through the real argument check first. An override that is refused makes std::get throw
  // instead of running with odd values.
  const auto run = [&](std::map<std::string, std::string> overrides) {
    auto arguments = std::get<BrowseArguments>(read_browse_arguments(browse_arguments(std::move(overrides))));
    return browse_children(folder, arguments, kStream, kId);
  };
  struct Case {
    std::map<std::string, std::string> overrides;
    std::vector<std::string> titles;
    std::string counts;
  };
  // notes.txt is left out before paging, so index 2 is b.MP4 and the total is 3, not 4. Without a
  // sort order the listing's own order stays, folder first; with one, folders are sorted among the
  // files by title. A start past the end is an empty page, not a fault.
  const std::vector<Case> cases{
      {{}, {"sub", "A.jpg", "b.MP4"}, "3/3"},
      {{{"SortCriteria", "+dc:title"}}, {"A.jpg", "b.MP4", "sub"}, "3/3"},
      {{{"SortCriteria", "-dc:title"}}, {"sub", "b.MP4", "A.jpg"}, "3/3"},
      {{{"StartingIndex", "2"}}, {"b.MP4"}, "1/3"},
      {{{"StartingIndex", "1"}, {"RequestedCount", "1"}}, {"A.jpg"}, "1/3"},
      {{{"StartingIndex", "5"}}, {}, "0/3"},
  };
  for (const Case& c : cases) {
    const std::string result = run(c.overrides);
    EXPECT_EQ(titles_of(result), c.titles);
    EXPECT_EQ(counts_of(result), c.counts);
  }
  // The object asked for becomes the parentID of its children, which the last check looks for.
  const std::string result = run({{"ObjectID", "r:0/f"}});
  EXPECT_TRUE(result.starts_with("<Result>&lt;DIDL-Lite xmlns=&quot;urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/&quot; "
                                 "xmlns:dc=&quot;http://purl.org/dc/elements/1.1/&quot; xmlns:upnp=&quot;"
                                 "urn:schemas-upnp-org:metadata-1-0/upnp/&quot;&gt;"))
      << result;
  EXPECT_TRUE(result.ends_with("&lt;/DIDL-Lite&gt;</Result><NumberReturned>3</NumberReturned><TotalMatches>3"
                               "</TotalMatches><UpdateID>0</UpdateID>"));
  EXPECT_NE(unescape(result).find("parentID=\"r:0/f\""), std::string::npos);
}

TEST(MediaBrowse, SortingFoldsFullUnicodeCaseAndKeepsTies) {
  // By bytes alone Ébc would come before éa, since the capital has the lower code; folded, the
  // second letter decides. The accent still counts, so both come after ea. E.mp3 and e.mp3 are
  // equal once folded and test how ties are kept.
  std::vector<ListingEntry> entries{{"Ébc.mp3", "", 1, false}, {"éa.mp3", "", 1, false}, {"E.mp3", "", 1, false},
                                   {"e.mp3", "", 1, false},   {"ea.mp3", "", 1, false}};
  auto arguments = std::get<BrowseArguments>(read_browse_arguments(browse_arguments({{"SortCriteria", "+dc:title"}})));
  EXPECT_EQ(titles_of(browse_children(entries, arguments, kStream, kId)),
            (std::vector<std::string>{"E.mp3", "e.mp3", "ea.mp3", "éa.mp3", "Ébc.mp3"}));
  // Descending is the exact reverse of the ascending order, ties included: e.mp3 now stands before
  // E.mp3.
  arguments.sort = BrowseSort::TitleDescending;
  EXPECT_EQ(titles_of(browse_children(entries, arguments, kStream, kId)),
            (std::vector<std::string>{"Ébc.mp3", "éa.mp3", "ea.mp3", "e.mp3", "E.mp3"}));
}

TEST(MediaBrowse, PagesHoldAtMostTenThousand) {
  std::vector<ListingEntry> entries;
  for (int i = 0; i < 10'050; ++i) entries.push_back({std::to_string(i) + ".mp3", "", 1, false});
  constexpr std::size_t kRoomy = std::size_t{64} << 20;  // the count alone bounds the page
  // A count of 0 asks for everything. That, the limit itself and the largest number accepted all
  // give 10,000 entries, while the total still reports 10,050.
  for (const char* count : {"0", "10000", "4294967295"}) {
    auto arguments = std::get<BrowseArguments>(read_browse_arguments(browse_arguments({{"RequestedCount", count}})));
    EXPECT_EQ(counts_of(browse_children(entries, arguments, kStream, kId, kRoomy)), "10000/10050") << count;
  }
  // A count just under the limit is kept as asked.
  auto arguments = std::get<BrowseArguments>(read_browse_arguments(browse_arguments({{"RequestedCount", "9999"}})));
  EXPECT_EQ(counts_of(browse_children(entries, arguments, kStream, kId, kRoomy)), "9999/10050");
}

// A page stops at its byte bound with fewer entries than asked; paging on
// from NumberReturned reaches every entry once, in order. One entry larger
// than the bound still makes a page.
TEST(MediaBrowse, PagesStopAtTheirByteBound) {
  std::vector<ListingEntry> entries;
  for (int i = 0; i < 200; ++i) entries.push_back({fmt::format("{:03}.mp3", i), "", 1, false});
  constexpr std::size_t kBound = 16 * 1024;
  std::vector<std::string> seen;
  for (int pages = 0; seen.size() < entries.size(); ++pages) {
    // With at least one entry a page, 200 entries take at most 200 pages, so going beyond that
    // means a page came back empty.
    ASSERT_LT(pages, 200) << "paging made no progress";
    // The next start is the number of entries seen so far, just as a client would page on from
    // NumberReturned. A skipped or repeated entry would show in the comparison after the loop.
    auto arguments = std::get<BrowseArguments>(
        read_browse_arguments(browse_arguments({{"StartingIndex", std::to_string(seen.size())}})));
    const std::string result = browse_children(entries, arguments, kStream, kId, kBound);
    // Measured while still escaped, because the bound applies to the text as it is sent, without
    // the Result tags and the counts.
    const std::string didl = result.substr(8, result.find("</Result>") - 8);
    EXPECT_LE(didl.size(), kBound);
    const auto titles = titles_of(result);
    ASSERT_FALSE(titles.empty());
    EXPECT_LT(titles.size(), entries.size());
    EXPECT_EQ(counts_of(result), fmt::format("{}/200", titles.size()));
    seen.insert(seen.end(), titles.begin(), titles.end());
  }
  for (std::size_t i = 0; i < entries.size(); ++i) EXPECT_EQ(seen[i], entries[i].name);
  auto arguments = std::get<BrowseArguments>(read_browse_arguments(browse_arguments({})));
  // No entry fits in one byte, yet one is returned. Without that rule a client could not get past
  // an entry larger than the bound.
  EXPECT_EQ(counts_of(browse_children(entries, arguments, kStream, kId, 1)), "1/200");
  // The bound in use keeps an answer near 2 MiB however many entries are asked for.
  std::vector<ListingEntry> many;
  // Titles of 204 characters come to about 2 MB for 10,000 entries before any markup, so the byte
  // bound has to end the page ahead of the count.
  for (int i = 0; i < 10'000; ++i) many.push_back({fmt::format("{:0200}.mp3", i), "", 1, false});
  const std::string full = browse_children(many, arguments, kStream, kId);
  // The 256 bytes leave room for what surrounds the DIDL: the Result tags, both counts and the
  // update id.
  EXPECT_LE(full.size(), kBrowsePageBytes + 256);
  EXPECT_LT(std::stoul(counts_of(full)), 10'000u);
}

TEST(MediaBrowse, ContainerMetadataCountsMediaAndFolders) {
  auto top = std::get<BrowseArguments>(read_browse_arguments(browse_arguments({{"BrowseFlag", "BrowseMetadata"}})));
  // The root has the fixed parent "-1". Its childCount is 3 because notes.txt is not counted, as
  // in a listing of its children. The answer describes one object, so both counts are 1 whatever
  // the folder holds.
  EXPECT_EQ(unescape(browse_container(sample_folder(), "Shared files", top)),
            "<Result><DIDL-Lite xmlns=\"urn:schemas-upnp-org:metadata-1-0/DIDL-Lite/\" "
            "xmlns:dc=\"http://purl.org/dc/elements/1.1/\" xmlns:upnp=\"urn:schemas-upnp-org:metadata-1-0/upnp/\">"
            "<container id=\"0\" parentID=\"-1\" restricted=\"1\" childCount=\"3\"><dc:title>Shared files</dc:title>"
            "<upnp:class>object.container.storageFolder</upnp:class></container></DIDL-Lite></Result>"
            "<NumberReturned>1</NumberReturned><TotalMatches>1</TotalMatches><UpdateID>0</UpdateID>");
  auto nested = std::get<BrowseArguments>(read_browse_arguments(
      browse_arguments({{"BrowseFlag", "BrowseMetadata"}, {"ObjectID", "r:0/%41%20b/c"}})));
  const std::string result = unescape(browse_container({}, "c", nested));
  // The id is given back just as it was asked, with %41 left alone. The parent is built again from
  // the decoded segments, so there the same bytes read A%20b.
  EXPECT_NE(result.find("<container id=\"r:0/%41%20b/c\" parentID=\"r:0/A%20b\" restricted=\"1\" childCount=\"0\">"),
            std::string::npos)
      << result;
}

}  // namespace media_control_test
}  // namespace tx::share
