#pragma once
// What waits to be sent to a socket client (gdb, a serial client), so that a send never blocks
// the simulation: bytes the socket does not take at once are kept, up to a bound, and go out
// as it drains. A client that lets more than the bound pile up has stopped reading; its owner
// disconnects it instead of waiting for it.
#include <cstddef>
#include <string>
#include <string_view>

namespace sim::host {

class ClientOutput {
public:
    enum class Result {
        Ok,       // sent, or kept within the bound
        Stalled,  // more than the bound is waiting: the client does not read
        Closed,   // the connection is gone (reset, closed by the peer)
    };

    explicit ClientOutput(std::size_t limit) : limit_(limit) {}

    // Appends `bytes` and sends what the socket takes now.
    Result send(int fd, std::string_view bytes);
    // Sends what is waiting, as far as the socket takes it.
    Result flush(int fd);

    bool pending() const { return !waiting_.empty(); }
    std::size_t waiting() const { return waiting_.size(); }
    void clear() { waiting_.clear(); }

    // Sets a small kernel send buffer on `fd`, so that a stalled client is noticed after a
    // bounded amount of output rather than after the system's default (megabytes on loopback).
    static void limit_kernel_buffer(int fd, int bytes);

private:
    std::size_t limit_;
    std::string waiting_;
};

}  // namespace sim::host
