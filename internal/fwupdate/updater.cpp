/*
 * Drives a firmware upload over a serial port. UpdateFirmware gets a port, asks for the current
 * version and hands over to doFirmwareUpdate, which raises the baud rate, requests update mode,
 * runs the YMODEM transfer and optionally queries the version again. Version queries and YMODEM
 * answers share one polling reader, uartRead, and discard queued input at chosen points so that
 * stale bytes do not pass for answers. The steps depend on their order, because both ends of the
 * line must be at the same rate when a frame goes out. Port ownership decides whether ClosePort
 * closes the port or merely forgets it.
 */
#include "internal/fwupdate/updater.h"

#include <unistd.h>

#include <algorithm>
#include <initializer_list>
#include <thread>

#include "internal/base/format.h"
#include "internal/base/textlog.h"
#include "internal/fwupdate/ymodem.h"
#include "internal/fwupdate/zod_parser.h"

namespace korvane::fwupdate {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr int kVersionPolls = 20;
constexpr std::size_t kReadChunk = 128;
constexpr std::size_t kVersionWindow = 4096;
// Polls for the receiver's first "C", more than for an ACK. With the default 1000 ms read time-out
// and 50 ms pause, a silent line takes about 34 s to give up.
constexpr int kFirstCPolls = 32;
constexpr int kAckPolls = 10;
constexpr int kBlockAttempts = 5;
constexpr std::size_t kBlockSize = 1024;
constexpr std::size_t kHeaderBlockSize = 128;
constexpr std::string_view kBootMarker = "FB03BOOT";
constexpr std::string_view kImageName = "firmware.bin";

// Builds a frame with a three-byte payload (0xF0, id, rate), so the length field is 03 00, low
// byte first. The checksum skips the two sync bytes and goes out high byte first.
Bytes cfgMsg(std::uint8_t id, std::uint8_t rate) {
    Bytes f = {0xF1, 0xD9, 0x06, 0x01, 0x03, 0x00, 0xF0, id, rate};
    const std::uint16_t ck = zodChecksum(std::span(f).subspan(2));
    f.push_back(static_cast<std::uint8_t>(ck >> 8));
    f.push_back(static_cast<std::uint8_t>(ck & 0xFF));
    return f;
}

std::vector<Bytes> nmeaFrames(std::initializer_list<std::uint8_t> ids, std::uint8_t rate) {
    std::vector<Bytes> out;
    for (auto id : ids) out.push_back(cfgMsg(id, rate));
    return out;
}

// The characters are listed instead of calling isspace, so the result does not depend on the
// locale, and the zero byte counts as padding too.
bool isSpaceOrNul(std::uint8_t c) {
    return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f' || c == 0;
}

// Draws 20 cells of 5 percent, rounded down: 50 to 54 give ten blocks and ten spaces. The
// percentage must stay within 0..100; above 104 the space count would turn negative and the cast
// would make it huge.
std::string progressBar(int percent) {
    std::string bar;
    for (int i = 0; i < percent / 5; ++i) bar += "\u2588";
    bar.append(static_cast<std::size_t>(20 - percent / 5), ' ');
    return bar;
}

}  // namespace

// The frames are fixed; they are spelled out whole so that what goes on the wire is visible here.
const Bytes ModemUpdater::cmdGetVersion = {0xF1, 0xD9, 0x0A, 0x04, 0x00, 0x00, 0x0E, 0x34};
// The rate is the last four payload bytes, low byte first: 00 08 07 00 is 0x00070800, or 460800.
// It must agree with updateBaud, which sets the local side.
const Bytes ModemUpdater::cmdBaud460800 = {0xF1, 0xD9, 0x06, 0x00, 0x08, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0x08, 0x07, 0x00, 0x1D, 0xBE};
const Bytes ModemUpdater::cmdBaud115200 = {0xF1, 0xD9, 0x06, 0x00, 0x08, 0x00, 0x00, 0x00,
                                           0x00, 0x00, 0x00, 0xC2, 0x01, 0x00, 0xD1, 0xE0};
