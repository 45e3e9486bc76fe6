// The send queue's consumer (one write loop per link), the traffic statistics published every second
// as io.bytes, and the byte-count texts both use.
#include <condition_variable>
#include <nlohmann/json.hpp>

#include "internal/base/textlog.h"
#include "internal/logger/logger.h"
#include "internal/tui/tui.h"

namespace korvane::tui {

// Queued items are taken one at a time, written in full to the link's stream, and the bytes of
// each completed write added to a running counter. A separate ticker task loads that counter and
// the receive counter, publishes totals and differences since its last report, and puts the totals
// in the data view's title. The writer ends when its context is cancelled, the ticker when its
// task is asked to stop.
std::string formatBytes(std::int64_t n) {
    // Negative counts also end here, so -5 gives "-5 B" and the shifts below only see values from
    // 1024 up.
    if (n < 1024) return fmt::format("{} B", n);
    static constexpr std::string_view letters = "KMGTPE";
    std::int64_t unit = 1024;
    std::size_t exp = 0;
    // Whole units are compared before rounding: 1048575 >> 10 is 1023, so it stays in KB and
    // prints as "1024.0 KB". The bound on exp keeps the index within letters.
    for (std::int64_t v = n >> 10; v >= 1024 && exp + 1 < letters.size(); v >>= 10) {
        unit <<= 10;
        ++exp;
    }
    return fmt::format("{:.1f} {}B", static_cast<double>(n) / static_cast<double>(unit), letters[exp]);
}

// Repeats because a write may accept only part of the data. On failure the count still tells how
// much went out; empty data succeeds without touching the sink.
std::pair<std::size_t, base::Status> writeAll(serialx::Stream& sink, std::span<const std::uint8_t> data) {
    std::size_t written = 0;
    while (written < data.size()) {
        auto n = sink.write(data.subspan(written));
        if (!n) return {written, base::fail(n.error())};
        // Without this, a sink that accepts nothing and reports no error would keep the loop
        // spinning.
        if (*n == 0) return {written, base::fail(base::Error("short write"))};
        written += *n;
    }
    return {written, {}};
}

int App::drainSendQueue() { return static_cast<int>(sendCh.drain()); }

void App::writeLoop(base::ContextPtr ctx, std::shared_ptr<serialx::Stream> sink) {
    logger::Logf("writeLoop started");
    // Declared outside the try, so the exit line is logged on every return and after a caught
    // exception's message.
    struct Exit {
        ~Exit() { logger::Logf("writeLoop exiting"); }
    } exit;
    try {
        while (true) {
            auto item = sendCh.receive(ctx);
            if (!item) return;  // only a cancelled context ends the wait: the queue is never closed
            if (item->Data.empty()) continue;
            // Sent or not, what the receiver reported of these settings no longer counts as known.
            forgetRatesChangedBy(item->Data);
            auto [n, st] = writeAll(*sink, item->Data);
            if (!st) {
                base::plogf("Write error: {}", st.error());
            } else {
                txBytes.fetch_add(static_cast<std::int64_t>(n));
                if (item->IsCommand && !item->ID.empty()) base::plogf("Sent command {}", item->ID);
            }
            // The pause follows a failed write too. Cancelling during it returns at once and
            // leaves later items queued.
            if (item->IsCommand && item->Delay > std::chrono::milliseconds::zero()) {
                if (!base::waitFor(ctx, item->Delay)) return;
            }
        }
    } catch (const std::exception& e) {
        logger::Logf("PANIC in writeLoop: {}\nStack: {}", e.what(), base::currentStack());
    } catch (...) {
        logger::Logf("PANIC in writeLoop: unknown exception\nStack: {}", base::currentStack());
    }
}

void App::statsTicker() {
    statsTask_ = base::Task("statsTicker", [this](std::stop_token stop) {
        using Clock = std::chrono::steady_clock;
        const auto interval = options_.statsInterval;
        std::mutex m;
        std::condition_variable_any cv;
        std::int64_t prevTx = 0, prevRx = 0;
        auto next = Clock::now() + interval;
        while (true) {
            {
                std::unique_lock lock(m);
                // The predicate is always false, so only the deadline or a stop request ends the
                // wait.
                cv.wait_until(lock, stop, next, [] { return false; });
                if (stop.stop_requested()) return;
            }
            // A tick missed while a post waited is not made up for: the next rate covers the longer span.
            const auto now = Clock::now();
            while (next <= now) next += interval;

            const std::int64_t tx = txBytes.load();
            const std::int64_t rx = rxBytes.load();
            // A plain difference, not divided by elapsed time: 1536 new bytes give 1536 at any
            // interval.
            const std::int64_t rxRate = std::max<std::int64_t>(rx - prevRx, 0);
            const std::int64_t txRate = std::max<std::int64_t>(tx - prevTx, 0);
            publishBridgeEvent("io.bytes", nlohmann::json{{"rx", rx},
                                                          {"tx", tx},
                                                          {"rx_text", formatBytes(rx)},
                                                          {"tx_text", formatBytes(tx)},
                                                          {"rx_rate", rxRate},
                                                          {"tx_rate", txRate},
                                                          {"rx_rate_text", formatBytes(rxRate)},
                                                          {"tx_rate_text", formatBytes(txRate)}});
            queueUpdateDraw([this, title = fmt::format(" Data Stream (Rx: {} Tx: {}) ", formatBytes(rx),
                                                       formatBytes(tx))] {
                if (view_.dataView) view_.dataView->setTitle(title);
            });
            // Keeps the values loaded above, so bytes counted while publishing fall into the next
            // report.
            prevTx = tx;
            prevRx = rx;
        }
    });
}

}  // namespace korvane::tui
