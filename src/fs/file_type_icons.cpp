/*
 * Turns a file extension into a small picture of its type by way of GLib's content-type guess and
 * the GTK icon theme. The text is cleaned first, then a made-up file name leads to a type, an
 * icon, a pixbuf, a scaled pixbuf, plain RGBA pixels and at last a PNG. Calls into GTK go through
 * a table of function pointers, which must be filled before rendering starts. Having no icon is an
 * ordinary empty answer, while a missing library or a drawing or encoding problem is a failure.
 * The command handler runs all this on the blocking pool and turns the outcomes into a reply or an
 * exception.
 */
#include "fs/file_type_icons.h"

#include <gtk/gtk.h>

#include <algorithm>
#include <cstring>

#include <fmt/format.h>

#include "core/command_error.h"
#include "fs/thumbnails.h"
#include "media/decoded_png.h"
#include "platform/library_loader.h"

// GTK and its libraries are opened on first use: most runs never ask for an
// icon. The theme is read without a display, so the headless host answers too.
namespace tx::fs {
namespace {

constexpr std::uint32_t kIconCanvas = 32;
// The size asked of the theme; the result is then enlarged to the canvas, here by a factor of two.
constexpr int kIconSize = 16;

// Taking each pointer's type from the header's own declaration keeps the signatures checked by the
// compiler, yet creates no link-time need for GTK, since decltype does not evaluate its operand.
struct IconTable {
  decltype(&g_content_type_guess) guess_type = nullptr;
  decltype(&g_content_type_get_icon) type_icon = nullptr;
  decltype(&gtk_icon_theme_new) theme_new = nullptr;
  decltype(&gtk_icon_theme_lookup_by_gicon) lookup = nullptr;
  decltype(&gtk_icon_info_load_icon) load_icon = nullptr;
  decltype(&gdk_pixbuf_scale_simple) scale = nullptr;
  decltype(&gdk_pixbuf_get_width) width = nullptr;
  decltype(&gdk_pixbuf_get_height) height = nullptr;
  decltype(&gdk_pixbuf_get_n_channels) channels = nullptr;
  decltype(&gdk_pixbuf_get_has_alpha) has_alpha = nullptr;
  decltype(&gdk_pixbuf_get_rowstride) rowstride = nullptr;
  decltype(&gdk_pixbuf_get_pixels) pixels = nullptr;
  decltype(&g_object_unref) unref = nullptr;
  decltype(&g_free) free = nullptr;
  decltype(&g_error_free) error_free = nullptr;
};

Result<void> load_icon_table(IconTable& t) {
  platform::LibraryLoader loader("libgtk-3.so.0");
  loader.resolve("g_content_type_guess", t.guess_type)
      .resolve("g_content_type_get_icon", t.type_icon)
      .resolve("gtk_icon_theme_new", t.theme_new)
      .resolve("gtk_icon_theme_lookup_by_gicon", t.lookup)
      .resolve("gtk_icon_info_load_icon", t.load_icon)
      .resolve("gdk_pixbuf_scale_simple", t.scale)
      .resolve("gdk_pixbuf_get_width", t.width)
      .resolve("gdk_pixbuf_get_height", t.height)
      .resolve("gdk_pixbuf_get_n_channels", t.channels)
      .resolve("gdk_pixbuf_get_has_alpha", t.has_alpha)
      .resolve("gdk_pixbuf_get_rowstride", t.rowstride)
      .resolve("gdk_pixbuf_get_pixels", t.pixels)
      .resolve("g_object_unref", t.unref)
      .resolve("g_free", t.free)
      .resolve("g_error_free", t.error_free);
  // The single resolves are not checked, so this one test decides whether the table may be used.
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

// Drops one GObject reference at scope end, which covers the early returns of the renderer. Null
// is allowed. Don't copy an owner: both copies would drop the same reference.
template <class T>
struct GObjectOwner {
  const IconTable& table;
  T* object;
  ~GObjectOwner() {
    if (object != nullptr) table.unref(object);
  }
};

}  // namespace

// Blanks go before dots, so " .PNG " gives "png", while ". png" keeps its inner blank and is
// refused. An inner dot is refused too: "tar.gz" gives none.
std::optional<std::string> normalize_icon_extension(std::string_view text) {
  const auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; };
  while (!text.empty() && space(text.front())) text.remove_prefix(1);
  while (!text.empty() && space(text.back())) text.remove_suffix(1);
  while (!text.empty() && text.front() == '.') text.remove_prefix(1);
  if (text.empty() || text.size() > 24) return std::nullopt;
  std::string out;
  for (char c : text) {
    // Plain ASCII arithmetic, so the locale plays no part; bytes of non-ASCII letters fail the
    // test below.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return std::nullopt;
    out.push_back(c);
  }
  return out;
}

Result<std::optional<std::string>> render_extension_icon(std::string_view text) {
  const auto extension = normalize_icon_extension(text);
  if (!extension) return std::optional<std::string>();
  // Comes after the extension check, so unusable text is answered without opening GTK.
  const IconTable& gtk = *TX_TRY(platform::load_once(&load_icon_table));
  const std::string name = fmt::format("file.{}", *extension);
  // With no data passed, the guess rests on the name alone. The returned string is ours to free.
  gchar* type = gtk.guess_type(name.c_str(), nullptr, 0, nullptr);
  if (type == nullptr) return std::optional<std::string>();
  GObjectOwner<GIcon> icon{gtk, gtk.type_icon(type)};
  // Freed before the null check, so both outcomes release it.
  gtk.free(type);
  if (icon.object == nullptr) return std::optional<std::string>();
  GObjectOwner<GtkIconTheme> theme{gtk, gtk.theme_new()};
  // Without the force flag the theme may hand back an icon of another size than the one asked for.
  GObjectOwner<GtkIconInfo> info{gtk, gtk.lookup(theme.object, icon.object, kIconSize, GTK_ICON_LOOKUP_FORCE_SIZE)};
  if (info.object == nullptr) return std::optional<std::string>();
  GError* error = nullptr;
  GObjectOwner<GdkPixbuf> loaded{gtk, gtk.load_icon(info.object, &error)};
  // GTK reports a failed load through an error object that the caller must free. An icon that
  // cannot be loaded counts as no icon, not as a failure.
  if (loaded.object == nullptr) {
    if (error != nullptr) gtk.error_free(error);
    return std::optional<std::string>();
  }
  GObjectOwner<GdkPixbuf> drawn{gtk, gtk.scale(loaded.object, kIconCanvas, kIconCanvas, GDK_INTERP_BILINEAR)};
  if (drawn.object == nullptr) return fail_text(ErrorKind::Other, "Failed to encode PNG: the icon could not be drawn");
  // Rows may end in padding, so they are stepped by the stride and not by width times channels.
  const int channels = gtk.channels(drawn.object), stride = gtk.rowstride(drawn.object);
  const bool alpha = gtk.has_alpha(drawn.object);
  // Borrowed from the scaled pixbuf, which stays alive until the function returns.
  const guchar* source = gtk.pixels(drawn.object);
  media::DecodedFrame frame;
  frame.width = frame.height = kIconCanvas;
  frame.pixels.resize(kIconCanvas * kIconCanvas * 4);
  for (std::uint32_t y = 0; y < kIconCanvas; ++y) {
    for (std::uint32_t x = 0; x < kIconCanvas; ++x) {
      // With 3 channels and a stride of 96, pixel x = 1, y = 2 is read at byte 2 * 96 + 3 = 195
      // and written at (2 * 32 + 1) * 4 = 260.
      const guchar* p = source + y * stride + x * channels;
      std::uint8_t* out = &frame.pixels[(y * kIconCanvas + x) * 4];
      std::memcpy(out, p, 3);
      // An icon without alpha: pure black is its transparent background.
      out[3] = alpha ? p[3] : (p[0] == 0 && p[1] == 0 && p[2] == 0 ? 0 : 255);
    }
  }
  media::DecodedModernImage image;
  image.frames.push_back(std::move(frame));
  auto png = media::encode_decoded_png_bytes(image);
  if (!png) return fail_text(ErrorKind::Other, fmt::format("Failed to encode PNG: {}", png.error().text()));
  return std::optional<std::string>("data:image/png;base64," + base64_encode(*png));
}

core::Task<void> handle_get_associated_file_icon(core::Call call) {
  const auto extension = call.arg<std::string>("extension");
  // Capturing by reference works because the coroutine's frame keeps the extension while the
  // handler is suspended.
  auto answer = co_await call.app().runtime().blocking([&] { return render_extension_icon(extension); });
  if (!answer) throw CommandError(answer.error().text());
  if (!*answer) {
    call.reply_null();
  } else {
    call.reply(**answer);
  }
}

}  // namespace tx::fs