const Bytes ModemUpdater::cmdAck = {0xF1, 0xD9, 0x06, 0x40, 0x01, 0x00, 0x00, 0x47, 0x21};
// The last two bytes are the checksum over 06 50 01 00 10. The plain sum is 0x67; the running sums
// 06, 56, 57, 57, 67 add up to 0x171, which is kept as 0x71. Changing a byte of a frame means
// working out both again.
const Bytes ModemUpdater::cmdFwUpdate = {0xF1, 0xD9, 0x06, 0x50, 0x01, 0x00, 0x10, 0x67, 0x71};
// GGA, GLL, GSA, GRS, GSV, RMC, VTG, ZDA, GST, TXT and 0x40 off; GGA and RMC back on.
const std::vector<Bytes> ModemUpdater::cmdNmeaOff =
    nmeaFrames({0x00, 0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08, 0x20, 0x40}, 0);
const std::vector<Bytes> ModemUpdater::cmdNmeaOn = nmeaFrames({0x00, 0x05}, 1);

// Trims from both ends and keeps inner blanks, so "ORLO R2" stays whole. With nothing but padding,
// the forward search stops at the end and the backward one at the beginning, and the check below
// turns that into an empty text.
std::string trimVersion(std::span<const std::uint8_t> bytes) {
    auto first = std::find_if_not(bytes.begin(), bytes.end(), isSpaceOrNul);
    auto last = std::find_if_not(bytes.rbegin(), bytes.rend(), isSpaceOrNul).base();
    if (first >= last) return {};
    return std::string(first, last);
}

std::unique_ptr<ModemUpdater> NewModemUpdater(std::string device, int baudRate, int baudRateNew, bool debug,
                                              bool verifyVersion) {
    return std::make_unique<ModemUpdater>(std::move(device), baudRate, baudRateNew, debug, verifyVersion);
}

ModemUpdater::ModemUpdater(std::string device, int baudRate, int baudRateNew, bool debug, bool verifyVersion)
    : device_(std::move(device)),
      baudRate_(baudRate),
      baudRateNew_(baudRateNew),
      debug_(debug),
      verifyVersion_(verifyVersion) {}

ModemUpdater::~ModemUpdater() { ClosePort(); }

// Closes a port the updater opened itself before taking the new one. ClosePort also clears
// openedBySelf_, which is what keeps the handed-over port from being closed later.
void ModemUpdater::setPort(serialx::SerialPort* port) {
    ClosePort();
    port_ = port;
}

// An empty text means that field is not checked. The texts are stored untrimmed but compared with
// trimmed ones, so a target with outer blanks can't match.
void ModemUpdater::SetTargetVersion(std::string sw, std::string hw) {
    targetSW_ = std::move(sw);
    targetHW_ = std::move(hw);
}

void ModemUpdater::print(std::string_view text) {
    if (console_) {
        console_(text);
    } else {
        base::writeAllFd(STDOUT_FILENO, text);
    }
}

void ModemUpdater::debugf(std::string_view text) {
    if (debug_) print(text);
}

void ModemUpdater::logLine(std::string_view text) {
    if (processLog_) {
        processLog_(text);
    } else {
        base::plog(text);
    }
}

void ModemUpdater::pause(std::chrono::milliseconds d) {
    if (d > std::chrono::milliseconds::zero()) std::this_thread::sleep_for(d);
}

// Does nothing when a port is already present, whether handed over or opened earlier. Otherwise
// opening, DTR off and RTS off must succeed in turn; the first error is kept in st and handled in
// one place.
base::Status ModemUpdater::OpenPort() {
    if (port_ != nullptr) return {};
    auto opened = serialx::openPort(device_, serialx::Mode{.baudRate = baudRate_});
    base::Status st;
    if (!opened) {
        st = base::fail(opened.error());
    } else if (auto dtr = (*opened)->setDTR(false); !dtr) {
        st = dtr;
    } else if (auto rts = (*opened)->setRTS(false); !rts) {
        st = rts;
    }
    if (!st) {
        // If DTR or RTS failed, the port is already open and has to be closed here, since no
        // member owns it yet.
        if (opened) (void)(*opened)->close();
        return base::fail(base::wrap("failed to open port", st.error()));
    }
    // The members are set only once the port is fully prepared, so a failed open leaves the
    // updater without a port.
    ownPort_ = std::move(*opened);
    port_ = ownPort_.get();
    openedBySelf_ = true;
    (void)port_->setReadTimeout(timings_.ownReadTimeout);
    return {};
}

// Can be called repeatedly. A handed-over port is left open, but the pointer to it is dropped, so
// using it again needs another setPort.
void ModemUpdater::ClosePort() {
    if (openedBySelf_ && ownPort_) (void)ownPort_->close();
    ownPort_.reset();
    port_ = nullptr;
    openedBySelf_ = false;
}

