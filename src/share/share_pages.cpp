/*
 * Renders the HTML pages of a share: listings, errors and the sign-in form. Built-in assets are
 * loaded once, translated once per language, and then combined with the rows by build_share_page,
 * through which every page passes. Rows are either ready-made markup or written straight into the
 * page by a callback, which spares a copy of a long listing. The gallery script is embedded
 * unchanged, because the page's content security policy names it by its digest. Text is escaped
 * before it reaches fill_placeholders, which inserts values as they are.
 */
#include "share/share_pages.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <memory>
#include <mutex>

#include <fmt/format.h>

#include "appcontext/app_content.h"
#include "platform/lowercase_text.h"
#include "share/share_response.h"
#include "share/web_locale.h"

namespace tx::share {

namespace {

struct PageAssets {
  std::string template_text;
  std::string gallery_markup;
  std::string script;
  std::string brand;
  std::string script_digest;  // SHA-256 of the script, base64
};

// A missing asset ends the process, since no page can be built without it; the key is printed
// first to tell which one it was.
std::string built_in(std::string_view key) {
  auto text = appcontext::built_in_assets().lookup_asset(key);
  if (!text) {
    std::fprintf(stderr, "built-in share asset %.*s\n", static_cast<int>(key.size()), key.data());
    std::abort();
  }
  return std::move(*text);
}

// Turns CRLF and a lone CR into one LF each: "a\r\nb\rc" becomes "a\nb\nc". HTML parsers do the
// same to a page before the browser hashes an inline script, so a CR left in would make the digest
// differ and the script would not run.
std::string with_lf_line_ends(std::string text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out.push_back('\n');
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out.push_back(text[i]);
    }
  }
  return out;
}

