#include "host/tcp_listener.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace sim::host {

namespace {
// Clients that connect at once wait here until the owner looks (and accepts or refuses them);
// with room for one only, a burst's extra connections wait a second for TCP to retry.
constexpr int kBacklog = 16;
}  // namespace

TcpListener::~TcpListener() {
    if (fd_ >= 0) ::close(fd_);
    if (created_socket_file_) ::unlink(address_.unix_path.c_str());
}

bool TcpListener::open_unix(const std::string& path, std::string& error) {
    sockaddr_un a{};
    a.sun_family = AF_UNIX;
    std::memcpy(a.sun_path, path.c_str(), path.size() + 1);
    // A socket file left by a run that ended without removing it is taken over; one that
    // answers belongs to a run that is still going.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0) {
        if (!S_ISSOCK(st.st_mode)) {
            error = "cannot listen on unix:" + path + ": the path exists and is not a socket";
            return false;
        }
        const int probe = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        const bool live =
            probe >= 0 && ::connect(probe, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
        if (probe >= 0) ::close(probe);
        if (live) {
            error = "cannot listen on unix:" + path + ": another program is listening there";
            return false;
        }
        ::unlink(path.c_str());
    }
    fd_ = ::socket(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    // Owner-only from the moment the file exists: the umask applies to bind's new file.
    const mode_t saved = ::umask(0077);
    const bool bound = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::umask(saved);
    if (!bound || ::listen(fd_, kBacklog) != 0) {
        error = "cannot listen on unix:" + path + ": " + std::strerror(errno);
        if (bound) ::unlink(path.c_str());
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    created_socket_file_ = true;
    return true;
}

bool TcpListener::open(const LoopbackAddress& address, std::string& error) {
    address_ = address;
    if (!address.unix_path.empty()) return open_unix(address.unix_path, error);
    sockaddr_storage storage{};
    socklen_t length = 0;
    if (address.ipv6) {
        auto* a = reinterpret_cast<sockaddr_in6*>(&storage);
        a->sin6_family = AF_INET6;
        a->sin6_port = htons(address.port);
        inet_pton(AF_INET6, address.host.c_str(), &a->sin6_addr);
        length = sizeof *a;
    } else {
        auto* a = reinterpret_cast<sockaddr_in*>(&storage);
        a->sin_family = AF_INET;
        a->sin_port = htons(address.port);
        inet_pton(AF_INET, address.host.c_str(), &a->sin_addr);
        length = sizeof *a;
    }
    fd_ = ::socket(storage.ss_family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) {
        error = std::string("socket: ") + std::strerror(errno);
        return false;
    }
    const int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&storage), length) != 0 ||
        ::listen(fd_, kBacklog) != 0) {
        error = "cannot listen on " + address.to_string() + ": " + std::strerror(errno);
        ::close(fd_);
        fd_ = -1;
        return false;
    }
    length = sizeof storage;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length);
    address_.port = ntohs(address.ipv6 ? reinterpret_cast<sockaddr_in6*>(&storage)->sin6_port
                                       : reinterpret_cast<sockaddr_in*>(&storage)->sin_port);
    return true;
}

int TcpListener::accept() {
    if (fd_ < 0) return -1;
    const int client = ::accept4(fd_, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (client < 0) return -1;
    // Small packets (a typed character, a gdb reply) go out at once.
    const int one = 1;
    if (address_.unix_path.empty())
        ::setsockopt(client, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return client;
}

}  // namespace sim::host
