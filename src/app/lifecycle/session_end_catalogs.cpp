// The built-in locale catalogs, cut down to the one key the session-end
// integration reads. Each is kept as JSON text, as the full catalogs are.
#include <array>
#include <string_view>
#include <utility>

#include "app/lifecycle/session_end_reason.h"

namespace tx::app::lifecycle {
namespace {

// English has no entry in the table below, so this text answers for "en" as well as for unknown
// codes.
constexpr std::string_view kEnglishCatalog =
    R"({"appClose.shutdownReason":"Tarvex has active or queued file operations."})";

// The count is part of the type: a fifteenth entry does not compile until it is raised. Raising it
// without adding an entry leaves an empty pair at the end, which would match an empty language
// code and hand back an empty catalog.
constexpr std::array<std::pair<std::string_view, std::string_view>, 14> kCatalogs = {{
    {"cs-CZ",
     R"({"appClose.shutdownReason":"Tarvex má aktivní operace se soubory nebo operace se soubory ve frontě."})"},
    {"de",
     R"({"appClose.shutdownReason":"Tarvex hat aktive oder in der Warteschlange befindliche Dateivorgänge."})"},
    {"es", R"({"appClose.shutdownReason":"Tarvex tiene operaciones de archivos activas o en cola."})"},
    {"es-419",
     R"({"appClose.shutdownReason":"Tarvex tiene operaciones de archivos activas o en cola."})"},
    {"fr",
     R"({"appClose.shutdownReason":"Tarvex a des opérations de fichiers actives ou en attente."})"},
    {"it", R"({"appClose.shutdownReason":"Tarvex ha operazioni sui file attive o in coda."})"},
    {"ja-JP",
     R"({"appClose.shutdownReason":"Tarvex にはアクティブまたはキューに入れられたファイル操作があります。"})"},
    {"ko-KR", R"({"appClose.shutdownReason":"Tarvex에 활성 또는 대기 중인 파일 작업이 있습니다."})"},
    {"pl-PL",
     R"({"appClose.shutdownReason":"Tarvex wykonuje aktywne lub kolejkowane operacje na plikach."})"},
    {"pt-BR", R"({"appClose.shutdownReason":"Tarvex possui operações de arquivo ativas ou em fila."})"},
    {"ru",
     R"({"appClose.shutdownReason":"В Tarvex есть выполняющиеся операции или операции в очереди."})"},
    {"tr-TR",
     R"({"appClose.shutdownReason":"Tarvex aktif veya sıradaki dosya işlemlerine sahiptir."})"},
    {"uk-UA", R"({"appClose.shutdownReason":"Tarvex має активні або в черзі файлові операції."})"},
    {"zh-CN", R"({"appClose.shutdownReason":"Tarvex 有活动或排队的文件操作。"})"},
}};

}  // namespace

// The view returned points into string literals, so it stays valid for the life of the process and
// callers need not copy it.
std::string_view builtin_locale_catalog(std::string_view language) {
  // Exact, case-sensitive codes: "pt-br", "de-DE" and "en-US" are English.
  for (const auto& [code, catalog] : kCatalogs) {
    // No regional code falls back to its base language: "es" and "es-419" need an entry each
    // although their texts are equal, and "es-MX" gets English.
    if (language == code) return catalog;
  }
  return kEnglishCatalog;
}

}  // namespace tx::app::lifecycle
