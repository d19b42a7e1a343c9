#pragma once
// The serial line on standard input and output. When standard input is a terminal it is set up
// for the run in one of two ways. Line mode: the terminal edits the line (Backspace, Ctrl-U,
// Ctrl-W) and the line goes to the firmware at Enter, which none of the programs could do for
// themselves: they keep whatever arrives, a DEL included, and drop a line that does not match.
// Character mode: each key goes to the firmware as typed (Backspace as DEL, 0x7F), for programs
// whose commands are single keys. Either way Enter gives a line feed (the terminal's CR-to-NL
// translation stays on); the terminal echoes keys unless echo is off (the firmware never
// echoes); Ctrl-C still raises SIGINT, which ends the run; Ctrl-Z, Ctrl-\ and Ctrl-D are sent
// as bytes. The terminal's settings are restored when the bridge is destroyed.
//
// With `read_input` false (scripted mode) standard input is left alone and only the output is
// used.
#include <termios.h>

#include "host/serial_bridge.h"

namespace sim::host {

class TerminalBridge final : public SerialBridge {
public:
    TerminalBridge(bool read_input, bool echo, bool line_edit = false);
    ~TerminalBridge() override;

    bool is_terminal() const { return raw_; }
    bool line_edit() const { return line_edit_; }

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
    bool line_edit_;
    bool raw_ = false;
    bool ended_ = false;
    bool closed_ = false;
    int error_ = 0;
    termios saved_{};
};

}  // namespace sim::host
