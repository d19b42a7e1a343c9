#pragma once
// The serial line on a loopback socket: one client at a time gets the raw bytes both ways
// (connect with nc, socat or a script). A second client while one is connected is told so in
// one line and closed. While no client is connected the firmware's output is dropped; output a
// connected client does not read at once waits in a bounded buffer, and a client that stops
// reading is disconnected.
#include <functional>
#include <string>

#include "host/client_output.h"
#include "host/serial_bridge.h"
#include "host/tcp_listener.h"

namespace sim::host {

class TcpBridge final : public SerialBridge {
public:
    // `note` is told when a client comes or goes.
    explicit TcpBridge(std::function<void(const std::string&)> note);
    ~TcpBridge() override;

    bool open(const LoopbackAddress& address, std::string& error) {
        return listener_.open(address, error);
    }
    const LoopbackAddress& address() const { return listener_.address(); }
    bool connected() const { return client_ >= 0; }

    std::vector<int> input_fds() const override;
    void readable(int fd, std::string& typed) override;
    void write(std::string_view bytes) override;
    bool take_client_left() override;
    // A client's bytes still in flight when it leaves would arrive long after it left.
    bool drops_overflow() const override { return true; }

    // What a second client reads before it is closed.
    static constexpr std::string_view kBusy =
        "boardsim: the serial line is in use by another client; try again when it leaves\r\n";

private:
    void accept_clients();
    void drop_client(const std::string& why = "serial client disconnected");

    TcpListener listener_;
    int client_ = -1;
    ClientOutput output_;
    bool client_left_ = false;
    std::function<void(const std::string&)> note_;
};

}  // namespace sim::host
