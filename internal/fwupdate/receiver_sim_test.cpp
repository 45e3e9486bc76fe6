/*
 * Plays the receiving device at one end of a file descriptor for the upload tests. A thread runs
 * the loop in run, which passes incoming bytes to onBytes; there they collect in in_ until
 * commandMode or ymodemMode can take a whole frame or block. The state goes from Command to
 * WaitHeader, Data, WaitFinalHeader and back to Command. What arrives is noted in rec_, guarded by
 * mu_, and tests read copies of it through record and waitFor. The script decides on replies,
 * refusals and timing.
 */
#include "internal/fwupdate/receiver_sim_test.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace korvane::fwupdate::testing {
namespace {

constexpr std::uint8_t SOH = 0x01, STX = 0x02, EOT = 0x04, ACK = 0x06, NAK = 0x15, REQ = 'C';

// CRC-16/XMODEM, bit by bit.
std::uint16_t crcXmodem(const std::uint8_t* p, std::size_t n) {
    // The single byte 01 enters as 0100; seven shifts make it 8000, and the eighth pushes out the
    // top bit and leaves 1021.
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < n; ++i) {
        crc ^= static_cast<std::uint16_t>(p[i] << 8);
        for (int b = 0; b < 8; ++b)
            crc = (crc & 0x8000) ? static_cast<std::uint16_t>(crc << 1 ^ 0x1021) : crc << 1;
    }
    return crc;
}

// Two running sums modulo 256, the second adding up the first, so the order of bytes matters. For
// 01 02 03, a runs 1, 3, 6 and b runs 1, 4, 10.
std::pair<std::uint8_t, std::uint8_t> fletcher(const std::uint8_t* p, std::size_t n) {
    unsigned a = 0, b = 0;
    for (std::size_t i = 0; i < n; ++i) {
        a = (a + p[i]) & 0xFF;
        b = (b + a) & 0xFF;
    }
    return {static_cast<std::uint8_t>(a), static_cast<std::uint8_t>(b)};
}

}  // namespace

// Lays out F1 D9, group, id, the payload length low byte first, the payload and two checksum
// bytes. The checksum skips the two leading bytes: group 0A, id 04 without payload sums 0A 04 00
// 00 and ends in 0E 34.
Bytes zodFrame(std::uint8_t group, std::uint8_t id, const Bytes& payload) {
    Bytes f;
    f.reserve(payload.size() + 8);
    for (std::uint8_t b :
         {std::uint8_t{0xF1}, std::uint8_t{0xD9}, group, id, static_cast<std::uint8_t>(payload.size() & 0xFF),
          static_cast<std::uint8_t>(payload.size() >> 8)}) {
        f.push_back(b);
    }
    for (std::uint8_t b : payload) f.push_back(b);
    auto [a, b] = fletcher(f.data() + 2, f.size() - 2);
    f.push_back(a);
    f.push_back(b);
    return f;
}

// Two fields of 16 bytes each. Longer text is cut at 16, and shorter text is followed by pad, with
// no terminator of its own.
Bytes versionPayload(std::string_view sw, std::string_view hw, std::uint8_t pad) {
    Bytes p(32, pad);
    std::copy_n(sw.begin(), std::min<std::size_t>(sw.size(), 16), p.begin());
    std::copy_n(hw.begin(), std::min<std::size_t>(hw.size(), 16), p.begin() + 16);
    return p;
}

ReceiverSim::ReceiverSim(int masterFd, ReceiverScript script)
    : fd_(masterFd), script_(std::move(script)), naksLeft_(script_.naks) {
    // Started in the constructor body, when the descriptor, script and NAK counts are set, because
    // run uses them at once.
    thread_ = std::jthread([this](std::stop_token stop) { run(stop); });
}

// Waits for the thread to finish before the members it uses are destroyed. run sees the request
// after its current poll and processing.
ReceiverSim::~ReceiverSim() {
    thread_.request_stop();
    thread_.join();
}

ReceiverRecord ReceiverSim::record() const {
    std::lock_guard lock(mu_);
    return rec_;
}

