/*
 * Fills a table of function pointers from libexpat.so.1 at run time, so callers reach the parser
 * through ExpatLibrary. expat_library() passes load_expat to load_once, and load_expat looks up
 * each entry by its exported name and turns a failed load into an error result.
 */
#include "platform/expat_library.h"

#include "platform/library_loader.h"

namespace tx::platform {
namespace {

Result<void> load_expat(ExpatLibrary& library) {
  LibraryLoader loader("libexpat.so.1");
  // Each name must be paired with the field whose decltype names the same XML_ function, since
  // that field fixes the signature used for the call.
  loader.resolve("XML_ParserCreate", library.parser_create)
      .resolve("XML_ParserCreateNS", library.parser_create_ns)
      .resolve("XML_ParserFree", library.parser_free)
      .resolve("XML_SetUserData", library.set_user_data)
      .resolve("XML_SetElementHandler", library.set_element_handler)
      .resolve("XML_SetCharacterDataHandler", library.set_character_data_handler)
      .resolve("XML_SetCommentHandler", library.set_comment_handler)
      .resolve("XML_SetProcessingInstructionHandler", library.set_processing_instruction_handler)
      .resolve("XML_SetStartDoctypeDeclHandler", library.set_start_doctype_decl_handler)
      .resolve("XML_SetEntityDeclHandler", library.set_entity_decl_handler)
      .resolve("XML_SetParamEntityParsing", library.set_param_entity_parsing)
      .resolve("XML_SetHashSalt", library.set_hash_salt)
      .resolve("XML_SetEncoding", library.set_encoding)
      .resolve("XML_Parse", library.parse)
      .resolve("XML_StopParser", library.stop_parser)
      .resolve("XML_GetErrorCode", library.get_error_code)
      .resolve("XML_ErrorString", library.error_string)
      .resolve("XML_GetCurrentLineNumber", library.current_line_number)
      .resolve("XML_GetCurrentColumnNumber", library.current_column_number);
  // Asked once, after the whole chain; a refusal becomes an Unsupported error carrying the
  // loader's text.
  if (!loader.keep()) return fail_text(ErrorKind::Unsupported, loader.failure());
  return {};
}

}  // namespace

Result<const ExpatLibrary*> expat_library() { return load_once<ExpatLibrary>(load_expat); }

}  // namespace tx::platform
