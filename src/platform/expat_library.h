// expat, loaded the first time an XML document is read (GPX tracks, the
// media server's control requests). Most runs read none, so the library is
// not mapped at start.
#pragma once

#include <expat.h>

#include "base/error.h"

namespace tx::platform {

struct ExpatLibrary {
  decltype(&XML_ParserCreate) parser_create;
  decltype(&XML_ParserCreateNS) parser_create_ns;
  decltype(&XML_ParserFree) parser_free;
  decltype(&XML_SetUserData) set_user_data;
  decltype(&XML_SetElementHandler) set_element_handler;
  decltype(&XML_SetCharacterDataHandler) set_character_data_handler;
  decltype(&XML_SetCommentHandler) set_comment_handler;
  decltype(&XML_SetProcessingInstructionHandler) set_processing_instruction_handler;
  decltype(&XML_SetStartDoctypeDeclHandler) set_start_doctype_decl_handler;
  decltype(&XML_SetEntityDeclHandler) set_entity_decl_handler;
  decltype(&XML_SetParamEntityParsing) set_param_entity_parsing;
  decltype(&XML_SetHashSalt) set_hash_salt;
  decltype(&XML_SetEncoding) set_encoding;
  decltype(&XML_Parse) parse;
  decltype(&XML_StopParser) stop_parser;
  decltype(&XML_GetErrorCode) get_error_code;
  decltype(&XML_ErrorString) error_string;
  decltype(&XML_GetCurrentLineNumber) current_line_number;
  decltype(&XML_GetCurrentColumnNumber) current_column_number;
};

// The loaded library, or the loader's text when it cannot be loaded (then it
// is tried again on the next call). Safe to call from any thread.
Result<const ExpatLibrary*> expat_library();

// Frees its parser with the loaded library's own function.
class ExpatParser {
 public:
  ExpatParser(const ExpatLibrary& library, XML_Parser parser) : library_(&library), parser_(parser) {}
  ~ExpatParser() {
    if (parser_ != nullptr) library_->parser_free(parser_);
  }
  ExpatParser(const ExpatParser&) = delete;
  ExpatParser& operator=(const ExpatParser&) = delete;

  XML_Parser get() const { return parser_; }
  explicit operator bool() const { return parser_ != nullptr; }

 private:
  const ExpatLibrary* library_;
  XML_Parser parser_;
};

}  // namespace tx::platform