// Returns the record even when the limit passes first, so the caller still has to check it. done
// is called with mu_ held.
ReceiverRecord ReceiverSim::waitFor(const std::function<bool(const ReceiverRecord&)>& done,
                                    std::chrono::milliseconds limit) const {
    std::unique_lock lock(mu_);
    changed_.wait_for(lock, limit, [&] { return done(rec_); });
    return rec_;
}

void ReceiverSim::send(const Bytes& b) {
    std::size_t done = 0;
    while (done < b.size()) {
        ssize_t n = ::write(fd_, b.data() + done, b.size() - done);
        if (n < 0 && errno == EINTR) continue;
        // Gives up without an entry in the record; a lost reply shows up only in how the other
        // side behaves.
        if (n <= 0) return;
        done += static_cast<std::size_t>(n);
    }
}

void ReceiverSim::run(std::stop_token stop) {
    std::uint8_t buf[4096];
    while (!stop.stop_requested()) {
        pollfd p{fd_, POLLIN, 0};
        // The short timeout lets the loop notice a stop request and send the periodic request byte
        // even when no data arrives.
        int r = ::poll(&p, 1, 2);
        if (r > 0 && (p.revents & POLLIN)) {
            ssize_t n = ::read(fd_, buf, sizeof buf);
            if (n > 0) onBytes(buf, static_cast<std::size_t>(n));
        } else if (r > 0) {
            // A hang-up makes poll return at once without input; the pause keeps the loop from
            // spinning.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));  // other side not open
        }
        std::lock_guard lock(mu_);
        // The request byte is repeated until a header block is accepted and the state changes, so
        // a sender that starts late still gets one.
        if (state_ == State::WaitHeader && std::chrono::steady_clock::now() >= nextRequest_) {
            send({REQ});
            nextRequest_ = std::chrono::steady_clock::now() + script_.requestInterval;
        }
    }
}

void ReceiverSim::onBytes(const std::uint8_t* p, std::size_t n) {
    {
        std::lock_guard lock(mu_);
        in_.insert(in_.end(), p, p + n);
        // One read may bring several frames or only part of one. The loop repeats while a pass
        // consumes bytes or changes the state, and stops when the rest must wait for more input.
        for (;;) {
            std::size_t before = in_.size();
            State s = state_;
            if (state_ == State::Command) {
                commandMode();
            } else {
                ymodemMode();
            }
            if (in_.size() == before && s == state_) break;
        }
    }
    // Notified after the lock is released, so a woken waiter can take it right away.
    changed_.notify_all();
}

void ReceiverSim::commandMode() {
    while (in_.size() >= 2 && !(in_[0] == 0xF1 && in_[1] == 0xD9)) in_.erase(in_.begin());
    if (in_.size() < 6) return;
    // The length is low byte first. A frame is 6 bytes of prefix, len of payload and 2 of
    // checksum, hence len + 8.
    std::size_t len = in_[4] | std::size_t{in_[5]} << 8;
    if (in_.size() < len + 8) return;
    auto [a, b] = fletcher(in_.data() + 2, len + 4);
    if (in_[len + 6] != a || in_[len + 7] != b) {
        rec_.errors.push_back("bad frame checksum");
        // Drops one byte, not the whole supposed frame, because its length may be wrong and a good
        // frame may begin inside it.
        in_.erase(in_.begin());
        return;
    }
    ReceivedFrame f{in_[2], in_[3],
                    Bytes(in_.begin() + 6, in_.begin() + 6 + static_cast<std::ptrdiff_t>(len))};
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(len + 8));
    rec_.frames.push_back(f);
    if (f.group == 0x0A && f.id == 0x04) {
        const Bytes& reply = rec_.batchEnded ? script_.versionReplyAfterUpdate : script_.versionReply;
        if (!reply.empty()) send(reply);
    } else if (f.group == 0x06 && f.id == 0x50 && script_.ymodem) {
        state_ = State::WaitHeader;
        // Makes the first request due immediately, in the same turn of run.
        nextRequest_ = std::chrono::steady_clock::now();
    }
}

