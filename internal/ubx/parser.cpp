/*
 * Creates a `Parser` and moves the caller's handler reference into it.
 */
#include "internal/ubx/parser.h"

namespace korvane::ubx {

Parser NewParser(std::shared_ptr<Handler> handler) { return Parser(std::move(handler)); }

}  // namespace korvane::ubx
