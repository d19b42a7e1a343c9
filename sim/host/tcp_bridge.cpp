#include "host/tcp_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sim::host {

namespace {

// At 9600 baud the firmware sends under 1 KB a second: this much waiting (plus the small kernel
// buffer) is most of a minute of output a connected client has not read.
constexpr std::size_t kOutputLimit = 16 * 1024;
constexpr int kKernelBuffer = 16 * 1024;

}  // namespace

TcpBridge::TcpBridge(std::function<void(const std::string&)> note)
    : output_(kOutputLimit), note_(std::move(note)) {}

TcpBridge::~TcpBridge() {
    drop_client();
}

void TcpBridge::drop_client(const std::string& why) {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    output_.clear();
    client_left_ = true;
    if (note_) note_(why);
}

bool TcpBridge::take_client_left() {
    const bool left = client_left_;
    client_left_ = false;
    return left;
}

std::vector<int> TcpBridge::input_fds() const {
    // The listener is watched all the time: a client while another is connected is refused.
    if (client_ >= 0) return {client_, listener_.fd()};
    return {listener_.fd()};
}

void TcpBridge::accept_clients() {
    for (int fd; (fd = listener_.accept()) >= 0;) {
        if (client_ < 0) {
            ClientOutput::limit_kernel_buffer(fd, kKernelBuffer);
            client_ = fd;
            if (note_) note_("serial client connected");
            continue;
        }
        (void)::send(fd, kBusy.data(), kBusy.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
        ::close(fd);
        if (note_) note_("a second serial client was refused: the line is in use");
    }
}

void TcpBridge::readable(int fd, std::string& typed) {
    if (fd == listener_.fd()) {
        accept_clients();
        return;
    }
    if (fd != client_ || client_ < 0) return;
    // One buffer per call: the run loop bounds what it keeps.
    char buffer[4096];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n > 0) {
        typed.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    drop_client();  // orderly close or an error
}

void TcpBridge::write(std::string_view bytes) {
    if (client_ < 0) return;  // nobody listens: the output is dropped, as on an open line
    if (bytes.empty() && !output_.pending()) return;
    switch (output_.send(client_, bytes)) {
        case ClientOutput::Result::Ok: break;
        case ClientOutput::Result::Stalled:
            drop_client("serial client does not read (" + std::to_string(output_.waiting()) +
                        " bytes waiting); disconnected");
            break;
        case ClientOutput::Result::Closed: drop_client(); break;
    }
}

}  // namespace sim::host