std::string sha256_base64(std::string_view text) {
  unsigned char digest[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
  // Base64 turns 32 bytes into 4 * 11 = 44 characters; the extra byte holds the terminating NUL
  // that EVP_EncodeBlock writes and leaves out of the length it returns.
  unsigned char encoded[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
  const int length = EVP_EncodeBlock(encoded, digest, SHA256_DIGEST_LENGTH);
  return std::string(reinterpret_cast<const char*>(encoded), static_cast<std::size_t>(length));
}

const PageAssets& page_assets() {
  // The static is initialised once even when several threads arrive together, and references into
  // it stay valid until the process exits.
  static const PageAssets assets = [] {
    PageAssets loaded;
    loaded.template_text = built_in("/share/page.html");
    loaded.gallery_markup = built_in("/share/gallery.html");
    loaded.script = fmt::format("{}\n{}", with_lf_line_ends(built_in("/share/photo-cache.js")),
                                with_lf_line_ends(built_in("/share/gallery.js")));
    loaded.brand = built_in("/icon.png");
    // Taken after the two scripts are joined, since the digest must cover exactly the text between
    // the script tags.
    loaded.script_digest = sha256_base64(loaded.script);
    return loaded;
  }();
  return assets;
}


std::string replace_all(std::string text, std::string_view from, std::string_view to) {
  // The search resumes behind the inserted text, so a replacement that itself contains the pattern
  // is not expanded again.
  for (std::size_t at = text.find(from); at != std::string::npos; at = text.find(from, at + to.size()))
    text.replace(at, from.size(), to);
  return text;
}

std::size_t count_occurrences(std::string_view text, std::string_view needle) {
  std::size_t count = 0;
  for (std::size_t at = text.find(needle); at != std::string_view::npos; at = text.find(needle, at + needle.size()))
    ++count;
  return count;
}

struct RowKind {
  std::string_view kind;
  std::string_view icon;
};

// The kind is more than a label: append_listing_row writes it as a CSS class and gives images and
// videos their data attributes by it. Folders are decided first, so a folder named "trip.jpg" does
// not become an image.
RowKind row_kind(const ListingEntry& entry) {
  if (entry.is_dir) return {"folder", "M3 7h6l2 2h10v11H3z M3 7V4h6l2 3"};
  const std::string_view type = top_level_type(content_type_for_path(entry.name));
  if (type == "image") return {"image", "M3 4h18v16H3z M3 16l5-5 4 4 3-3 6 6 M15 8h.01"};
  if (type == "video") return {"video", "M3 5h18v14H3z M10 9l5 3-5 3z"};
  if (type == "audio")
    return {"audio", "M10 17V5l10-2v12 M10 7l10-2 M10 17a3 3 0 1 1-3-3 M20 15a3 3 0 1 1-3-3"};
  return {"file", "M5 3h9l5 5v13H5z M14 3v6h5 M8 14h8 M8 17h6"};
}

// The page's texts as its script reads them: keys sorted, values as stored.
std::string page_messages(std::string_view language) {
  json::Value messages = json::Value::object();
  for (const auto& [key, value] : locale_catalog(language).items()) {
    if (auto selected = select_quick_server_web_messages(key, value))
      messages[selected->first] = std::move(selected->second);
  }
  // Invalid UTF-8 in a catalog is written as the replacement character, where the default handler
  // would throw.
  return messages.dump(-1, ' ', false, json::Value::error_handler_t::replace);
}

// The parts of a page that depend only on its language, made once per
// language: the catalogs are fixed for the process's life.
struct LanguageParts {
  std::string template_text;
  std::string gallery_block;
  std::string messages;  // escaped
  std::string empty_row;
  std::string back_text;  // escaped
  std::string items_text;
};

const LanguageParts& language_parts(std::string_view language) {
  static std::mutex lock;
  static std::map<std::string, std::unique_ptr<const LanguageParts>, std::less<>> made;
  // Held while the parts are made, so a language is prepared once and simultaneous first requests
  // for it wait. Entries are not erased or changed afterwards, so the returned reference remains
  // usable without the lock.
  std::lock_guard guard(lock);
  if (const auto found = made.find(language); found != made.end()) return *found->second;
  const PageAssets& assets = page_assets();
  auto parts = std::make_unique<LanguageParts>();
  parts->template_text = substitute_i18n(assets.template_text, language);
  // Only the markup is translated. Substituting anything inside the script would change its bytes,
  // and they would no longer match script_digest.
  parts->gallery_block =
      fmt::format("{}<script>{}</script>", substitute_i18n(assets.gallery_markup, language), assets.script);
  parts->messages = escape_html(page_messages(language));
  parts->empty_row = fmt::format(R"(<li class="empty">{}</li>)", escape_html(web_text(language, "empty")));
  parts->back_text = escape_html(web_text(language, "back"));
  // Left unescaped, unlike its neighbours: build_share_page puts the count in first and escapes
  // the result.
  parts->items_text = web_text(language, "items");
  return *made.emplace(std::string(language), std::move(parts)).first->second;
}

using RowsWriter = std::function<void(std::string&)>;

// Each of the seven placeholders replaced in one pass, straight into the
// page; inserted values are not searched again. ROWS is written in place.
void fill_placeholders(std::string& out, std::string_view page,
                       const std::array<std::pair<std::string_view, std::string_view>, 6>& values,
                       const RowsWriter& write_rows) {
  // Everything before this position has already been written to out.
  std::size_t at = 0;
  for (;;) {
    const std::size_t open = page.find("{{", at);
    if (open == std::string_view::npos) break;
    // Without a closing "}}" the name runs to the end of the page and closed is false, so the
    // braces are copied as text. For "{{TITLE}}" at position 10 the name has 5 characters and
    // after is 10 + 2 + 5 + 2 = 19.
    const std::string_view name = page.substr(open + 2, page.substr(open + 2).find("}}"));
    const std::size_t after = open + 2 + name.size() + 2;
    const bool closed = open + 2 + name.size() < page.size();
    if (closed && name == "ROWS") {
      out.append(page.substr(at, open - at));
      write_rows(out);
      at = after;
      continue;
    }
    bool replaced = false;
    for (const auto& [key, value] : values) {
      if (closed && name == key) {
        out.append(page.substr(at, open - at));
        out.append(value);
        at = after;
        replaced = true;
        break;
      }
    }
    if (!replaced) {
      // Only one brace is copied, so that a placeholder starting at the next one is still found:
      // "{{{TITLE}}" yields "{" and then the title.
      out.append(page.substr(at, open + 1 - at));
      at = open + 1;
    }
  }
  out.append(page.substr(at));
}

http::Response build_share_page(const RowsWriter& write_rows, std::size_t rows_bytes, std::size_t count,
                                std::string_view title, const std::optional<std::string>& back, bool gallery,
                                std::string_view language) {
  const PageAssets& assets = page_assets();
  const LanguageParts& parts = language_parts(language);
  const std::string count_text = escape_html(replace_all(parts.items_text, "{{count}}", std::to_string(count)));
  std::string back_link;
  if (back) {
    back_link = fmt::format(
        R"(<a class="back" href="{}"><svg viewBox="0 0 24 24" aria-hidden="true"><path d="m14 6-6 6 6 6"/></svg>{}</a>)",
        escape_html(*back), parts.back_text);
  }
  // A named variable because the placeholder table holds only views; the strings behind them must
  // live until the page is filled.
  const std::string escaped_title = escape_html(title);
  http::Response response = hardened_text_response(200, {});
  std::string& page = response.body;
  // An estimate that saves reallocations while the page grows; a wrong rows_bytes costs time or
  // memory but does not change the output.
  page.reserve(parts.template_text.size() + parts.gallery_block.size() + parts.messages.size() + rows_bytes +
               escaped_title.size() + back_link.size() + 256);
  fill_placeholders(page, parts.template_text,
                    {{
                        {"TITLE", escaped_title},
                        {"COUNT", count_text},
                        {"BACK", back_link},
                        {"GALLERY", gallery ? std::string_view(parts.gallery_block) : std::string_view()},
                        {"LANG", language},
                        {"MESSAGES", parts.messages},
                    }},
                    write_rows);
  // The script source is the digest, so the browser runs an inline script only if its text is
  // exactly the embedded one. Any change to the script must go through page_assets to keep the two
  // together.
  if (gallery) {
    set_header(response, "content-security-policy",
               fmt::format("default-src 'none'; script-src 'sha256-{}'; connect-src 'self'; media-src 'self'; "
                           "img-src 'self' blob:; style-src 'unsafe-inline'; form-action 'self'; base-uri 'none'; "
                           "frame-ancestors 'none'; sandbox allow-downloads allow-forms allow-same-origin allow-scripts",
                           assets.script_digest));
  }
  set_header(response, "content-type", "text/html; charset=utf-8");
  // The response was created with an empty body, so the length is set here, once the page is
  // complete.
  set_header(response, "content-length", std::to_string(response.body.size()));
  return response;
}

}  // namespace

const std::string& share_page_script() { return page_assets().script; }

const std::string& share_brand_image() { return page_assets().brand; }

// Divides by 1024 until the value drops below 1024 or the unit is TB: 1536 gives "1.5 KB" and
// 1048576 gives "1.0 MB". Beyond TB the number simply grows.
std::string format_share_size(std::uint64_t bytes) {
  if (bytes < 1024) return fmt::format("{} B", bytes);
  static constexpr std::string_view kUnits[] = {"KB", "MB", "GB", "TB"};
  double value = static_cast<double>(bytes);
  std::size_t unit = 0;
  value /= 1024;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  return fmt::format("{:.1f} {}", value, kUnits[unit]);
}

// Looks the words up and escapes them once, so that a long listing does not repeat this for every
// row.
RowTexts RowTexts::of_language(std::string_view language) {
  RowTexts texts;
  texts.folder = escape_html(web_text(language, "folder"));
  texts.file = escape_html(web_text(language, "file"));
  texts.download = escape_html(web_text(language, "download"));
  return texts;
}

// Appends one complete list item to out. The words in texts are already escaped and go in as they
// are, while the entry's name and link are escaped at each place they are used.
void append_listing_row(std::string& out, const ListingEntry& entry, const RowTexts& texts) {
  const RowKind kind = row_kind(entry);
  const auto escaped_href = [&] { append_escaped_html(out, entry.href); };
  out.append("<li");
  if (kind.kind == "image" || kind.kind == "video") {
    out.append(" data-media=\"").append(kind.kind).append("\" data-src=\"");
    escaped_href();
    fmt::format_to(std::back_inserter(out), "\" data-bytes=\"{}\"", entry.size);
  }
  out.append("><a class=\"file-link\" href=\"");
  escaped_href();
  // The query is added after the escaped link, as is "?download=1" below, so entry.href is
  // expected to carry no query of its own.
  if (kind.kind == "video") out.append("?play=1");
  out.append("\"><span class=\"file-icon ").append(kind.kind);
  out.append("\" aria-hidden=\"true\"><svg viewBox=\"0 0 24 24\"><path d=\"").append(kind.icon);
  out.append("\"/></svg></span><span class=\"file-info\"><span class=\"name\">");
  append_escaped_html(out, entry.name);
  out.append("</span><span class=\"meta\">");
  if (entry.is_dir) {
    out.append(texts.folder);
  } else {
    // The extension serves as the type label: "photo.jpg" shows "JPG". A name without a dot, or
    // with its only dot in front as in ".profile", shows the general word for a file.
    const std::size_t dot = entry.name.rfind('.');
    if (dot == std::string::npos || dot == 0) out.append(texts.file);
    else append_escaped_html(out, platform::uppercase_text(std::string_view(entry.name).substr(dot + 1)));
    out.append(" · ").append(format_share_size(entry.size));
  }
  out.append("</span></span></a>");
  if (entry.is_dir) {
    out.append(R"(<span class="folder-arrow" aria-hidden="true">›</span>)");
  } else {
    out.append("<a class=\"download\" href=\"");
    escaped_href();
    out.append("?download=1\" aria-label=\"").append(texts.download).append(" ");
    append_escaped_html(out, entry.name);
    out.append(R"("><svg viewBox="0 0 24 24" aria-hidden="true"><path d="M12 3v12m-5-5 5 5 5-5M4 17v4h16v-4"/></svg><span class="download-label">)");
    out.append(texts.download).append("</span></a>");
  }
  out.append("</li>");
}

// Uses the same writer as whole listings, so a single row has identical markup; the texts are
// looked up anew on each call.
std::string render_listing_row(const ListingEntry& entry, std::string_view language) {
  std::string row;
  append_listing_row(row, entry, RowTexts::of_language(language));
  return row;
}

http::Response render_share_page(std::string_view rows, std::string_view title, const std::optional<std::string>& back,
                                 bool gallery, std::string_view language) {
  // The empty row is shown but not counted, because the count below is taken from rows. The view
  // stays valid since language_parts keeps its strings for the life of the process.
  const std::string_view shown = rows.empty() ? std::string_view(language_parts(language).empty_row) : rows;
  return build_share_page([shown](std::string& out) { out.append(shown); }, shown.size(),
                          count_occurrences(rows, "<li"), title, back, gallery, language);
}

http::Response render_listing_page(std::span<const ListingEntry> entries, std::string_view title,
                                   const std::optional<std::string>& back, std::string_view language) {
  if (entries.empty()) return render_share_page({}, title, back, true, language);
  const RowTexts texts = RowTexts::of_language(language);
  // Every row is one "<li" of its own: names and links inside are escaped.
  std::size_t estimate = 0;
  // A generous guess per row: the link can appear three times (source, view, download) and
  // escaping lengthens text. A name of 10 and a link of 20 bytes give 560 + 3 * 30 = 650.
  for (const ListingEntry& entry : entries) estimate += 560 + 3 * (entry.name.size() + entry.href.size());
  return build_share_page(
      [&](std::string& out) {
        for (const ListingEntry& entry : entries) append_listing_row(out, entry, texts);
      },
      estimate, entries.size(), title, back, true, language);
}

http::Response render_error_page(int status, std::string_view language, std::string_view message_key,
                                 const std::optional<std::string>& back) {
  const std::string text = web_text(language, message_key);
  // The same message is both the row and the page title; the row is escaped here, the title by
  // build_share_page.
  http::Response response =
      render_share_page(fmt::format(R"(<li class="empty" role="alert">{}</li>)", escape_html(text)), text, back, true,
                        language);
  response.status = status;
  return response;
}

http::Response render_sign_in_page(std::string_view share_id, std::string_view message, int status,
                                   std::string_view language) {
  std::string shown(message);
  // The message arrives as fixed English text and is matched word for word, so a change to the
  // wording where it is produced must be repeated here. Any other message is shown untranslated.
  if (message == "Try again in a minute.") shown = web_text(language, "retryMinute");
  else if (message == "Please try again shortly.") shown = web_text(language, "retryShort");
  else if (message == "Incorrect PIN or password.") shown = web_text(language, "incorrect");
  else if (message == "Too many signed-in devices.") shown = web_text(language, "tooManyDevices");
  // The form posts back to the share's own address with "unlock=1". The length limits repeat those
  // of create_web_auth, so the browser can catch a wrong length before sending.
  const std::string rows = fmt::format(
      R"(<li class="empty"><form method="post" action="/{}/?unlock=1"><h2>{}</h2><p>{}</p><label for="code">{}</label><input id="code" name="code" type="password" autocomplete="current-password" minlength="4" maxlength="128" required autofocus><p role="alert">{}</p><button type="submit">{}</button></form></li>)",
      share_id, escape_html(web_text(language, "protected")), escape_html(web_text(language, "codeHelp")),
      escape_html(web_text(language, "code")), escape_html(shown), escape_html(web_text(language, "unlock")));
  http::Response response = render_share_page(rows, web_text(language, "protected"), std::nullopt, true, language);
  response.status = status;
  // Under this policy a browser names the page's origin when it posts the form back to the same
  // server; with no-referrer it would send "null" as the Origin.
  set_header(response, "referrer-policy", "same-origin");
  // Tells a throttled client to wait 60 seconds before the next attempt.
  if (status == 429) response.headers.emplace_back("retry-after", "60");
  return response;
}

}  // namespace tx::share
