/*
 * Builds a Parser around a shared handler, which may be null.
 */
#include "internal/zod/parser.h"

namespace korvane::zod {

Parser NewParser(std::shared_ptr<Handler> handler) { return Parser(std::move(handler)); }

}  // namespace korvane::zod
