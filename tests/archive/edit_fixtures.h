// Archives for the edit tests: one whose members use four methods (two that
// libzip cannot write) and Unix modes, a one-line-a-member description that
// shows any change of what a member stores, and the tools' verdicts.
#pragma once

#include <sys/wait.h>

#include <cstdlib>
#include <string>

#include <fmt/format.h>

#include "archive_fixtures.h"

namespace tx::archive::test {

// name, method, time, mode, CRC, stored size and a digest of the stored bytes.
inline std::string describe_members(const ArchiveFolder& folder, const std::string& archive) {
  const std::string script = folder.file(
      "describe.py",
      "import zipfile,sys,hashlib\n"
      "z=zipfile.ZipFile(sys.argv[1])\n"
      "f=open(sys.argv[1],'rb')\n"
      "for i in z.infolist():\n"
      "  f.seek(i.header_offset+26); n,e=[int.from_bytes(f.read(2),'little') for _ in (0,1)]\n"
      "  f.seek(i.header_offset+30+n+e); d=hashlib.sha1(f.read(i.compress_size)).hexdigest()\n"
      "  print(i.filename,i.compress_type,i.date_time,oct(i.external_attr>>16),i.CRC,i.compress_size,d)\n");
  const std::string out = folder.path("described.txt");
  ArchiveFolder::run(fmt::format("python3 {} {} > {}", shell_quote(script), shell_quote(archive), shell_quote(out)));
  return read_file(out);
}

// The lines of `described` whose member name is not `name` and lies not below it.
inline std::string describe_without(const std::string& described, const std::string& name) {
  std::string kept;
  std::size_t start = 0;
  while (start < described.size()) {
    const std::size_t end = described.find('\n', start);
    const std::string line = described.substr(start, end - start + 1);
    const std::string member = line.substr(0, line.find(' '));
    if (member != name && !member.starts_with(name + "/")) kept += line;
    start = end == std::string::npos ? described.size() : end + 1;
  }
  return kept;
}

// Members in four methods, two of which libzip cannot write, with Unix
// modes, all dated 2019-06-30 23:59:58.
inline std::string mixed_archive(const ArchiveFolder& folder, std::string_view name = "mixed.zip") {
  const std::string script = folder.file(
      "mixed.py",
      "import zipfile,sys\n"
      "z=zipfile.ZipFile(sys.argv[1],'w')\n"
      "for name,method,mode,data in [('stored.txt',zipfile.ZIP_STORED,0o100755,b'plain'*50),\n"
      "  ('docs/','stored',0o40700,b''),\n"
      "  ('docs/deflated.txt',zipfile.ZIP_DEFLATED,0o100600,b'deflate me '*300),\n"
      "  ('docs/lzma.bin',zipfile.ZIP_LZMA,0o100644,bytes(range(256))*40),\n"
      "  ('bz.txt',zipfile.ZIP_BZIP2,0,b'bzip2 '*100)]:\n"
      "  i=zipfile.ZipInfo(name,(2019,6,30,23,59,58)); i.external_attr=mode<<16\n"
      "  i.compress_type=zipfile.ZIP_STORED if method=='stored' else method\n"
      "  z.writestr(i,data)\n"
      "z.close()\n");
  const std::string archive = folder.path(name);
  ArchiveFolder::run(fmt::format("python3 {} {}", shell_quote(script), shell_quote(archive)));
  return archive;
}

// unzip, 7zz and bsdtar each accept the archive. unzip knows no LZMA and
// says so with its own exit code (81), which counts as accepting the rest.
inline bool tools_accept(const std::string& archive, std::string* refused_by = nullptr) {
  for (const std::string_view tool : {"unzip -tqq", "7zz t -bso0 -bsp0", "bsdtar -tvf"}) {
    const std::string said = archive + ".said";
    const int status =
        std::system(fmt::format("{} {} >{} 2>&1", tool, shell_quote(archive), shell_quote(said)).c_str());
    const bool unsupported_only = tool.starts_with("unzip") && WIFEXITED(status) && WEXITSTATUS(status) == 81;
    if (status != 0 && !unsupported_only) {
      if (refused_by) *refused_by = fmt::format("{}: {}", tool, read_file(said));
      return false;
    }
  }
  return true;
}

}  // namespace tx::archive::test
