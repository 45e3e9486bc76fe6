// A simulated receiver for the updater's tests, on the master side of a pseudo-terminal. It answers
// ZOD commands from a script and receives YMODEM batches the way a YMODEM receiver does. It is
// written from the protocol, independently of the updater's sender.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace korvane::fwupdate::testing {

using Bytes = std::vector<std::uint8_t>;

// A whole ZOD frame (sync, class, id, length, payload, Fletcher checksum).
Bytes zodFrame(std::uint8_t group, std::uint8_t id, const Bytes& payload);
// The 32-byte version payload: software text in bytes 0..15, hardware text in 16..31, each
// padded with `pad`.
Bytes versionPayload(std::string_view sw, std::string_view hw, std::uint8_t pad = ' ');

struct ReceivedFrame {
    std::uint8_t group;
    std::uint8_t id;
    Bytes payload;
};

struct ReceiverScript {
    // Answer to a version query before the update: bytes written as they are (noise, other
    // frames, the reply). Empty: no answer.
    Bytes versionReply = {};
    // Answer after a finished YMODEM batch; empty: no answer.
    Bytes versionReplyAfterUpdate = {};
    // Enter YMODEM receive on the update-mode frame.
    bool ymodem = true;
    // Interval of the receiver's "C" requests while it waits for block 0.
    std::chrono::milliseconds requestInterval{5};
    // ACK of block 0 and the following "C" in one write (as typical receivers do) or apart.
    bool ackAndRequestTogether = true;
    // Acknowledge the empty block 0 that closes the batch.
    bool ackClosingBlock = true;
    // Data block (counted from 1 in order of arrival) -> how many times to NAK it first.
    std::map<int, int> naks = {};
};

struct ReceiverRecord {
    std::vector<ReceivedFrame> frames;  // ZOD frames outside YMODEM, in order
    std::string fileName;
    std::string sizeText;
    Bytes data;                     // data blocks as received, padding included
    std::vector<int> blockNumbers;  // of the data blocks accepted, in order
    int eots = 0;
    bool batchEnded = false;          // the empty block 0 arrived
    std::vector<std::string> errors;  // protocol violations seen
};

class ReceiverSim {
  public:
    ReceiverSim(int masterFd, ReceiverScript script);
    ~ReceiverSim();
    ReceiverRecord record() const;
    // The record once `done` holds for it, or as it stands after `limit`. A successful transfer
    // can end before the receiver has read the closing block: the sender takes a late ACK of
    // the second EOT for the closing block's ACK when the pause between them is short.
    ReceiverRecord waitFor(const std::function<bool(const ReceiverRecord&)>& done,
                           std::chrono::milliseconds limit = std::chrono::seconds(10)) const;

  private:
    void run(std::stop_token stop);
    void onBytes(const std::uint8_t* p, std::size_t n);
    void commandMode();
    void ymodemMode();
    bool takeBlock(std::size_t& used, int& number, Bytes& data, bool& bad);
    void send(const Bytes& b);

    enum class State { Command, WaitHeader, Data, WaitFinalHeader };

    int fd_;
    ReceiverScript script_;
    mutable std::mutex mu_;
    mutable std::condition_variable changed_;
    ReceiverRecord rec_;
    Bytes in_;
    State state_ = State::Command;
    int expectedBlock_ = 1;
    int dataBlocksSeen_ = 0;
    std::map<int, int> naksLeft_;
    std::chrono::steady_clock::time_point nextRequest_;
    std::jthread thread_;
};

}  // namespace korvane::fwupdate::testing
