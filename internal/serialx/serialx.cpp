/*
 * Opens a port and then applies the read timeout, the modem lines and flow control in turn. A step
 * that fails closes the port and returns an error naming that step, so the caller gets a fully
 * configured port or none.
 */
#include "internal/serialx/serialx.h"

namespace korvane::serialx {

base::Result<std::unique_ptr<SerialPort>> Open(const std::string& device, int baud, bool dtr, bool rts,
                                               bool rtscts, std::chrono::milliseconds readTimeout) {
    if (device.empty()) return base::failf("device is required");
    if (baud <= 0) return base::failf("invalid baud rate: {}", baud);

    auto opened = openPort(device, Mode{.baudRate = baud});
    if (!opened) return base::fail(base::wrap("open serial port", opened.error()));
    std::unique_ptr<SerialPort> port = std::move(*opened);

    // The result of close() is dropped so that the caller sees the error that stopped the setup.
    auto failClosed = [&port](std::string_view what, base::Error err) {
        (void)port->close();
        return base::fail(base::wrap(what, std::move(err)));
    };
    // A negative timeout is passed on as zero: -5 ms gives blocking reads, as 0 does.
    if (auto st = port->setReadTimeout(readTimeout > std::chrono::milliseconds::zero()
                                           ? readTimeout
                                           : std::chrono::milliseconds::zero());
        !st) {
        return failClosed("set read timeout", st.error());
    }
    if (auto st = port->setDTR(dtr); !st) return failClosed("set DTR", st.error());
    if (auto st = port->setRTS(rts || rtscts); !st) return failClosed("set RTS", st.error());
    if (rtscts) {
        if (auto st = setRTSCTS(*port); !st) {
            (void)port->close();
            // Not wrapped here, since setRTSCTS() has already put the step's name in the message.
            return base::fail(st.error());
        }
    }
    return port;
}

base::Status setRTSCTS(SerialPort& port) {
    if (auto st = port.setHardwareFlowControl(true); !st) {
        return base::fail(base::wrap("enable RTS/CTS flow control", st.error()));
    }
    return {};
}

}  // namespace korvane::serialx
