#pragma once
// The serial line on standard input and output. When standard input is a terminal it is put
// in character mode for the run: no line editing, so each key goes to the firmware as typed;
// Enter gives a line feed (the terminal's CR-to-NL translation stays on); the terminal echoes
// keys unless echo is off (the firmware never echoes); Ctrl-C still raises SIGINT, which ends
// the run; Ctrl-Z and Ctrl-\ are sent as bytes. The terminal's settings are restored when the
// bridge is destroyed.
//
// With `read_input` false (scripted mode) standard input is left alone and only the output is
// used.
#include <termios.h>

#include "host/serial_bridge.h"

namespace sim::host {

class TerminalBridge final : public SerialBridge {
public:
    TerminalBridge(bool read_input, bool echo);
    ~TerminalBridge() override;

    bool is_terminal() const { return raw_; }

    std::vector<int> input_fds() const override;
    void readable(int fd, std::string& typed) override;
    bool input_ended() const override { return ended_; }
    bool output_closed() const override { return closed_; }
    void write(std::string_view bytes) override;
    // The errno of a write to standard output that failed other than for a reader that left
    // (a full disk, /dev/full, a closed descriptor), or 0.
    int output_error() const { return error_; }

private:
    bool read_input_;
    bool raw_ = false;
    bool ended_ = false;
    bool closed_ = false;
    int error_ = 0;
    termios saved_{};
};

}  // namespace sim::host
