#pragma once
// A listening TCP socket on a loopback address, or a Unix socket (owner-only, removed again
// when closed), for the socket serial bridge and the GDB stub. Non-blocking: accept() returns
// -1 when nobody is waiting.
#include <string>

#include "host/loopback_address.h"

namespace sim::host {

class TcpListener {
public:
    TcpListener() = default;
    ~TcpListener();
    TcpListener(const TcpListener&) = delete;
    TcpListener& operator=(const TcpListener&) = delete;

    // false with `error` set if the address cannot be bound.
    bool open(const LoopbackAddress& address, std::string& error);
    int fd() const { return fd_; }
    // The address with the port actually bound (the one the system picked for port 0).
    const LoopbackAddress& address() const { return address_; }

    // A connected, non-blocking socket, or -1.
    int accept();

private:
    bool open_unix(const std::string& path, std::string& error);

    int fd_ = -1;
    LoopbackAddress address_;
    bool created_socket_file_ = false;
};

}  // namespace sim::host
