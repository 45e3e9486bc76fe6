// A simulated ORLO receiver for tests: it sits on a pseudo-terminal or a loopback TCP listener,
// records every byte and every ZOD frame it receives, answers commands the way the receiver does
// (acknowledgements, refusals, poll and version replies, firmware upload over YMODEM) and sends
// whatever streams a test scripts.
//
// Its frame handling is written from the wire formats alone and shares no code with the product,
// so that a fault in the product's framing cannot hide itself in both ends.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace korvane::sim {

using Bytes = std::vector<uint8_t>;
using Clock = std::chrono::steady_clock;

// Wire helpers, independent of the product's encoders.
Bytes zodFrame(uint8_t cls, uint8_t id, const Bytes& payload);
std::string nmeaSentence(const std::string& body);  // "$" body "*" checksum "\r\n"
Bytes rtcmFrame(const Bytes& payload);              // 0xD3, length, payload, CRC-24Q
uint32_t crc24q(const uint8_t* data, size_t n);
uint16_t crc16xmodem(const uint8_t* data, size_t n);

struct ReceivedFrame {
    uint8_t cls = 0;
    uint8_t id = 0;
    Bytes payload;
    Clock::time_point at;
    uint16_t fullId() const { return static_cast<uint16_t>(cls << 8 | id); }
};

struct Script {
    // Commands (by full id, class << 8 | id) that get a refusal instead of an acknowledgement.
    std::set<uint16_t> nak;
    // Commands that get no answer at all.
    std::set<uint16_t> silent;
    // Rates answered to message polls (06 01 with a two-byte payload); others answer `defaultRate`.
    // Read and changed under the receiver's lock once it runs (rate()).
    std::map<uint16_t, uint8_t> rates;
    uint8_t defaultRate = 0;
    // Polled messages whose poll is refused (05 00) instead of answered.
    std::set<uint16_t> refusePoll;
    // Whether an acknowledged set command (06 01 with 3 or 4 bytes) also changes the rate answered
    // to later polls.
    bool rememberRates = true;
    std::string softwareVersion = "SW 1.0.0";
    std::string hardwareVersion = "ORLO-X1";
    // Versions reported after a completed firmware upload.
    std::string softwareAfterUpdate = "SW 2.0.0";
    std::string hardwareAfterUpdate = "ORLO-X1";
    // The receiver's settings as its polls answer them. An acknowledged set command (output rate,
    // elevation masks, signal mask) changes them, as it does on the receiver; a refused one does not.
    int32_t outputRateHz = 1;
    uint32_t baud = 115200;
    float elevTrackRad = 0.1745329f;  // tracking and navigation elevation masks, radians
    float elevNaviRad = 0.1745329f;
    uint32_t navSatMask = 0x0000FFFF;
    double fixedLat = 35.0, fixedLon = 139.0, fixedHeight = 50.0;
    // Interval of the repeated "C" while waiting for the first YMODEM block.
    std::chrono::milliseconds ymodemCInterval{200};
};

class SimReceiver {
  public:
    enum class Transport { Pty, Tcp };
    explicit SimReceiver(Transport transport, Script script = {});
    ~SimReceiver();
    SimReceiver(const SimReceiver&) = delete;
    SimReceiver& operator=(const SimReceiver&) = delete;

    // The device path (pty) or "127.0.0.1:<port>" (TCP) the product connects to.
    const std::string& address() const { return address_; }
    uint16_t port() const { return port_; }

    // Sends bytes to the connected product now (dropped when nothing is connected).
    void send(const Bytes& bytes);
    void send(const std::string& text) { send(Bytes(text.begin(), text.end())); }
    // Sends `chunk` every `interval` until stopPeriodic() (one schedule at a time).
    void startPeriodic(Bytes chunk, std::chrono::milliseconds interval);
    void stopPeriodic();

    // Everything received so far.
    Bytes received() const;
    std::vector<ReceivedFrame> frames() const;
    // Bytes received that were not ZOD frames (corrections relayed to the receiver).
    Bytes passthrough() const;
    // Waits until `pred(frames)` holds or the timeout passes.
    bool waitFrames(const std::function<bool(const std::vector<ReceivedFrame>&)>& pred,
                    std::chrono::milliseconds timeout) const;
    bool waitPassthrough(size_t bytes, std::chrono::milliseconds timeout) const;

    // The last firmware image received over YMODEM, and how many uploads completed.
    Bytes firmwareImage() const;
    int firmwareUploads() const;
    bool connected() const { return connected_.load(); }
    // Drops the current TCP client (the product sees end of stream).
    void dropClient();
    // A pseudo-terminal receiver pulled out: both ends of the pty are closed, so that the product's
    // reads fail as they do when a USB serial device goes away. What is sent meanwhile is dropped.
    void unplug();
    // Plugged in again on a fresh pty; returns its device path (also address() from then on).
    std::string replug();

    Script& script() { return script_; }

    // The rate a message poll answers for `fullId` now (0: off).
    uint8_t rate(uint16_t fullId) const;
    // What the receiver sends of one epoch's output (NMEA sentences and RTCM 3 frames) at its
    // epoch `n`, by its message rates as a poll answers them: a message at rate r goes every r-th
    // epoch, one at rate 0 not at all, as on the receiver. Sentences that no message id switches
    // (proprietary ones) always go.
    Bytes due(const Bytes& epoch, int n) const;

  private:
    void run();
    void acceptLoop();
    void periodicLoop(std::stop_token st);
    void onBytes(const uint8_t* data, size_t n);
    void onFrame(const ReceivedFrame& f);
    void reply(uint8_t cls, uint8_t id, const Bytes& payload);
    void ymodemByte(uint8_t b);
    void writeOut(const Bytes& bytes);
    void retireClient(int fd);  // io thread only
    void closePty();            // io thread only
    void openPty();

    Transport transport_;
    Script script_;
    std::string address_;
    uint16_t port_ = 0;
    int masterFd_ = -1;  // pty master
    int slaveFd_ = -1;   // kept open so the pty survives the product's close
    int listenFd_ = -1;
    std::atomic<int> clientFd_{-1};
    std::atomic<bool> connected_{false};
    int wakePipe_[2] = {-1, -1};
    std::atomic<bool> stopping_{false};
    std::atomic<bool> unplugRequested_{false};

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::mutex writeMu_;
    Bytes received_;
    Bytes passthrough_;
    std::vector<ReceivedFrame> frames_;
    Bytes pending_;  // bytes not yet framed

    // Firmware upload state.
    enum class Fw { Off, WaitBlock0, Data, Eot, Done } fw_ = Fw::Off;
    Bytes fwBlock_;
    Bytes fwImage_;
    Bytes fwLastImage_;
    size_t fwSize_ = 0;
    int fwUploads_ = 0;
    int eots_ = 0;
    bool updated_ = false;
    Clock::time_point lastC_{};

    std::mutex periodicMu_;
    Bytes periodicChunk_;
    std::chrono::milliseconds periodicInterval_{0};
    std::jthread periodic_;
    std::thread io_;
};

}  // namespace korvane::sim
