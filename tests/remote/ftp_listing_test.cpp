// Listing lines of the three forms servers send, and the lines none takes.
#include "remote/ftp_listing.h"

#include <gtest/gtest.h>

#include <ostream>

namespace tx::remote {

// Failures show the entry, not its bytes.
inline void PrintTo(const RemoteEntry& entry, std::ostream* out) {
  *out << '{' << entry.name << ", " << (entry.is_dir ? "folder" : "file") << ", " << entry.size << ", \""
       << entry.modified << "\"}";
}

namespace {

using namespace std::chrono_literals;

struct LineCase {
  const char* name;
  const char* line;
  RemoteEntry entry;
  friend void PrintTo(const LineCase& c, std::ostream* out) { *out << '"' << c.line << '"'; }
};

class FtpListingLine : public testing::TestWithParam<LineCase> {};

TEST_P(FtpListingLine, ReadsAsOneEntry) {
  const auto listing = parse_ftp_listing(GetParam().line, 2024y);
  ASSERT_EQ(listing.entries.size(), 1u) << GetParam().line;
  EXPECT_EQ(listing.entries[0], GetParam().entry);
}

INSTANTIATE_TEST_SUITE_P(
    Forms, FtpListingLine,
    testing::Values(
        // Unix long listings: a year, or a time of day in the current year.
        LineCase{"UnixYear", "-rw-r--r--   1 owner group   1234 Mar 14  2021 notes.txt",
                 {"notes.txt", false, 1234, "2021-03-14 00:00:00"}},
        LineCase{"UnixTimeOfDay", "drwxr-sr-x 2 owner group 4096 Dec 1 09:05 my folder", {"my folder", true, 4096, "2024-12-01 09:05:00"}},
        LineCase{"UnixSpecialModes", "-rwsr-xr-T 1 0 0 7 feb 29 23:59 x", {"x", false, 7, "2024-02-29 23:59:00"}},
        // A link is not a folder, and its name ends before the arrow.
        LineCase{"UnixLink", "lrwxrwxrwx 1 owner group 9 Jan 02 2020 docs -> /srv/docs", {"docs", false, 9, "2020-01-02 00:00:00"}},
        // DOS listings, with and without a blank before AM/PM, commas in sizes.
        LineCase{"DosFolder", "03-14-21  09:26AM       <DIR>          Program Files",
                 {"Program Files", true, 0, "2021-03-14 09:26:00"}},
        LineCase{"DosBlankBeforeMeridiem", "12-31-99 12:05 AM 1,234,567 old.log", {"old.log", false, 1234567, "1999-12-31 00:05:00"}},
        LineCase{"DosNoon", "01-02-68  12:00PM              5 noon.txt", {"noon.txt", false, 5, "2068-01-02 12:00:00"}},
        // Fact lines; a name that holds ";" and "=" stays whole.
        LineCase{"Facts", "type=file;size=120;modify=20210314092600;unix.mode=0644; report.pdf",
                 {"report.pdf", false, 120, "2021-03-14 09:26:00"}},
        LineCase{"FactFolder", "type=dir;modify=19991231235959; sub", {"sub", true, 0, "1999-12-31 23:59:59"}},
        LineCase{"FactNameWithSemicolon", "Type=dir;UNIX.mode=07555;size=3; a;b=c", {"a;b=c", false, 3, "1970-01-01 00:00:00"}},
        // A summary line is taken by the fact form: a file of that name at 1970.
        LineCase{"SummaryLine", "total 12", {"total 12", false, 0, "1970-01-01 00:00:00"}},
        // Facts a fact line cannot take: the whole trimmed line, no time.
        LineCase{"UnknownType", "type=socket;size=1; odd", {"type=socket;size=1; odd", false, 0, ""}},
        LineCase{"SizeNotANumber", "type=file;size=12k; big  ", {"type=file;size=12k; big", false, 0, ""}},
        LineCase{"TimeWithFraction", "type=file;modify=20210314092600.123; frac", {"type=file;modify=20210314092600.123; frac", false, 0, ""}},
        LineCase{"ModeTooLong", "type=file;unix.mode=12345; m", {"type=file;unix.mode=12345; m", false, 0, ""}},
        LineCase{"InvalidMonth", "type=dir;modify=20211340000000; d", {"type=dir;modify=20211340000000; d", false, 0, ""}},
        // An unparsed line that begins with "d" lists as a folder.
        LineCase{"UnparsedFolder", "d=1;type=weird; x", {"d=1;type=weird; x", true, 0, ""}}),
    [](const testing::TestParamInfo<LineCase>& info) { return std::string(info.param.name); });

TEST(FtpListing, SkipsDotsAndEmptyLinesButCountsEveryLine) {
  const auto listing = parse_ftp_listing(
      "drwxr-xr-x 2 o g 4096 Jan 1 2020 .\r\n"
      "drwxr-xr-x 2 o g 4096 Jan 1 2020 ..\r\n"
      "\r\n"
      "type=cdir; .\n"
      "-rw-r--r-- 1 o g 3 Jan 1 2020 a\r\n"
      "..\n"
      "b",
      2024y);
  EXPECT_EQ(listing.line_count, 7u);
  ASSERT_EQ(listing.entries.size(), 2u);
  EXPECT_EQ(listing.entries[0].name, "a");
  EXPECT_EQ(listing.entries[1].name, "b");
}

// A name comes from the server and is joined to the listed folder by the
// interface: only one path component may list. Every form and the unparsed
// line are held to it; the line count still counts the lines left out.
TEST(FtpListing, NamesThatAreNotOneComponentAreLeftOut) {
  const std::string nul_name("-rw-r--r-- 1 o g 3 Jan 1 2020 a\0b", 33);
  const struct {
    const char* name;
    std::string line;
  } left_out[] = {
      {"unix parent path", "-rw-r--r-- 1 o g 3 Jan 1 2020 ../../escape.txt"},
      {"unix absolute", "-rw-r--r-- 1 o g 3 Jan 1 2020 /etc/abs.txt"},
      {"unix link to parent", "lrwxrwxrwx 1 o g 3 Jan 1 2020 ../up -> /"},
      {"dos slash", "03-14-21  09:26AM  12 a/b/slash.txt"},
      {"dos dots between", "03-14-21  09:26AM  <DIR>  dosdir/../x"},
      {"fact parents", "type=dir;modify=20200101000000; ../.."},
      {"fact absolute folder", "type=cdir;modify=20200101000000; /pub"},
      {"unparsed", "odd line ../x"},
      {"nul", nul_name},
  };
  for (const auto& c : left_out) {
    const auto listing = parse_ftp_listing(c.line, 2024y);
    EXPECT_EQ(listing.line_count, 1u) << c.name;
    EXPECT_TRUE(listing.entries.empty()) << c.name << ": " << listing.entries.front().name;
  }
  // A backslash and a lone CR are part of the name, and a CR ends no line.
  const auto kept = parse_ftp_listing("-rw-r--r-- 1 o g 3 Jan 1 2020 back\\slash\r\n"
                                      "-rw-r--r-- 1 o g 4 Jan 1 2020 one\rentry\r\n",
                                      2024y);
  EXPECT_EQ(kept.line_count, 2u);
  EXPECT_EQ(kept.entries, (std::vector<RemoteEntry>{{"back\\slash", false, 3, "2020-01-01 00:00:00"},
                                                   {"one\rentry", false, 4, "2020-01-01 00:00:00"}}));
}

TEST(FtpListing, InvalidDatesFallToTheNextForm) {
  // February 30th is no Unix date: the fact form lists the whole line.
  const auto listing = parse_ftp_listing("-rw-r--r-- 1 o g 3 Feb 30 2021 x", 2024y);
  ASSERT_EQ(listing.entries.size(), 1u);
  EXPECT_EQ(listing.entries[0], (RemoteEntry{"-rw-r--r-- 1 o g 3 Feb 30 2021 x", false, 0, "1970-01-01 00:00:00"}));
}

}  // namespace
}  // namespace tx::remote
