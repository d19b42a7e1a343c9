#pragma once
// The serial line on a pseudo-terminal: terminal programs (picocom, screen) and serial
// libraries (pyserial) open path() as if it were a USB serial adapter. The baud rate a client
// sets is not checked; the simulated line always runs at the firmware's rate.
//
// The bridge keeps the terminal side open itself, in raw mode, so a client may come and go
// without the line hanging up, and nothing is echoed back. Output that no client reads is kept
// by the system up to its buffer size, then dropped.
#include <string>

#include "host/serial_bridge.h"

namespace sim::host {

class PtyBridge final : public SerialBridge {
public:
    PtyBridge() = default;
    ~PtyBridge() override;

    // false with `error` set if no pseudo-terminal can be had.
    bool open(std::string& error);
    const std::string& path() const { return path_; }

    std::vector<int> input_fds() const override;
    void readable(int fd, std::string& typed) override;
    void write(std::string_view bytes) override;

private:
    int master_ = -1;
    int slave_ = -1;
    std::string path_;
};

}  // namespace sim::host
