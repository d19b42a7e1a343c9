#pragma once
// The serial line on a loopback socket: one client at a time gets the raw bytes both ways
// (connect with nc, socat or a script). Others wait in the listen queue until it leaves. While
// no client is connected the firmware's output is dropped.
#include <functional>
#include <string>

#include "host/serial_bridge.h"
#include "host/tcp_listener.h"

namespace sim::host {

class TcpBridge final : public SerialBridge {
public:
    // `note` is told when a client comes or goes.
    explicit TcpBridge(std::function<void(const std::string&)> note) : note_(std::move(note)) {}
    ~TcpBridge() override;

    bool open(const LoopbackAddress& address, std::string& error) {
        return listener_.open(address, error);
    }
    const LoopbackAddress& address() const { return listener_.address(); }
    bool connected() const { return client_ >= 0; }

    std::vector<int> input_fds() const override;
    void readable(int fd, std::string& typed) override;
    void write(std::string_view bytes) override;

private:
    void drop_client();

    TcpListener listener_;
    int client_ = -1;
    std::function<void(const std::string&)> note_;
};

}  // namespace sim::host
