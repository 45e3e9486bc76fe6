// Test support for the read side of the core: an App with its daemon loop running in a fresh working
// directory, the events it publishes, and real links (a pseudo-terminal, a loopback TCP connection)
// whose far end the test writes receiver bytes into while the App's read loop reads them.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <stdlib.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "internal/base/context.h"
#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/serialx/serialx.h"
#include "internal/serialx/tcpx.h"
#include "internal/tui/tui.h"
#include "internal/tui/tui_link_test_support.h"
#include "tests/sim/sim.h"

namespace korvane::tui::readtest {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using Bytes = std::vector<std::uint8_t>;

using linktest::Event;
using linktest::readText;

// A u-blox frame: the ZOD framing with the u-blox sync bytes (the checksum leaves them out).
inline Bytes ubxFrame(std::uint8_t cls, std::uint8_t id, const Bytes& payload) {
    Bytes f = sim::zodFrame(cls, id, payload);
    f[0] = 0xB5;
    f[1] = 0x62;
    return f;
}

inline Bytes text(const std::string& s) { return Bytes(s.begin(), s.end()); }

inline Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The App, its daemon loop and everything it publishes, as the link tests have it, with a wait for one
// NMEA line.
class Core : public linktest::LinkCore {
  public:
    using LinkCore::LinkCore;

    // Waits for a stream.line of kind ASCII with exactly this text.
    bool waitLine(const std::string& line, std::chrono::milliseconds timeout = 5s) {
        return waitFor(
            [&](const std::vector<Event>& ev) {
                for (const auto& e : ev)
                    if (e.type == "stream.line" && e.payload["kind"] == "ASCII" && e.payload["text"] == line)
                        return true;
                return false;
            },
            timeout);
    }
};

// A serial link over a pseudo-terminal: the App reads the slave as a serial port, the test writes
// into the master.
class PtyLink {
  public:
    PtyLink() {
        int slave = -1;
        char name[256] = {};
        EXPECT_EQ(::openpty(&master_, &slave, name, nullptr, nullptr), 0);
        auto port = serialx::Open(name, 115200, false, false, false, 100ms);
        EXPECT_TRUE(port) << (port ? "" : port.error().message());
        ::close(slave);
        if (port) stream = std::shared_ptr<serialx::Stream>(std::move(*port));
    }
    ~PtyLink() {
        if (stream) (void)stream->close();
        if (master_ >= 0) ::close(master_);
    }
    void write(const Bytes& b) {
        std::size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::write(master_, b.data() + off, b.size() - off);
            if (n <= 0) {
                ADD_FAILURE() << "pty write failed";
                return;
            }
            off += static_cast<std::size_t>(n);
        }
    }
    void write(const std::string& s) { write(text(s)); }
    void closeFarEnd() {
        ::close(master_);
        master_ = -1;
    }
    std::shared_ptr<serialx::Stream> stream;

  private:
    int master_ = -1;
};

// A loopback TCP connection: the App reads the dialled end, the test writes into the accepted end.
class TcpLink {
  public:
    TcpLink() {
        listen_ = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        EXPECT_EQ(::bind(listen_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
        EXPECT_EQ(::listen(listen_, 4), 0);
        socklen_t len = sizeof a;
        ::getsockname(listen_, reinterpret_cast<sockaddr*>(&a), &len);
        port = ntohs(a.sin_port);
    }
    ~TcpLink() {
        if (stream) (void)stream->close();
        for (int fd : peers_) ::close(fd);
        ::close(listen_);
    }
    std::string address() const { return "127.0.0.1:" + std::to_string(port); }
    // Dials from the test (for a read loop started by the test itself).
    void dial() {
        auto c = serialx::DialTCP(address(), 2s);
        EXPECT_TRUE(c);
        if (c) stream = std::shared_ptr<serialx::Stream>(std::move(*c));
        accept();
    }
    // Accepts the next connection (from the test's dial or the App's connect); false after `timeout`.
    bool accept(std::chrono::milliseconds timeout = 5s) {
        pollfd p{listen_, POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(timeout.count())) != 1) return false;
        int fd = ::accept(listen_, nullptr, nullptr);
        if (fd < 0) return false;
        peers_.push_back(fd);
        return true;
    }
    void write(const Bytes& b) {
        ASSERT_FALSE(peers_.empty());
        std::size_t off = 0;
        while (off < b.size()) {
            ssize_t n = ::send(peers_.back(), b.data() + off, b.size() - off, MSG_NOSIGNAL);
            ASSERT_GT(n, 0);
            off += static_cast<std::size_t>(n);
        }
    }
    void write(const std::string& s) { write(text(s)); }
    void closePeer() {
        ASSERT_FALSE(peers_.empty());
        ::close(peers_.back());
        peers_.pop_back();
    }
    std::size_t accepted() const { return peers_.size(); }
    std::shared_ptr<serialx::Stream> stream;
    std::uint16_t port = 0;

  private:
    int listen_ = -1;
    std::vector<int> peers_;
};

// The App's read loop on a task of the test, for a link the test opened itself.
class LoopRun {
  public:
    LoopRun(App& app, std::shared_ptr<serialx::Stream> stream) : stream_(std::move(stream)) {
        auto wc = base::withCancel(base::background());
        ctx = wc.ctx;
        cancel_ = wc.cancel;
        task_ = std::jthread([this, &app, c = ctx, s = stream_] {
            app.readLoop(c, s);
            ended_.store(true);
        });
    }
    ~LoopRun() { stop(); }
    void stop() {
        if (!task_.joinable()) return;
        cancel_();
        (void)stream_->close();  // wakes a read that has no deadline
        task_.join();
    }
    // True once the loop has left by itself (a read error) within `timeout`.
    bool ended(std::chrono::milliseconds timeout) {
        const auto until = std::chrono::steady_clock::now() + timeout;
        while (!ended_.load() && std::chrono::steady_clock::now() < until) std::this_thread::sleep_for(5ms);
        return ended_.load();
    }
    base::ContextPtr ctx;

  private:
    std::shared_ptr<serialx::Stream> stream_;
    base::CancelFunc cancel_;
    std::atomic<bool> ended_{false};
    std::jthread task_;
};

}  // namespace korvane::tui::readtest