// A block is a start byte, its number, the number's complement, 128 or 1024 data bytes and a CRC,
// high byte first: 133 or 1029 bytes in total. False means that it is still incomplete. in_ is
// left alone; the caller removes used bytes.
bool ReceiverSim::takeBlock(std::size_t& used, int& number, Bytes& data, bool& bad) {
    const std::size_t size = in_[0] == SOH ? 128 : 1024;
    if (in_.size() < size + 5) return false;
    number = in_[1];
    data.assign(in_.begin() + 3, in_.begin() + 3 + static_cast<std::ptrdiff_t>(size));
    const std::uint16_t crc = static_cast<std::uint16_t>(in_[size + 3] << 8 | in_[size + 4]);
    // A number and its complement differ in every bit, so 01 and FE give FF.
    bad = (in_[1] ^ in_[2]) != 0xFF || crc != crcXmodem(data.data(), data.size());
    used = size + 5;
    return true;
}

void ReceiverSim::ymodemMode() {
    if (in_.empty()) return;
    const std::uint8_t first = in_[0];
    if (state_ == State::Data && first == EOT) {
        in_.erase(in_.begin());
        // The usual receiver answer: NAK the first EOT to be sure it was one, ACK the second,
        // then ask for the next file's header.
        if (++rec_.eots % 2 == 1) {
            send({NAK});
        } else {
            send({ACK});
            send({REQ});
            state_ = State::WaitFinalHeader;
        }
        return;
    }
    if (first != SOH && first != STX) {
        rec_.errors.push_back("unexpected byte " + std::to_string(first));
        in_.erase(in_.begin());
        return;
    }
    std::size_t used = 0;
    int number = 0;
    Bytes data;
    bool bad = false;
    if (!takeBlock(used, number, data, bad)) return;
    // Removed even when the block is bad, so that the sender's repeat starts at the front of the
    // buffer.
    in_.erase(in_.begin(), in_.begin() + static_cast<std::ptrdiff_t>(used));
    if (bad) {
        rec_.errors.push_back("bad block");
        send({NAK});
        return;
    }
    if (state_ == State::WaitHeader) {
        if (number != 0) {
            rec_.errors.push_back("header block number " + std::to_string(number));
            send({NAK});
            return;
        }
        // Block 0 carries the file name, a zero byte and then the size as text, which ends at a
        // space or zero.
        auto nul = std::find(data.begin(), data.end(), 0);
        rec_.fileName.assign(data.begin(), nul);
        auto sizeEnd = std::find_if(nul + 1, data.end(), [](std::uint8_t c) { return c == 0 || c == ' '; });
        rec_.sizeText.assign(nul + 1, sizeEnd);
        state_ = State::Data;
        expectedBlock_ = 1;
        if (script_.ackAndRequestTogether) {
            send({ACK, REQ});
        } else {
            send({ACK});
            // Separates the two bytes in time, so a sender has to cope with the request arriving
            // after the ACK.
            std::this_thread::sleep_for(std::chrono::milliseconds(30));
            send({REQ});
        }
        return;
    }
    if (state_ == State::WaitFinalHeader) {
        if (number != 0 || data[0] != 0) rec_.errors.push_back("expected the empty block 0");
        rec_.batchEnded = true;
        state_ = State::Command;
        if (script_.ackClosingBlock) send({ACK});
        return;
    }
    // Data.
    const int k = static_cast<int>(rec_.blockNumbers.size()) + 1;
    if (number == (expectedBlock_ & 0xFF)) {
        // A good block is refused as often as the script asks and then accepted when it is sent
        // again. expectedBlock_ stays the same meanwhile.
        if (naksLeft_[k] > 0) {
            --naksLeft_[k];
            send({NAK});
            return;
        }
        // Stores whole blocks, so padding in the last one is kept too.
        rec_.data.insert(rec_.data.end(), data.begin(), data.end());
        rec_.blockNumbers.push_back(number);
        ++expectedBlock_;
        send({ACK});
    } else if (number == ((expectedBlock_ - 1) & 0xFF)) {
        // A sender that missed the ACK repeats its block; it is confirmed again but not stored
        // twice.
        send({ACK});  // a repeat of the block already taken
    } else {
        // expectedBlock_ is unchanged, so the right block can still follow.
        rec_.errors.push_back("block " + std::to_string(number) + " out of order");
        send({NAK});
    }
}

}  // namespace korvane::fwupdate::testing
