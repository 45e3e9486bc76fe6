// Opening the receiver's serial port with Korvane's fixed line settings, and listing the ports
// offered to the user.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/base/error.h"
#include "internal/serialx/stream.h"

namespace korvane::serialx {

enum class Parity { None, Odd, Even };
enum class StopBits { One, Two };

// Line settings of a port. Every receiver link runs 8N1 at the given baud rate.
struct Mode {
    int baudRate = 115200;
    int dataBits = 8;
    Parity parity = Parity::None;
    StopBits stopBits = StopBits::One;
};

// An open serial port. Besides the byte stream it can change its line settings while open
// (the firmware updater switches baud rates), drive its modem lines and drop unread input.
class SerialPort : public Stream {
  public:
    virtual const std::string& device() const = 0;
    virtual base::Status setMode(const Mode& mode) = 0;
    // Above zero: a read returns zero bytes when nothing arrived within `timeout`.
    // Zero or below: reads block until data arrives or the port hangs up.
    virtual base::Status setReadTimeout(std::chrono::milliseconds timeout) = 0;
    // Devices without modem lines (pseudo-terminals) accept these and ignore them.
    virtual base::Status setDTR(bool on) = 0;
    virtual base::Status setRTS(bool on) = 0;
    // RTS/CTS hardware flow control; kept across setMode().
    virtual base::Status setHardwareFlowControl(bool on) = 0;
    // Drops bytes received but not yet read.
    virtual base::Status resetInputBuffer() = 0;
};

// Opens `device` at `mode` (no flow control, both modem lines as the device left them) without
// any of the link's settings. Errors carry the system's reason.
base::Result<std::unique_ptr<SerialPort>> openPort(const std::string& device, const Mode& mode);

// The link's open: 8N1 at `baud`; DTR as given; RTS on when `rts` or `rtscts`; RTS/CTS flow
// control when `rtscts`; reads time out after `readTimeout` (zero or below: blocking reads).
base::Result<std::unique_ptr<SerialPort>> Open(const std::string& device, int baud, bool dtr, bool rts,
                                               bool rtscts, std::chrono::milliseconds readTimeout);

// Switches an open port to RTS/CTS hardware flow control.
base::Status setRTSCTS(SerialPort& port);

// The serial ports offered to the user: /dev/ttyUSB*, /dev/ttyACM* and /dev/ttyS* that belong
// to a device (a "device" entry in /sys/class/tty/<name>), and the bound Bluetooth serial ports
// /dev/rfcomm* (their /sys/class/tty/<name> entry), in natural name order.
base::Result<std::vector<std::string>> ListPorts();
// The same with other roots for /dev and /sys/class/tty.
base::Result<std::vector<std::string>> listPortsIn(const std::string& devRoot, const std::string& sysTtyRoot);

}  // namespace korvane::serialx
