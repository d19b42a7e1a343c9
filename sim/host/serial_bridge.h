#pragma once
// The host end of the simulated serial line: where typed bytes come from and where the
// firmware's bytes go (the terminal, a pseudo-terminal, a socket). The run loop waits on
// input_fds() between chunks of simulated time and calls readable() for each ready one; the
// bytes it yields go to the bench's serial peer at the simulated time they arrive.
#include <string>
#include <string_view>
#include <vector>

namespace sim::host {

class SerialBridge {
public:
    virtual ~SerialBridge() = default;

    // Descriptors to wait on for input (they may change, e.g. after a client connects).
    virtual std::vector<int> input_fds() const = 0;
    // `fd` is ready: appends what it delivered to `typed`.
    virtual void readable(int fd, std::string& typed) = 0;
    // No more input will come (standard input that is not a terminal reached its end).
    virtual bool input_ended() const { return false; }
    // The output can never be written again (standard output was a pipe whose reader left).
    virtual bool output_closed() const { return false; }
    // The firmware's output (possibly none: a bridge may send what waits from before). Never
    // blocks the run for long: a bridge whose far end is absent drops the bytes, one whose far
    // end stops reading disconnects it.
    virtual void write(std::string_view bytes) = 0;
    // True once after a client left (its unsent input is then dropped).
    virtual bool take_client_left() { return false; }
    // Input beyond the run loop's bound is read and dropped (with a warning) rather than left
    // unread for the client's flow control to hold back.
    virtual bool drops_overflow() const { return false; }
};

}  // namespace sim::host
