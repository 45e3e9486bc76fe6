// Uploads a raw firmware image to one receiver over its serial port: version query, switch to
// 460800 baud, update mode, YMODEM with 1024-byte blocks and CRC-16, optional version check.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/base/error.h"
#include "internal/serialx/serialx.h"

namespace korvane::fwupdate {

// Result codes of UpdateFirmware.
inline constexpr int kUpdateOK = 0;
inline constexpr int kUpdateFailed = 2;      // send, baud change, transfer or version mismatch
inline constexpr int kUpdateNoVersion = 3;   // no version reply after the update
inline constexpr int kUpdateOpenFailed = 4;  // the port could not be opened

// The pauses of the sequence. The defaults are what a receiver needs; tests shorten them.
struct UpdaterTimings {
    std::chrono::milliseconds pollPause{50};         // after a read poll that found nothing useful
    std::chrono::milliseconds nmeaPause{50};         // after each NMEA on/off frame
    std::chrono::milliseconds versionSettle{200};    // before a version query of GetVersion
    std::chrono::milliseconds startSettle{1000};     // before the update begins
    std::chrono::milliseconds baudCommandWait{500};  // after asking the receiver to change baud
    std::chrono::milliseconds settle{200};           // after a local baud change or update-mode frame
    std::chrono::milliseconds retryPause{100};       // between attempts of a data block
    std::chrono::milliseconds eotPause{100};         // after each EOT
    std::chrono::milliseconds ownReadTimeout{1000};  // read time-out of a port the updater opens
};

class ModemUpdater {
  public:
    using Sink = std::function<void(std::string_view)>;

    ModemUpdater(std::string device, int baudRate, int baudRateNew, bool debug, bool verifyVersion);
    ~ModemUpdater();
    ModemUpdater(const ModemUpdater&) = delete;
    ModemUpdater& operator=(const ModemUpdater&) = delete;

    // Hands over an open port: the updater neither opens nor closes it and keeps its read
    // time-out; the baud-rate steps change its mode. The caller keeps every other reader and
    // writer off the port until the updater is done with it.
    void setPort(serialx::SerialPort* port);
    void setOnProgress(std::function<void(int)> onProgress) { onProgress_ = std::move(onProgress); }
    void SetTargetVersion(std::string sw, std::string hw);
    // Console lines (standard output when unset) and process-log lines (the process log when unset).
    void setConsole(Sink console) { console_ = std::move(console); }
    void setProcessLog(Sink log) { processLog_ = std::move(log); }
    void setTimings(const UpdaterTimings& timings) { timings_ = timings; }

    base::Status OpenPort();
    void ClosePort();
    // {"sw_version", "hw_version"}, trimmed.
    base::Result<std::map<std::string, std::string>> GetVersion();
    int UpdateFirmware(std::span<const std::uint8_t> image);
    // Software and hardware text read by the verification; "--" each when none ran.
    std::pair<std::string, std::string> GetNewVersion() const;
    base::Status SetBaudRate(int baud);

    // Frames the updater sends (ZOD framing), whole.
    static const std::vector<std::uint8_t> cmdGetVersion;
    static const std::vector<std::uint8_t> cmdBaud460800;
    static const std::vector<std::uint8_t> cmdBaud115200;
    static const std::vector<std::uint8_t> cmdAck;
    static const std::vector<std::uint8_t> cmdFwUpdate;
    static const std::vector<std::vector<std::uint8_t>> cmdNmeaOff;
    static const std::vector<std::vector<std::uint8_t>> cmdNmeaOn;

    static constexpr int updateBaud = 460800;

  private:
    friend class ModemUpdaterTestPeer;
    using Version = std::array<std::uint8_t, 32>;

    bool getVersionInfo(Version& out);
    void clearBuffer();
    base::Status uartSend(std::span<const std::uint8_t> data);
    base::Result<std::vector<std::uint8_t>> uartRead(std::size_t n);
    void disableNmea();
    void enableNmea();
    bool waitYmodemResponse(std::uint8_t expected, int polls, std::vector<std::uint8_t>* rest = nullptr);
    bool sendYmodemPacket(std::uint8_t start, std::uint8_t block, std::span<const std::uint8_t> data,
                          std::vector<std::uint8_t>* rest = nullptr);
    int doFirmwareUpdate(std::span<const std::uint8_t> image);
    bool ymodemTransfer(std::span<const std::uint8_t> image);
    bool sendFileInfoPacket(std::size_t size);
    bool sendFirmwarePackets(std::span<const std::uint8_t> image);
    bool finishYmodemTransfer();
    int verifyUpdateResult();

    void print(std::string_view text);
    void debugf(std::string_view text);
    void logLine(std::string_view text);
    void pause(std::chrono::milliseconds d);

    std::string device_;
    int baudRate_;
    int baudRateNew_;
    std::string targetSW_;
    std::string targetHW_;
    std::string newSW_ = "--";
    std::string newHW_ = "--";
    bool debug_;
    bool verifyVersion_;
    serialx::SerialPort* port_ = nullptr;
    std::unique_ptr<serialx::SerialPort> ownPort_;
    bool openedBySelf_ = false;
    std::function<void(int)> onProgress_;
    Sink console_;
    Sink processLog_;
    UpdaterTimings timings_;
};

std::unique_ptr<ModemUpdater> NewModemUpdater(std::string device, int baudRate, int baudRateNew, bool debug,
                                              bool verifyVersion);

// A version text as the receiver pads it: white space and zero bytes trimmed from both ends.
std::string trimVersion(std::span<const std::uint8_t> bytes);

}  // namespace korvane::fwupdate
