// The process's allowance of open descriptors. A share serving a large
// folder holds a descriptor per open file and per connection, and the usual
// desktop soft limit (1,024) is far below what the system allows us.
#pragma once

namespace tx::http {

// Raises the soft limit on open descriptors to the hard limit; a refusal
// leaves the limit as it was (the server then backs off when it runs out).
void raise_descriptor_limit();

}  // namespace tx::http