// Changes the local side only; the receiver has to be told separately, and beforehand.
base::Status ModemUpdater::SetBaudRate(int baud) {
    if (port_ == nullptr) return base::failf("port not open");
    return port_->setMode(serialx::Mode{.baudRate = baud});
}

void ModemUpdater::clearBuffer() {
    if (port_ != nullptr) (void)port_->resetInputBuffer();
}

// A short write counts as a failure, because the receiver would be left with a truncated frame.
base::Status ModemUpdater::uartSend(std::span<const std::uint8_t> data) {
    if (port_ == nullptr) return base::failf("port not open");
    auto n = port_->write(data);
    if (!n) return base::failf("uart send error: {}", n.error());
    if (*n != data.size()) return base::failf("uart send incomplete: {}/{} bytes", *n, data.size());
    return {};
}

// Makes one read of at most n bytes. An empty result is not an error: it means that nothing came
// in this poll, and callers simply go on polling.
base::Result<Bytes> ModemUpdater::uartRead(std::size_t n) {
    if (port_ == nullptr) return base::failf("port not open");
    Bytes buf(n);
    auto got = port_->read(buf);
    if (!got) {
        // A port that has hung up reads as no bytes: the polls run out and report a time-out.
        if (base::is(got.error(), serialx::kEndOfStream)) return Bytes{};
        return base::failf("uart read error: {}", got.error());
    }
    buf.resize(*got);
    return buf;
}

// Send errors are ignored here and in enableNmea: a lost frame changes which sentences the
// receiver prints, while the version query does its own error check.
void ModemUpdater::disableNmea() {
    for (const auto& frame : cmdNmeaOff) {
        (void)uartSend(frame);
        pause(timings_.nmeaPause);
    }
}

void ModemUpdater::enableNmea() {
    for (const auto& frame : cmdNmeaOn) {
        (void)uartSend(frame);
        pause(timings_.nmeaPause);
    }
}

// Sends the query once, then collects input over several polls and cuts frames out of it until a
// version reply turns up. Noise, damaged frames and other messages are skipped. The result is
// written to out only on success.
bool ModemUpdater::getVersionInfo(Version& out) {
    debugf(fmt::format("DEBUG: sending version query: {}\n", base::hexSpaced(cmdGetVersion)));
    // Must come before the query, or a reply still queued from an earlier one could be taken for
    // the answer.
    clearBuffer();
    if (auto st = uartSend(cmdGetVersion); !st) {
        debugf(fmt::format("DEBUG: send command failed: {}\n", st.error()));
        return false;
    }
    Bytes acc;
    for (int poll = 0; poll < kVersionPolls; ++poll) {
        auto got = uartRead(kReadChunk);
        if (!got) {
            debugf(fmt::format("DEBUG: read response failed: {}\n", got.error()));
            continue;
        }
        if (!got->empty()) {
            acc.insert(acc.end(), got->begin(), got->end());
            if (acc.size() > kVersionWindow) acc.erase(acc.begin(), acc.end() - kVersionWindow);
            debugf(fmt::format("DEBUG: accumulated data ({} bytes): {}\n", acc.size(), base::hexSpaced(acc)));
            // At least two bytes are needed to test for the sync pair, so a lone 0xF1 at the end
            // of a read waits for its partner from the next one.
            while (acc.size() >= 2) {
                if (acc[0] != 0xF1 || acc[1] != 0xD9) {
                    acc.erase(acc.begin());
                    continue;
                }
                if (acc.size() < 6) break;
                // The length field is low byte first and counts the payload alone; the 8 covers
                // six header bytes and two checksum bytes. A version reply has length 20 00, so 32
                // + 8 = 40 bytes.
                const std::size_t frameLen = (acc[4] | std::size_t{acc[5]} << 8) + 8;
                // The frame is still arriving; what is there stays in acc and the next poll adds
                // to it.
                if (acc.size() < frameLen) break;
                auto msg = ParseZODMessage(std::span(acc).first(frameLen));
                if (!msg) {
                    debugf(fmt::format("DEBUG: failed to parse ZOD message, dropping one byte: {}\n",
                                       msg.error()));
                    // Drops one byte rather than frameLen: the sync pair may have been chance
                    // bytes in noise, and a real frame may begin inside the length it claimed.
                    acc.erase(acc.begin());
                    continue;
                }
                acc.erase(acc.begin(), acc.begin() + static_cast<std::ptrdiff_t>(frameLen));
                if (msg->GroupID == 0x06 && (msg->SubID == 0x40 || msg->SubID == 0x41)) {
                    debugf(fmt::format("DEBUG: ignoring control response: GroupID=0x{:02X}, SubID=0x{:02X}\n",
                                       msg->GroupID, msg->SubID));
                } else if (msg->GroupID == 0x0A && msg->SubID == 0x04) {
                    // A reply of another size is skipped and the search goes on; this check also
                    // keeps the copy within the 32 bytes of out.
                    if (msg->Payload.size() == out.size()) {
                        std::copy(msg->Payload.begin(), msg->Payload.end(), out.begin());
                        debugf(fmt::format("DEBUG: software version: {}\n",
                                           trimVersion(std::span(out).first(16))));
                        debugf(fmt::format("DEBUG: hardware version: {}\n",
                                           trimVersion(std::span(out).subspan(16))));
                        return true;
                    }
                    debugf(
                        fmt::format("DEBUG: bad payload length: expected 32 bytes, got {}\n", msg->Length));
                } else {
                    debugf(fmt::format("DEBUG: not a version response: GroupID=0x{:02X}, SubID=0x{:02X}\n",
                                       msg->GroupID, msg->SubID));
                }
            }
        }
        pause(timings_.pollPause);
    }
    debugf("DEBUG: version query timed out\n");
    return false;
}

