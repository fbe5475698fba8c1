// libarchive turns entry names into the character set of the calling
// thread's locale. This process keeps the C locale, where every name beyond
// ASCII fails to convert (7z stores names as UTF-16, RAR 5 as UTF-8) and the
// header read fails with it. Calls into libarchive that meet names run under
// this guard: it sets a UTF-8 locale on the current thread only, so names come
// out as UTF-8 while the process's locale, other threads and other libraries
// stay as they were.
#pragma once

#include <locale.h>

namespace tx::archive {

class Utf8ThreadLocale {
 public:
  Utf8ThreadLocale();
  ~Utf8ThreadLocale();
  Utf8ThreadLocale(const Utf8ThreadLocale&) = delete;
  Utf8ThreadLocale& operator=(const Utf8ThreadLocale&) = delete;

 private:
  // The thread's locale before the guard, or null when none was set (no
  // UTF-8 locale on this system: names beyond ASCII then fail as before).
  locale_t previous_ = nullptr;
};

}  // namespace tx::archive
