/*
 * Holds one reference each to WebKit's reply object and its script context, and spends the reply
 * on the first answer, or in the destructor when nobody gave one.
 */
#include "shell/gtk/page_reply.h"

#include <webkit2/webkit2.h>

#include <utility>

namespace tx::shell::gtk {

PageReply::PageReply(WebKitScriptMessageReply* reply, JSCContext* context)
    : reply_(webkit_script_message_reply_ref(reply)),
      context_(JSC_CONTEXT(g_object_ref(context))) {}

PageReply::~PageReply() {
  if (reply_) answer(false, "the IPC call ended without a reply");
  g_object_unref(context_);
}

void PageReply::answer(bool ok, const std::string& body) {
  // Emptying the member first makes a second answer, and the destructor's check, find null and do
  // nothing.
  WebKitScriptMessageReply* reply = std::exchange(reply_, nullptr);
  if (!reply) return;
  if (ok) {
    JSCValue* value = jsc_value_new_string(context_, body.c_str());
    webkit_script_message_reply_return_value(reply, value);
    g_object_unref(value);
  } else {
    webkit_script_message_reply_return_error_message(reply, body.c_str());
  }
  webkit_script_message_reply_unref(reply);
}

}  // namespace tx::shell::gtk
