#include "host/tcp_bridge.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

namespace sim::host {

TcpBridge::~TcpBridge() { drop_client(); }

void TcpBridge::drop_client() {
    if (client_ < 0) return;
    ::close(client_);
    client_ = -1;
    if (note_) note_("serial client disconnected");
}

std::vector<int> TcpBridge::input_fds() const {
    // While a client is connected the listener is not watched: the next one waits its turn.
    return {client_ >= 0 ? client_ : listener_.fd()};
}

void TcpBridge::readable(int fd, std::string& typed) {
    if (client_ < 0) {
        if (fd != listener_.fd()) return;
        client_ = listener_.accept();
        if (client_ >= 0 && note_) note_("serial client connected");
        return;
    }
    char buffer[512];
    for (;;) {
        const ssize_t n = ::recv(client_, buffer, sizeof buffer, 0);
        if (n > 0) {
            typed.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
        drop_client();  // orderly close or an error
        return;
    }
}

void TcpBridge::write(std::string_view bytes) {
    while (client_ >= 0 && !bytes.empty()) {
        const ssize_t n = ::send(client_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
        if (n > 0) {
            bytes.remove_prefix(static_cast<std::size_t>(n));
        } else if (n < 0 && errno == EINTR) {
            continue;
        } else if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
            return;  // the client does not keep up: drop the rest
        } else {
            drop_client();
        }
    }
}

}  // namespace sim::host
