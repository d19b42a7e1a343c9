/*
 * Sends to a socket without blocking: new bytes join the end of waiting_, which keeps their order,
 * and flush() sends from its front until the socket takes no more.
 */
#include "host/client_output.h"

#include <sys/socket.h>

#include <cerrno>

namespace sim::host {

ClientOutput::Result ClientOutput::send(int fd, std::string_view bytes) {
    waiting_.append(bytes);
    return flush(fd);
}

ClientOutput::Result ClientOutput::flush(int fd) {
    std::size_t done = 0;
    while (done < waiting_.size()) {
        // MSG_NOSIGNAL makes a broken connection an error return here rather than a SIGPIPE, which
        // would end the process by default.
        const ssize_t n =
            ::send(fd, waiting_.data() + done, waiting_.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        if (n < 0 && errno == EINTR) continue;
        if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
        waiting_.clear();
        return Result::Closed;
    }
    waiting_.erase(0, done);
    return waiting_.size() > limit_ ? Result::Stalled : Result::Ok;
}

void ClientOutput::limit_kernel_buffer(int fd, int bytes) {
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes);
}

}  // namespace sim::host
