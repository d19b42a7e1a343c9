/*
 * Gives the simulated serial line a host end on a pseudo-terminal. open() makes the pair and sets
 * the slave to raw mode; after that all bytes pass through the master, in by readable() and out by
 * write(). Neither waits, so the simulation is not held up by a slow client.
 */
#include "host/pty_bridge.h"

#include <fcntl.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace sim::host {

PtyBridge::~PtyBridge() {
    // An end still at -1 was not opened, so a bridge whose open() failed half-way closes just what
    // it got.
    if (slave_ >= 0) ::close(slave_);
    if (master_ >= 0) ::close(master_);
}

bool PtyBridge::open(std::string& error) {
    master_ = ::posix_openpt(O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    if (master_ < 0 || ::grantpt(master_) != 0 || ::unlockpt(master_) != 0) {
        error = std::string("cannot open a pseudo-terminal: ") + std::strerror(errno);
        return false;
    }
    const char* name = ::ptsname(master_);
    if (name == nullptr) {
        error = std::string("ptsname: ") + std::strerror(errno);
        return false;
    }
    path_ = name;
    slave_ = ::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (slave_ < 0) {
        error = "cannot open " + path_ + ": " + std::strerror(errno);
        return false;
    }
    termios t{};
    ::tcgetattr(slave_, &t);
    ::cfmakeraw(&t);
    ::cfsetispeed(&t, B9600);
    ::cfsetospeed(&t, B9600);
    ::tcsetattr(slave_, TCSANOW, &t);
    return true;
}

std::vector<int> PtyBridge::input_fds() const {
    if (master_ < 0) return {};
    return {master_};
}

void PtyBridge::readable(int, std::string& typed) {
    // One buffer per call: the run loop decides whether to read again (its input is bounded).
    char buffer[4096];
    const ssize_t n = ::read(master_, buffer, sizeof buffer);
    // End of file, an error or nothing to read leaves the typed text unchanged.
    if (n > 0) typed.append(buffer, static_cast<std::size_t>(n));
}

void PtyBridge::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(master_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;  // nobody reads and the buffer is full: drop
        // A write may take part of the bytes; the rest goes round again.
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
}

}  // namespace sim::host
