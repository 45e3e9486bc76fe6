/*
 * Builds errors as chains: wrap() prefixes the message and stores the cause behind a shared
 * pointer, while is() and errnoOf() walk from the outermost error inwards.
 */
#include "internal/base/error.h"

#include <cstring>

namespace korvane::base {

Error::Error(std::string message, std::string kind, int sysErrno)
    : message_(std::move(message)), kind_(std::move(kind)), errno_(sysErrno) {}

Error wrap(std::string_view context, Error cause) {
    Error e;
    // Must come before the move below, which takes the cause's message away.
    e.message_ = std::string(context) + ": " + cause.message_;
    e.cause_ = std::make_shared<const Error>(std::move(cause));
    return e;
}

Error sysError(int err) { return Error(std::strerror(err), {}, err); }

Error sysError(std::string_view op, int err) { return wrap(op, sysError(err)); }

bool is(const Error& err, std::string_view kind) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        // The emptiness check keeps wrappers, which carry no kind, from matching an empty `kind`.
        if (!e->kind().empty() && e->kind() == kind) return true;
    }
    return false;
}

int errnoOf(const Error& err) {
    for (const Error* e = &err; e != nullptr; e = e->cause()) {
        if (e->sysErrno() != 0) return e->sysErrno();
    }
    return 0;
}

}  // namespace korvane::base
