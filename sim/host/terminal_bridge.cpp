#include "host/terminal_bridge.h"

#include <unistd.h>

#include <cerrno>

#include "host/stop_signals.h"

namespace sim::host {

TerminalBridge::TerminalBridge(bool read_input, bool echo, bool line_edit)
    : read_input_(read_input), line_edit_(line_edit) {
    if (!read_input_ || !::isatty(STDIN_FILENO) || ::tcgetattr(STDIN_FILENO, &saved_) != 0) return;
    termios t = saved_;
    if (line_edit_) {
        // The terminal's own line editing, with erasing echoed; Ctrl-D is a byte, not an end.
        t.c_lflag |= ICANON | ECHOE | ECHOK | IEXTEN;
        t.c_cc[VEOF] = _POSIX_VDISABLE;
        // Ctrl-] also ends a line, so the bench prompt opens when it is typed, not at Enter.
        t.c_cc[VEOL] = 0x1D;
    } else {
        t.c_lflag &= ~static_cast<tcflag_t>(ICANON | IEXTEN);
    }
    if (!echo) t.c_lflag &= ~static_cast<tcflag_t>(ECHO);
    t.c_iflag &= ~static_cast<tcflag_t>(IXON);
    t.c_iflag |= ICRNL;
    t.c_cc[VMIN] = 1;
    t.c_cc[VTIME] = 0;
    t.c_cc[VSUSP] = _POSIX_VDISABLE;
    t.c_cc[VQUIT] = _POSIX_VDISABLE;
    raw_ = ::tcsetattr(STDIN_FILENO, TCSANOW, &t) == 0;
}

TerminalBridge::~TerminalBridge() {
    if (raw_) ::tcsetattr(STDIN_FILENO, TCSANOW, &saved_);
}

std::vector<int> TerminalBridge::input_fds() const {
    if (!read_input_ || ended_) return {};
    return {STDIN_FILENO};
}

void TerminalBridge::readable(int fd, std::string& typed) {
    char buffer[512];
    // One read: poll said there is something (or the end), so it does not block.
    const ssize_t n = ::read(fd, buffer, sizeof buffer);
    if (n > 0) {
        typed.append(buffer, static_cast<std::size_t>(n));
    } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
        ended_ = true;
    }
}

void TerminalBridge::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR && !stop_requested()) continue;  // a stop signal gives up
            if (errno == EPIPE) {
                closed_ = true;  // `boardsim run ... | head`: the reader has gone
            } else if (errno != EINTR && error_ == 0) {
                error_ = errno;
            }
            return;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace sim::host
