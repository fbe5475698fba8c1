// The answer channel of one page call: a reference to WebKit's reply object
// and to the script context the message came from. Main thread only.
#pragma once

#include <string>

typedef struct _WebKitScriptMessageReply WebKitScriptMessageReply;
typedef struct _JSCContext JSCContext;

namespace tx::shell::gtk {

class PageReply {
 public:
  PageReply(WebKitScriptMessageReply* reply, JSCContext* context);
  // A call never answered still settles the page's promise.
  ~PageReply();
  PageReply(const PageReply&) = delete;
  PageReply& operator=(const PageReply&) = delete;

  // ok: resolves the page's promise with the JSON text; else rejects it with
  // the text. Only the first answer counts.
  void answer(bool ok, const std::string& body);

 private:
  WebKitScriptMessageReply* reply_;
  JSCContext* context_;
};

}  // namespace tx::shell::gtk