base::Result<std::map<std::string, std::string>> ModemUpdater::GetVersion() {
    print(fmt::format("[{}] get version\n", device_));
    pause(timings_.versionSettle);
    Version v{};
    if (!getVersionInfo(v)) return base::failf("failed to get version info");
    // Searches the raw 32 bytes, not the two trimmed texts, because the marker can straddle them:
    // starting at byte 12 it covers bytes 12 to 19. UpdateFirmware only logs this error and
    // updates anyway.
    if (std::search(v.begin(), v.end(), kBootMarker.begin(), kBootMarker.end()) != v.end()) {
        return base::failf("boot mode, please enter boot mode");
    }
    return std::map<std::string, std::string>{
        {"sw_version", trimVersion(std::span(v).first(16))},
        {"hw_version", trimVersion(std::span(v).subspan(16))},
    };
}

// Looks for one expected byte anywhere in each read and ignores the others. A NAK gets no special
// treatment, so the caller learns of a refusal only when the polls run out. A read error uses up a
// poll just like silence.
bool ModemUpdater::waitYmodemResponse(std::uint8_t expected, int polls, Bytes* rest) {
    for (int retry = 0; retry < polls; ++retry) {
        auto got = uartRead(kReadChunk);
        const Bytes data = got ? *got : Bytes{};
        debugf(fmt::format("[{}] waitYmodemResponse: retry={}, data={}\n", device_, retry,
                           base::hexSpaced(data)));
        if (got && !data.empty()) {
            auto at = std::find(data.begin(), data.end(), expected);
            if (at != data.end()) {
                debugf(fmt::format("[{}] got expected response 0x{:02X}\n", device_, expected));
                // Passes on what followed the match in the same read. If ACK and "C" arrive
                // together, rest holds the "C", which would otherwise be gone, since the next call
                // reads afresh.
                if (rest != nullptr) rest->assign(at + 1, data.end());
                return true;
            }
            debugf(
                fmt::format("[{}] ymodem not get response 0x{:02X}, retry {}\n", device_, expected, retry));
            debugf(fmt::format("[{}] received {} bytes: {}\n", device_, data.size(), base::hexSpaced(data)));
        }
        pause(timings_.pollPause);
    }
    print(fmt::format("[{}] ymodem response timeout: expected 0x{:02X} after {} retries\n", device_, expected,
                      polls));
    return false;
}

// Sends once and waits for the ACK. Repeating is left to the caller: sendFirmwarePackets does it
// for data blocks, while the header and closing blocks get a single try.
bool ModemUpdater::sendYmodemPacket(std::uint8_t start, std::uint8_t block,
                                    std::span<const std::uint8_t> data, Bytes* rest) {
    if (!uartSend(ymodem::packet(start, block, data))) return false;
    return waitYmodemResponse(ymodem::ACK, kAckPolls, rest);
}

