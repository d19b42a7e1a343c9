#include "host/gdb_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>

#include "core/cpu.h"

namespace sim::host {

GdbServer::GdbServer(Cpu& cpu, Bus& bus, std::function<void(const std::string&)> note)
    : cpu_(cpu), target_(cpu, bus), note_(std::move(note)) {}

GdbServer::~GdbServer() { drop(); }

bool GdbServer::wait_for_client(const volatile std::sig_atomic_t& stop) {
    while (!stop && !attached()) {
        pollfd p{listener_.fd(), POLLIN, 0};
        if (::poll(&p, 1, 200) > 0) readable();
    }
    return attached();
}

void GdbServer::attach(int fd) {
    // Replies are written whole: the connection blocks on writes, reads are polled.
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) & ~O_NONBLOCK);
    client_ = fd;
    stub_ = std::make_unique<GdbStub>(target_);
    cpu_.set_debugger_attached(true);
    if (note_) note_("gdb attached; the target is halted");
}

void GdbServer::drop() {
    if (client_ < 0) return;
    if (stub_) stub_->clear_breakpoints();
    ::close(client_);
    client_ = -1;
    stub_.reset();
    cpu_.set_debugger_attached(false);
    if (note_ && !killed_) note_("gdb detached; the target runs on");
}

void GdbServer::send(const std::string& bytes) {
    std::size_t done = 0;
    while (client_ >= 0 && done < bytes.size()) {
        const ssize_t n = ::send(client_, bytes.data() + done, bytes.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            drop();
            return;
        }
        done += static_cast<std::size_t>(n);
    }
}

void GdbServer::readable() {
    if (!attached()) {
        const int fd = listener_.accept();
        if (fd >= 0) attach(fd);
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
    if (!stub_) return;
    switch (stub_->run_state()) {
        case GdbStub::RunState::Killed:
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
    if (attached()) send(stub_->exited(0));
    killed_ = true;
    drop();
}

}  // namespace sim::host
