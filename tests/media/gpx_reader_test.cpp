// GPX into the map's document: what is read, what is skipped, every limit
// at its edge, numbers, and the JSON the map receives.
#include "media/gpx_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <string>
#include <vector>

#include "test_support/files.h"
#include "test_support/temp_dir.h"

namespace tx::media {
namespace gpx_test {

// This default namespace reaches every unprefixed element in a body, so a test that wants an
// element outside GPX must undo it with xmlns="".
constexpr std::string_view kHeader = R"(<gpx xmlns="http://www.topografix.com/GPX/1/1" version="1.1">)";

std::string gpx(std::string_view body) { return std::string(kHeader) + std::string(body) + "</gpx>"; }

// Folds both outcomes into one string, the document's JSON or "err " and the error text, so
// refusals and successes can share one equality check.
std::string parsed_json(std::string_view bytes) {
  auto document = parse_gpx_document(bytes);
  if (!document) return "err " + document.error().text();
  return json::to_text(*document);
}

TEST(GpxReader, ReadsWaypointsRoutesAndTrackSegmentsInDocumentOrder) {
  // The skipped parts would show if they were read: the waypoint in metadata would add a point,
  // and the x and y coordinates in extensions would fail the parse. Both waypoints have two names
  // because the first one counts even when it is empty.
  const std::string text = gpx(R"(
    <metadata><name>ignored</name><wpt lat="1" lon="1"/></metadata>
    <wpt lat="48.5" lon="-2.25"><ele>0</ele><name>Say "hi"
é</name><time>2024-01-02T03:04:05Z</time><name>second</name></wpt>
    <trk><name>Walk</name>
      <trkseg><trkpt lat="1" lon="2"><ele></ele></trkpt><trkpt lat="-1e1" lon="+.5"><ele>-12.5</ele></trkpt></trkseg>
      <trkseg/>
    </trk>
    <rte><rtept lat="0" lon="180"/><name>Back</name></rte>
    <wpt lat="-90" lon="0"><name></name><name>later</name></wpt>
    <trk><name>no segments</name></trk>
    <extensions><rtept lat="x" lon="y"/></extensions>
    <wpt xmlns="" lat="5" lon="5"/>
  )");
  // The track gives one line per segment, both named Walk, and the empty segment still gives a
  // line without points; a track with no segments gives none. The route gets its name although it
  // follows the point. An elevation of 0 stays 0.0, while an empty or absent one is null.
  EXPECT_EQ(parsed_json(text),
            R"({"points":[{"latitude":48.5,"longitude":-2.25,"altitude":0.0,"time":"2024-01-02T03:04:05Z",)"
            R"("name":"Say \"hi\"\né"},{"latitude":-90.0,"longitude":0.0,"altitude":null,"time":null,"name":null}],)"
            R"("lines":[{"kind":"track","name":"Walk","points":[{"latitude":1.0,"longitude":2.0,"altitude":null,)"
            R"("time":null,"name":null},{"latitude":-10.0,"longitude":0.5,"altitude":-12.5,"time":null,"name":null}]},)"
            R"({"kind":"track","name":"Walk","points":[]},{"kind":"route","name":"Back","points":[{"latitude":0.0,)"
            R"("longitude":180.0,"altitude":null,"time":null,"name":null}]}]})");
}

