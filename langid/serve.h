// zemo-langid --serve: a small web query page for the identifier, on
// 127.0.0.1 only.
//   GET  /                 a page that shows the language as the reader types
//   GET  /detect?q=TEXT    {"language": CODE, "confidence": VALUE}
//   POST /detect           the same, the text as the body (or a form's q=)
//   GET|POST /rank         {"ranking": [{"language": …, "confidence": …}, …]}, best first
// Errors answer {"error": MESSAGE}: 400 without a text or for one that is not
// UTF-8, 413 beyond the size bound, 414 for an address over 8 KiB (send a
// long text as a body), 404 elsewhere.
#pragma once

#include <cstddef>

#include "langid/identifier.h"

namespace zemo::langid {

struct ServeOptions {
  int port = 8000;                     // 0: any free port
  std::size_t max_request = 1 << 16;   // bytes of a body or a text; beyond: 413
};

// Serves `id` (read only, from many threads) until SIGINT or SIGTERM; prints
// the address on standard error once listening. Returns the exit status: 0
// after a signal, 1 when the port cannot be had.
int serve(const LanguageIdentifier& id, const ServeOptions& options);

}  // namespace zemo::langid
