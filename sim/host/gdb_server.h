#pragma once
// The GDB stub on a loopback socket: accepts gdb, feeds its bytes to a GdbStub driving the
// simulated core, and sends the replies. One debugger at a time. After gdb detaches (or its
// connection drops) the target runs on, and a new connection halts it again, as attaching a
// probe to a running board does. Replies never block the simulation: what gdb does not read at
// once waits in a bounded buffer, and a gdb that stops reading is disconnected. A second
// connection while one is attached is accepted and closed at once, with a note.
#include <csignal>
#include <functional>
#include <memory>
#include <string>

#include <poll.h>

#include <vector>

#include "host/client_output.h"
#include "host/cpu_debug_target.h"
#include "host/gdb_stub.h"
#include "host/tcp_listener.h"

namespace sim::host {

class GdbServer {
public:
    // `note` is told when gdb comes or goes.
    GdbServer(Cpu& cpu, Bus& bus, std::function<void(const std::string&)> note);
    ~GdbServer();
    GdbServer(const GdbServer&) = delete;
    GdbServer& operator=(const GdbServer&) = delete;

    bool open(const LoopbackAddress& address, std::string& error) {
        return listener_.open(address, error);
    }
    const LoopbackAddress& address() const { return listener_.address(); }

    // Blocks until gdb connects; false if `stop` became set first.
    bool wait_for_client(const volatile std::sig_atomic_t& stop);

    bool attached() const { return client_ >= 0; }
    // The descriptors to wait on: the listener, and the connection (for writing too while a
    // reply waits).
    std::vector<pollfd> poll_fds() const;
    // One of them is ready (or may be): accepts, sends what waits, reads what gdb sent.
    void readable();

    // Whether the simulation may run: gdb said continue, or no gdb is attached.
    bool target_runs() const;
    // gdb asked to kill the target: the run ends.
    bool killed() const { return killed_; }

    // The target stopped while running (breakpoint, fault, strict stop).
    void stopped(StopReason reason, const std::string& message);
    // The run ended (its --for time).
    void exited();

private:
    void attach(int fd);
    void drop();
    void send(const std::string& bytes);
    void refuse_second_client();

    Cpu& cpu_;
    CpuDebugTarget target_;
    std::unique_ptr<GdbStub> stub_;
    TcpListener listener_;
    int client_ = -1;
    ClientOutput output_;
    bool killed_ = false;
    std::function<void(const std::string&)> note_;
};

}  // namespace sim::host