TEST(GpxReader, NamespacesDecideWhichElementsCount) {
  // A namespace-less root reads namespace-less elements only, and a
  // namespaced one only its own; GPX 1.0 is accepted like 1.1.
  EXPECT_EQ(parse_gpx_document(R"(<gpx><wpt lat="1" lon="2"/></gpx>)")->points.size(), 1u);
  // The prefix g is bound to GPX 1.0 and no default namespace is set, so the unprefixed wpt
  // belongs to none and is left out.
  EXPECT_EQ(parse_gpx_document(R"(<g:gpx xmlns:g="http://www.topografix.com/GPX/1/0"><g:wpt lat="1" lon="2"/>)"
                               R"(<wpt lat="3" lon="4"/></g:gpx>)")
                ->points.size(),
            1u);
  // Attributes in a namespace are not the coordinates.
  EXPECT_EQ(parsed_json(gpx(R"(<wpt xmlns:x="urn:x" x:lat="1" lon="2"/>)")), "err Missing GPX coordinate");
  // The namespace must match in full, so a trailing slash is enough to refuse the root. The kml
  // root fails by its element name, since a gpx root may also lack a namespace.
  for (const std::string_view other : {R"(<kml/>)", R"(<gpx xmlns="http://www.topografix.com/GPX/1/2"/>)",
                                       R"(<gpx xmlns="http://www.topografix.com/GPX/1/1/"/>)"})
    EXPECT_EQ(parsed_json(other), "err Not a supported GPX document") << other;
}

TEST(GpxReader, RefusesBadPointsWithTheFirstProblemInDocumentOrder) {
  struct Case {
    std::string_view body;
    std::string_view reply;
  };
  // Syntax and range have different messages: 91, Inf and 1e400 pass as numbers and fail as
  // coordinates, while a leading space or a lone dot is no number at all. The last row has two bad
  // points; the route point without lon stands first, so its message is returned and not the one
  // for latitude 99.
  const Case cases[] = {
      {R"(<wpt lon="1"/>)", "err Missing GPX coordinate"},
      {R"(<wpt lat=" 1" lon="1"/>)", "err Invalid GPX coordinate"},
      {R"(<wpt lat="1." lon="1e"/>)", "err Invalid GPX coordinate"},
      {R"(<wpt lat="." lon="1"/>)", "err Invalid GPX coordinate"},
      {R"(<wpt lat="0x10" lon="1"/>)", "err Invalid GPX coordinate"},
      {R"(<wpt lat="91" lon="1"/>)", "err Invalid geographic coordinates"},
      {R"(<wpt lat="Inf" lon="1"/>)", "err Invalid geographic coordinates"},
      {R"(<wpt lat="1" lon="-180.0001"/>)", "err Invalid geographic coordinates"},
      {R"(<wpt lat="1e400" lon="1"/>)", "err Invalid geographic coordinates"},
      {R"(<wpt lat="1" lon="1"><ele>abc</ele></wpt>)", "err Invalid GPX elevation"},
      {R"(<wpt lat="1" lon="1"><ele>NaN</ele></wpt>)", "err Invalid GPX elevation"},
      {R"(<rte><rtept lat="1" lon="1"/><rtept lat="2"/></rte><wpt lat="99" lon="0"/>)", "err Missing GPX coordinate"},
  };
  for (const Case& c : cases) EXPECT_EQ(parsed_json(gpx(c.body)), c.reply) << c.body;
  // Tiny numbers are zero rather than refused.
  EXPECT_EQ(parse_gpx_number("1e-400"), 0.0);
  // The number parser returns infinity as a valid result; the coordinate checks refuse it, as the
  // Inf row above shows.
  EXPECT_EQ(parse_gpx_number("-INFINITY"), -INFINITY);
  EXPECT_EQ(parse_gpx_number("+1.5E+2"), 150.0);
}

TEST(GpxReader, LimitsAtTheirEdges) {
  // Size: exactly 8 MiB is parsed, a byte more is not.
  std::string padded = gpx(R"(<wpt lat="1" lon="2"/>)");
  const std::string comment_open = "<!--";
  // The 7 is the comment's own markup, 4 characters to open and 3 to close. A comment after the
  // root is legal XML and adds no points.
  padded += comment_open + std::string(kGpxByteLimit - padded.size() - 7, 'x') + "-->";
  ASSERT_EQ(padded.size(), kGpxByteLimit);
  EXPECT_TRUE(parse_gpx_document(padded).has_value());
  EXPECT_EQ(parsed_json(padded + " "), "err GPX exceeds the 8 MiB limit");

  // Depth: a text node at depth 64 is refused, even inside extensions; 63 is fine.
  const auto nested = [](int elements, std::string_view inner) {
    // The root is at depth 1 and extensions at 2, so the deepest x is at 2 + elements: 61 gives
    // 63. Text inside that x lies one deeper, at 64, just as the 62nd x does.
    std::string open, close;
    for (int i = 0; i < elements; ++i) open += "<x>", close = "</x>" + close;
    return gpx("<extensions>" + open + std::string(inner) + close + "</extensions>");
  };
  EXPECT_TRUE(parse_gpx_document(nested(60, "")).has_value());   // deepest element at 62
  EXPECT_TRUE(parse_gpx_document(nested(61, "")).has_value());   // deepest element at 63
  EXPECT_EQ(parsed_json(nested(61, "t")), "err GPX nesting exceeds the limit");
  EXPECT_EQ(parsed_json(nested(62, "")), "err GPX nesting exceeds the limit");

  // Points: counted across waypoints, route points and those never read.
  std::string points;
  for (int i = 0; i < 99'999; ++i) points += R"(<trkpt lat="1" lon="2"/>)";
  // The rtept outside a route is the 100,000th point. It has no coordinates, yet the document is
  // accepted, because it is counted but not read.
  const std::string at_limit = gpx("<trk><trkseg>" + points + "</trkseg></trk><rtept/>");
  auto accepted = parse_gpx_document(at_limit);
  ASSERT_TRUE(accepted.has_value()) << accepted.error().text();
  EXPECT_EQ(accepted->lines[0].points.size(), 99'999u);
  // The wpt is point 100,001. It lacks coordinates too, but the reply must name the limit and not
  // the missing coordinate.
  EXPECT_EQ(parsed_json(gpx("<trk><trkseg>" + points + "</trkseg></trk><rtept/><wpt/>")),
            "err GPX exceeds the 100000 point limit");

  // Nodes: 600,000 is the XML reader's own limit.
  // The root and 599,999 empty elements make 600,000.
  std::string nodes;
  for (int i = 0; i < 599'998; ++i) nodes += "<a/>";
  EXPECT_TRUE(parse_gpx_document(gpx(nodes + "<a/>")).has_value());
  // The XML reader refuses node 600,001 itself, so its message arrives behind the same prefix as a
  // syntax error.
  EXPECT_TRUE(parsed_json(gpx(nodes + "<a/><a/>")).starts_with("err Invalid GPX: ")) << "node limit";
}

TEST(GpxReader, RefusesWhatIsNotPlainUtf8Xml) {
  // The length of 14 is needed because the UTF-16 bytes contain NULs, and the string would
  // otherwise end at the first one.
  EXPECT_EQ(parsed_json(std::string("\xFF\xFE<\0g\0p\0x\0/\0>\0", 14)), "err GPX must be UTF-8");
  EXPECT_EQ(parsed_json(R"(<!DOCTYPE gpx [<!ENTITY a "b">]><gpx/>)"),
            "err Invalid GPX: document type declarations are not allowed");
  EXPECT_TRUE(parsed_json("<gpx><wpt></gpx>").starts_with("err Invalid GPX: mismatched tag at line 1"));
  EXPECT_TRUE(parsed_json("").starts_with("err Invalid GPX: "));
  // A declared encoding does not change how the UTF-8 bytes are read.
  auto latin = parse_gpx_document("<?xml version=\"1.0\" encoding=\"ISO-8859-1\"?><gpx><wpt lat=\"1\" lon=\"2\">"
                                  "<name>\xC3\xA9</name></wpt></gpx>");
  ASSERT_TRUE(latin.has_value());
  // Read as ISO-8859-1, these two bytes would be two characters and come back as four UTF-8 bytes.
  EXPECT_EQ(latin->points[0].name, "\xC3\xA9");
  // Names are cut to 1,024 characters; white space stays as it is.
  const std::string long_name(1'030, 'n');
  auto cut = parse_gpx_document(gpx(R"(<wpt lat="1" lon="2"><name>)" + long_name + "</name><time> </time></wpt>"));
  EXPECT_EQ(cut->points[0].name, std::string(1'024, 'n'));
  EXPECT_EQ(cut->points[0].time, " ");
}

// gpsbabel reads the same points: waypoints, route points and track points,
// each with its altitude where one is given.
TEST(GpxReader, ReadsThePointsGpsbabelReads) {
  // An assertion, not a skip: without the tool the test fails here.
  ASSERT_EQ(std::system("command -v gpsbabel >/dev/null"), 0) << "gpsbabel is needed (scripts/setup installs it)";
  const std::string text = gpx(R"(<wpt lat="48.5" lon="-2.25"><ele>12.5</ele><name>W</name></wpt>)"
                               R"(<wpt lat="-0.000001" lon="0"/><rte><rtept lat="1.25" lon="3.5"/>)"
                               R"(<rtept lat="89.999999" lon="180"><ele>-430.5</ele></rtept></rte>)"
                               R"(<trk><trkseg><trkpt lat="-33.8688" lon="151.2093"><ele>-4</ele></trkpt></trkseg>)"
                               R"(<trkseg><trkpt lat="0.5" lon="-179.999999"/></trkseg></trk>)");
  test::TempDir dir;
  const auto file = dir.path() / "o.gpx";
  test::write_file(file, text);
  const auto document = parse_gpx_document(text).value();
  // Selects our points as the gpsbabel switch does: -w waypoints, -r route lines, -t the other
  // lines. For -t both comparisons must be false to be equal. Lines are joined into one list
  // because the CSV is flat: the two one-point track segments are compared as two rows.
  const auto points_of = [&](const char* kind) {
    std::vector<GeographicPoint> points;
    if (std::string_view(kind) == "-w") return document.points;
    for (const GeographicLine& line : document.lines)
      if ((line.kind == GeographicLineKind::Route) == (std::string_view(kind) == "-r"))
        points.insert(points.end(), line.points.begin(), line.points.end());
    return points;
  };
  for (const char* kind : {"-w", "-r", "-t"}) {
    const std::string command = std::string("gpsbabel ") + kind + " -i gpx -f " + file.string() + " -o unicsv -F -";
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::string csv;
    char buffer[4096];
    while (const std::size_t got = std::fread(buffer, 1, sizeof buffer, pipe)) csv.append(buffer, got);
    ::pclose(pipe);
    // "No,Latitude,Longitude[,Name][,Altitude]" then one line a point.
    std::vector<std::vector<std::string>> rows;
    std::size_t start = 0;
    while (start < csv.size()) {
      // Without a final line break find returns npos; min turns that into the end of the text, and
      // end + 1 then leaves the loop.
      const std::size_t end = std::min(csv.find('\n', start), csv.size());
      std::vector<std::string> cells;
      std::string cell;
      for (const char c : csv.substr(start, end - start)) {
        // Quotes are not interpreted, so names in the test data must not contain a comma. Dropping
        // the carriage return keeps the last header comparable.
        if (c == ',') {
          cells.push_back(cell);
          cell.clear();
        } else if (c != '\r') {
          cell.push_back(c);
        }
      }
      cells.push_back(cell);
      rows.push_back(cells);
      start = end + 1;
    }
    // Needed before the header is read from rows[0] and before rows.size() - 1, which would wrap
    // around on an empty list.
    ASSERT_FALSE(rows.empty()) << kind;
    // Columns are looked up by header because Name and Altitude are optional and shift the others;
    // npos marks an absent one.
    const auto column = [&](std::string_view name) {
      const auto at = std::find(rows[0].begin(), rows[0].end(), name);
      return at == rows[0].end() ? std::string::npos : static_cast<std::size_t>(at - rows[0].begin());
    };
    const std::vector<GeographicPoint> ours = points_of(kind);
    ASSERT_EQ(rows.size() - 1, ours.size()) << kind << "\n" << csv;
    for (std::size_t i = 0; i < ours.size(); ++i) {
      const auto& row = rows[i + 1];
      EXPECT_NEAR(ours[i].latitude, std::stod(row[column("Latitude")]), 1e-6) << kind << i;
      EXPECT_NEAR(ours[i].longitude, std::stod(row[column("Longitude")]), 1e-6) << kind << i;
      const std::size_t altitude = column("Altitude");
      // An absent altitude can show as a missing column, a short row or an empty cell.
      const bool has = altitude != std::string::npos && altitude < row.size() && !row[altitude].empty();
      EXPECT_EQ(ours[i].altitude.has_value(), has) << kind << i;
      if (has && ours[i].altitude) EXPECT_NEAR(*ours[i].altitude, std::stod(row[altitude]), 1e-6) << kind << i;
    }
  }
}

}  // namespace gpx_test
}  // namespace tx::media
