/*
 * Carries bytes between one gdb connection and the stub that answers them. The caller waits on
 * poll_fds() and calls readable(), which accepts a client or passes its bytes to the stub and
 * sends the replies; stopped() and exited() report what the simulation did meanwhile. A client and
 * its stub exist together: attach() makes both, and connections end through drop().
 */
#include "host/gdb_server.h"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/cpu.h"

namespace sim::host {

namespace {

// gdb waits for each reply before it sends the next request, so a few packets at most are ever
// waiting; this much means it stopped reading.
constexpr std::size_t kOutputLimit = 256 * 1024;
constexpr int kKernelBuffer = 64 * 1024;

}  // namespace

GdbServer::GdbServer(Cpu& cpu, Bus& bus, std::function<void(const std::string&)> note)
    : cpu_(cpu), target_(cpu, bus), output_(kOutputLimit), note_(std::move(note)) {}

// This may still call note_ if gdb is attached, so whatever the callback refers to must outlive
// the server.
GdbServer::~GdbServer() {
    drop();
}

bool GdbServer::wait_for_client(const volatile std::sig_atomic_t& stop) {
    while (!stop && !attached()) {
        pollfd p{listener_.fd(), POLLIN, 0};
        // The 200 ms timeout lets the loop look at `stop` again even when nobody connects.
        if (::poll(&p, 1, 200) > 0) readable();
    }
    return attached();
}

void GdbServer::attach(int fd) {
    // Non-blocking both ways (the listener's sockets are): replies go through output_.
    ClientOutput::limit_kernel_buffer(fd, kKernelBuffer);
    client_ = fd;
    output_.clear();
    stub_ = std::make_unique<GdbStub>(target_);
    cpu_.set_debugger_attached(true);
    if (note_) note_("gdb attached; the target is halted");
}

void GdbServer::drop() {
    if (client_ < 0) return;
    // target_ outlives the stub, so breakpoints left in it would stop a target that no gdb is
    // watching.
    if (stub_) stub_->clear_breakpoints();
    if (output_.pending()) output_.flush(client_);  // the last reply (D's OK, W00), if it goes
    ::close(client_);
    client_ = -1;
    output_.clear();
    stub_.reset();
    cpu_.set_debugger_attached(false);
    if (note_ && !killed_) note_("gdb detached; the target runs on");
}

// This can end in drop(), so afterwards a caller must not assume that client_ or stub_ is still
// there.
void GdbServer::send(const std::string& bytes) {
    if (client_ < 0 || bytes.empty()) return;
    switch (output_.send(client_, bytes)) {
        case ClientOutput::Result::Ok: break;
        case ClientOutput::Result::Stalled:
            if (note_) {
                note_("gdb does not read its replies (" + std::to_string(output_.waiting()) +
                      " bytes waiting); disconnected");
            }
            drop();
            break;
        case ClientOutput::Result::Closed: drop(); break;
    }
}

void GdbServer::refuse_second_client() {
    const int fd = listener_.accept();
    if (fd < 0) return;
    ::close(fd);
    if (note_) note_("a second gdb connection was refused: one debugger at a time");
}

std::vector<pollfd> GdbServer::poll_fds() const {
    std::vector<pollfd> fds{{listener_.fd(), POLLIN, 0}};
    if (attached()) {
        // POLLOUT is asked for only while a reply waits; an idle socket is nearly always writable
        // and would wake poll at once.
        fds.push_back({client_, static_cast<short>(POLLIN | (output_.pending() ? POLLOUT : 0)), 0});
    }
    return fds;
}

void GdbServer::readable() {
    if (!attached()) {
        const int fd = listener_.accept();
        if (fd >= 0) attach(fd);
        return;
    }
    refuse_second_client();
    if (output_.pending() && output_.flush(client_) == ClientOutput::Result::Closed) {
        drop();
        return;
    }
    char buffer[4096];
    const ssize_t n = ::recv(client_, buffer, sizeof buffer, MSG_DONTWAIT);
    if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) return;
    if (n <= 0) {
        drop();
        return;
    }
    send(stub_->receive(std::string_view(buffer, static_cast<std::size_t>(n))));
    // The send above may have dropped the client and its stub.
    if (!stub_) return;
    switch (stub_->run_state()) {
        case GdbStub::RunState::Killed:
            // Set before drop(), which otherwise notes that the target runs on.
            killed_ = true;
            drop();
            break;
        case GdbStub::RunState::Detached: drop(); break;
        default: break;
    }
}

bool GdbServer::target_runs() const {
    return !attached() || stub_->run_state() == GdbStub::RunState::Running;
}

void GdbServer::stopped(StopReason reason, const std::string& message) {
    if (attached()) send(stub_->stopped(reason, message));
}

void GdbServer::exited() {
    // W00 must go out before drop() closes the socket; what the socket does not take at once gets
    // one more flush there.
    if (attached()) send(stub_->exited(0));
    killed_ = true;
    drop();
}

}  // namespace sim::host
