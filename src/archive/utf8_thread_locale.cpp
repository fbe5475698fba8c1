#include "archive/utf8_thread_locale.h"

namespace tx::archive {

namespace {

// Made once and kept for the life of the process: threads hold it while a
// guard lives, so it is never freed.
locale_t utf8_locale() {
  static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(nullptr));
  return locale;
}

}  // namespace

Utf8ThreadLocale::Utf8ThreadLocale() {
  if (const locale_t utf8 = utf8_locale()) previous_ = uselocale(utf8);
}

Utf8ThreadLocale::~Utf8ThreadLocale() {
  if (previous_ != nullptr) uselocale(previous_);
}

}  // namespace tx::archive