// Block 0 holds the file name, a zero byte and the size in decimal. The name takes bytes 0 to 11,
// so the size starts at 13; the zeros already in the block terminate both texts.
bool ModemUpdater::sendFileInfoPacket(std::size_t size) {
    std::array<std::uint8_t, kHeaderBlockSize> block{};
    std::copy(kImageName.begin(), kImageName.end(), block.begin());
    const std::string sizeText = std::to_string(size);
    std::copy(sizeText.begin(), sizeText.end(), block.begin() + kImageName.size() + 1);
    clearBuffer();
    // A receiver commonly sends its request for the first data block right behind the ACK of
    // block 0, often in the same read; that request must not be lost with the ACK.
    Bytes afterAck;
    if (!sendYmodemPacket(ymodem::SOH, 0, block, &afterAck)) {
        print(fmt::format("[{}] send ymodem packet failed\n", device_));
        return false;
    }
    // Only bytes behind the ACK are searched: a "C" ahead of it still asked for block 0, not for
    // data.
    if (std::find(afterAck.begin(), afterAck.end(), ymodem::CRC_REQUEST) != afterAck.end()) return true;
    if (!waitYmodemResponse(ymodem::CRC_REQUEST, kAckPolls)) {
        print(fmt::format("[{}] wait for C failed\n", device_));
        return false;
    }
    return true;
}

// Sends the image in 1024-byte blocks numbered from 1, stopping at the first that stays
// unacknowledged. An empty image skips the loop, and with it the division by size, and reports 100
// percent at once.
bool ModemUpdater::sendFirmwarePackets(std::span<const std::uint8_t> image) {
    const std::size_t size = image.size();
    std::array<std::uint8_t, kBlockSize> block;
    std::uint8_t number = 1;
    for (std::size_t offset = 0; offset < size; offset += kBlockSize) {
        // Reported before the block is sent. For 2049 bytes the offsets 0, 1024 and 2048 give 1,
        // 50 and 100, and the call after the loop reports 100 once more.
        const int percent = static_cast<int>(std::min<std::size_t>(offset * 100 / size + 1, 100));
        print(fmt::format("\r[{}] [{}] {}%\x1B[K", device_, progressBar(percent), percent));
        if (onProgress_) onProgress_(percent);

        const std::size_t n = std::min(kBlockSize, size - offset);
        std::copy_n(image.begin() + static_cast<std::ptrdiff_t>(offset), n, block.begin());
        // The last block is usually partial and must not carry leftovers of the previous one. With
        // 2049 bytes, block 3 holds one image byte and 1023 zeros; the size in block 0 tells the
        // receiver where the file ends.
        std::fill(block.begin() + static_cast<std::ptrdiff_t>(n), block.end(), 0);
        bool acked = false;
        for (int attempt = 0; attempt < kBlockAttempts && !acked; ++attempt) {
            // Discards answers left over from the previous block or attempt, so that an old ACK
            // already queued does not confirm this one. A repeat keeps the same block number.
            clearBuffer();
            acked = sendYmodemPacket(ymodem::STX, number, block);
            if (!acked) pause(timings_.retryPause);
        }
        if (!acked) {
            print(fmt::format("\n[{}] Failed to send packet {} after {} retries\n", device_, number,
                              kBlockAttempts));
            return false;
        }
        ++number;  // wraps from 255 to 0
    }
    // At this point only the data blocks are acknowledged; the EOTs and the closing block follow
    // and can still fail the update.
    print(fmt::format("\n[{}] Firmware update completed\n", device_));
    if (onProgress_) onProgress_(100);
    return true;
}

// Sends both EOTs without checking their answers, then closes the batch. The pause after each
// gives the receiver time to answer, so it must be long enough for those answers to arrive before
// the buffer is cleared.
bool ModemUpdater::finishYmodemTransfer() {
    const std::uint8_t eot[] = {ymodem::EOT};
    for (int i = 0; i < 2; ++i) {
        if (!uartSend(eot)) return false;
        pause(timings_.eotPause);
    }
    // The receiver has answered the EOTs (typically NAK, ACK, "C"); drop those answers so that
    // only an ACK of the closing block itself counts.
    clearBuffer();
    // A block 0 with an empty file name tells the receiver that no further file follows.
    const std::array<std::uint8_t, kHeaderBlockSize> empty{};
    return sendYmodemPacket(ymodem::SOH, 0, empty);
}

