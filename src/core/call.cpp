/*
 * Stores the invocation and a pointer to the longer-lived app.
 */
#include "core/call.h"

namespace tx::core {

Call::Call(App& app, Invocation invocation) : app_(&app), invocation_(std::move(invocation)) {}

}  // namespace tx::core
