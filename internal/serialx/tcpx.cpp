#include "internal/serialx/tcpx.h"

#include <functional>
#include <string>

#include "internal/platform/socket.h"

namespace korvane::serialx {
namespace {

constexpr auto kDefaultDialTimeout = std::chrono::seconds(10);

// A receiver link over one of the platform's TCP connections: the link's reads end with an error at
// the end of the stream, where the socket reads 0.
class SocketConn final : public TcpConn {
  public:
    explicit SocketConn(std::unique_ptr<platform::Conn> conn) : conn_(std::move(conn)) {}
    ~SocketConn() override { conn_->close(); }

    void setReadDeadline(std::optional<Clock::time_point> deadline) override {
        conn_->setReadDeadline(deadline.value_or(platform::kNoDeadline));
    }

    base::Result<std::size_t> read(std::span<std::uint8_t> buf) override {
        if (buf.empty()) return std::size_t{0};
        auto n = conn_->read(buf.data(), buf.size());
        if (!n) return base::fail(n.error());
        if (*n == 0) return base::fail(base::Error("EOF", std::string(kEndOfStream)));
        return *n;
    }

    base::Result<std::size_t> write(std::span<const std::uint8_t> data) override {
        auto st = conn_->writeAll(std::string_view(reinterpret_cast<const char*>(data.data()), data.size()));
        if (!st) return base::fail(st.error());
        return data.size();
    }

    base::Status close() override {
        conn_->close();
        return {};
    }

  private:
    std::unique_ptr<platform::Conn> conn_;
};

}  // namespace

base::Result<std::unique_ptr<TcpConn>> DialTCP(std::string_view address, std::chrono::nanoseconds timeout,
                                               const base::ContextPtr& ctx) {
    if (address.empty()) return base::failf("tcp address is required");
    if (timeout <= std::chrono::nanoseconds::zero()) timeout = kDefaultDialTimeout;
    // The platform's own text for a malformed address does not name it; a link's does.
    if (auto hp = platform::splitHostPort(address); !hp) {
        return base::fail(base::wrap(fmt::format("dial tcp {}", address), hp.error()));
    }
    std::function<bool()> cancelled;
    if (ctx) cancelled = [&ctx] { return ctx->cancelled(); };
    auto conn = platform::dialTCP(address, std::chrono::ceil<std::chrono::milliseconds>(timeout), cancelled);
    if (!conn) return base::fail(conn.error());
    return std::unique_ptr<TcpConn>(std::make_unique<SocketConn>(std::move(*conn)));
}

}  // namespace korvane::serialx