bool ModemUpdater::ymodemTransfer(std::span<const std::uint8_t> image) {
    if (!waitYmodemResponse(ymodem::CRC_REQUEST, kFirstCPolls)) {
        print(fmt::format("[{}] wait ymodem response timeout\n", device_));
        return false;
    }
    debugf(fmt::format("[{}] send file info packet\n", device_));
    if (!sendFileInfoPacket(image.size())) return false;
    if (!sendFirmwarePackets(image)) return false;
    return finishYmodemTransfer();
}

// Without verification it reports success and the stored versions keep their "--".
int ModemUpdater::verifyUpdateResult() {
    if (!verifyVersion_) return kUpdateOK;
    disableNmea();
    Version v{};
    // Returning here skips enableNmea, so the NMEA outputs remain off when no version reply came.
    if (!getVersionInfo(v)) return kUpdateNoVersion;
    newSW_ = trimVersion(std::span(v).first(16));
    newHW_ = trimVersion(std::span(v).subspan(16));
    debugf(fmt::format("[{}] Hardware Version: '{}'\n", device_, newHW_));
    enableNmea();
    // An expected text must match exactly: "1.2" is not "V1.2.3".
    if (!targetSW_.empty() && newSW_ != targetSW_) return kUpdateFailed;
    // The outputs are back on and both texts stored before the comparison, so after a mismatch
    // GetNewVersion still tells what the receiver runs.
    if (!targetHW_.empty() && newHW_ != targetHW_) return kUpdateFailed;
    return kUpdateOK;
}

// Runs the update on an open port and stops at the first failed step. The local baud rate is not
// restored on failure; it stays where the sequence stopped.
int ModemUpdater::doFirmwareUpdate(std::span<const std::uint8_t> image) {
    print(fmt::format("[{}] set baudrate to {}\n", device_, updateBaud));
    if (!uartSend(cmdBaud460800)) return kUpdateFailed;
    // The command goes out at the old rate. The local side may switch only after it has left and
    // the receiver has had time to change over.
    pause(timings_.baudCommandWait);
    if (!SetBaudRate(updateBaud)) return kUpdateFailed;
    pause(timings_.settle);
    // Input received around the rate change may be garbled, so it is dropped before update mode is
    // requested.
    clearBuffer();

    print(fmt::format("[{}] enter firmware update mode\n", device_));
    if (!uartSend(cmdFwUpdate)) return kUpdateFailed;
    pause(timings_.settle);

    if (!ymodemTransfer(image)) return kUpdateFailed;

    // Zero, a negative value or 460800 leaves the port at the transfer rate. Only the local side
    // changes here and no command is sent, so the rate must be the one the receiver uses after the
    // update.
    if (baudRateNew_ > 0 && baudRateNew_ != updateBaud) {
        print(fmt::format("[{}] set baudrate to {}\n", device_, baudRateNew_));
        if (!SetBaudRate(baudRateNew_)) return kUpdateFailed;
        pause(timings_.settle);
    }
    return verifyUpdateResult();
}

int ModemUpdater::UpdateFirmware(std::span<const std::uint8_t> image) {
    print("Starting upgrade...\n");
    if (auto st = OpenPort(); !st) {
        logLine(fmt::format("Failed to open port: {}", st.error()));
        return kUpdateOpenFailed;
    }
    // Releases the port on every return below, including failures. A handed-over port stays open
    // but is forgotten, so a second update needs setPort again or OpenPort will open the device by
    // name.
    struct Closer {
        ModemUpdater* u;
        ~Closer() { u->ClosePort(); }
    } closer{this};

    pause(timings_.startSettle);
    clearBuffer();
    print("Getting current version...\n");
    // A failed query is only a warning, because a receiver in its boot loader or with no working
    // firmware may still accept an update.
    if (auto v = GetVersion(); !v) {
        logLine(fmt::format("Warning: failed to get current version: {}", v.error()));
    } else {
        print(fmt::format("Current version: {}\n", (*v)["hw_version"]));
    }
    clearBuffer();
    return doFirmwareUpdate(image);
}

// Trimming leaves the initial "--" and the already trimmed texts as they are.
std::pair<std::string, std::string> ModemUpdater::GetNewVersion() const {
    auto trim = [](const std::string& s) {
        return trimVersion(std::span(reinterpret_cast<const std::uint8_t*>(s.data()), s.size()));
    };
    return {trim(newSW_), trim(newHW_)};
}

}  // namespace korvane::fwupdate
