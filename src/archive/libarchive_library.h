// libarchive, loaded the first time a 7z or RAR archive is read. Linked in,
// it and the libraries it pulls (XML, Unicode tables, a second crypto
// library, compressors) were mapped and relocated at every start of every
// process — a fifth of the headless host's start — though most runs never
// open such an archive.
#pragma once

#include <archive.h>
#include <archive_entry.h>

#include <string>

namespace tx::archive {

struct LibarchiveLibrary {
  struct ::archive* (*read_new)();
  int (*read_support_format_7zip)(struct ::archive*);
  int (*read_support_format_rar)(struct ::archive*);
  int (*read_support_format_rar5)(struct ::archive*);
  int (*read_open_fd)(struct ::archive*, int, size_t);
  int (*read_next_header)(struct ::archive*, struct ::archive_entry**);
  la_ssize_t (*read_data)(struct ::archive*, void*, size_t);
  int (*read_data_skip)(struct ::archive*);
  int (*read_free)(struct ::archive*);
  const char* (*error_string)(struct ::archive*);
  const char* (*entry_pathname)(struct ::archive_entry*);
  const char* (*entry_pathname_utf8)(struct ::archive_entry*);
  __LA_MODE_T (*entry_filetype)(struct ::archive_entry*);
  const char* (*entry_hardlink)(struct ::archive_entry*);
  la_int64_t (*entry_size)(struct ::archive_entry*);
  int (*entry_size_is_set)(struct ::archive_entry*);
};

// The loaded library, or null when it cannot be loaded (then it is tried
// again on the next call). Safe to call from any thread.
const LibarchiveLibrary* libarchive_library();

// Why the last load failed, for the error a reader gives.
std::string libarchive_load_failure();

}  // namespace tx::archive
