// Error values with an attached cause, the way every layer of Korvane reports failure.
//
// wrap("read app configuration", err) reads "read app configuration: <cause>" and keeps
// the cause reachable, so callers can ask is(err, kind) or errnoOf(err) at any depth.
#pragma once

#include <fmt/format.h>

#include <expected>
#include <memory>
#include <string>
#include <string_view>

namespace korvane::base {

class Error {
  public:
    Error() = default;
    // A leaf error. `kind` is an optional stable tag that callers test with is().
    explicit Error(std::string message, std::string kind = {}, int sysErrno = 0);

    // The full text, causes included, as "%v" prints an error.
    const std::string& message() const { return message_; }
    const std::string& kind() const { return kind_; }
    int sysErrno() const { return errno_; }
    const Error* cause() const { return cause_.get(); }

    friend Error wrap(std::string_view context, Error cause);

  private:
    std::string message_;
    std::string kind_;
    int errno_ = 0;
    std::shared_ptr<const Error> cause_;
};

// "context: cause", keeping `cause` as the attached cause (the %w of the texts).
Error wrap(std::string_view context, Error cause);

// A leaf error with a formatted message.
template <typename... Args>
Error errorf(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// An operating-system error: the message is strerror(err), tagged with errno.
Error sysError(int err);
// "op: strerror(err)" with errno attached, for the common "open foo: ..." shape.
Error sysError(std::string_view op, int err);

// True when `err` or any of its causes carries `kind`.
bool is(const Error& err, std::string_view kind);
// The first errno found along the cause chain, or 0.
int errnoOf(const Error& err);

template <typename T>
using Result = std::expected<T, Error>;
using Status = std::expected<void, Error>;

inline std::unexpected<Error> fail(Error err) { return std::unexpected<Error>(std::move(err)); }
template <typename... Args>
std::unexpected<Error> failf(fmt::format_string<Args...> format, Args&&... args) {
    return std::unexpected<Error>(errorf(format, std::forward<Args>(args)...));
}

}  // namespace korvane::base

template <>
struct fmt::formatter<korvane::base::Error> : fmt::formatter<std::string_view> {
    auto format(const korvane::base::Error& e, format_context& ctx) const {
        return fmt::formatter<std::string_view>::format(e.message(), ctx);
    }
};
