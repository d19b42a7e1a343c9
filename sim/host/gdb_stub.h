#pragma once
// The GDB remote serial protocol on top of a DebugTarget: registers (g/G, p/P), memory (m/M/X),
// breakpoints (Z0/Z1, z0/z1) and watchpoints (Z2-Z4) with the Cortex-M0+'s hardware limits,
// stepping and continuing (s, c, vCont), stop replies (?), the target description and memory
// map (qXfer), flash programming (vFlash), monitor commands (qRcmd: reset, help), interrupt,
// kill and detach.
//
// The stub only speaks the protocol; it never runs the target itself except for single steps.
// The run loop asks run_state(): while it is Running the loop runs the simulation (bench and
// all) and reports a stop with stopped(); a Ctrl-C from gdb while running halts at once.
// All-stop mode with one thread (id 1).
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/debug_target.h"
#include "host/gdb_packet.h"

namespace sim::host {

class GdbStub {
public:
    enum class RunState { Halted, Running, Killed, Detached };

    // gdb's signal numbers used in stop replies.
    static constexpr int kSigInt = 2;
    static constexpr int kSigIll = 4;
    static constexpr int kSigTrap = 5;
    static constexpr int kSigSegv = 11;

    // The Cortex-M0+'s breakpoint unit has 4 comparators, its DWT 2.
    static constexpr std::size_t kHardwareBreakpoints = 4;
    static constexpr std::size_t kHardwareWatchpoints = 2;

    explicit GdbStub(DebugTarget& target) : target_(target) {}

    // Bytes from gdb; returns the bytes to send back (acknowledgements and replies).
    std::string receive(std::string_view bytes);

    RunState run_state() const { return state_; }

    // The target stopped while running: the stop reply to send (after `message`, shown on gdb's
    // console, if not empty). The state becomes Halted.
    std::string stopped(StopReason reason, std::string_view message = {});
    // The simulation ended while gdb was attached.
    std::string exited(int code);

    // Takes every breakpoint out of the target (gdb went away without removing them).
    void clear_breakpoints();

    static int signal_for(StopReason reason);
    static const char* target_description();
    static const char* memory_map();
    static const char* monitor_help();

private:
    // The reply to a packet; nullopt when there is none (k), or none yet (a continue).
    std::optional<std::string> handle(const std::string& packet);
    std::string reply(std::string_view payload) { return gdb_frame(payload); }
    std::string stop_reply(int signal) const;
    std::string stop_reply_for(StopReason reason);
    std::string watchpoint(char type, std::string_view args, bool insert);
    std::string monitor(std::string_view command);
    std::string flash_packet(const std::string& packet);
    std::string read_registers();
    std::string memory_read(std::string_view args);
    std::string memory_write(std::string_view args, bool binary);
    std::string breakpoint(std::string_view args, bool insert);
    std::optional<std::string> resume(bool step, std::string_view address);
    std::optional<std::string> v_packet(const std::string& packet);
    std::string query(const std::string& packet);

    DebugTarget& target_;
    GdbPacketReader reader_;
    RunState state_ = RunState::Halted;
    bool acks_ = true;
    int last_signal_ = kSigTrap;
    std::map<std::uint32_t, int> breakpoints_;  // address -> how many Z0/Z1 hold it
    std::map<std::uint32_t, int> hardware_;     // address -> how many Z1 hold it
    struct Watch {
        char type;  // '2' write, '3' read, '4' access
        std::uint32_t addr;
        std::uint32_t len;
    };
    std::vector<Watch> watches_;
    std::string last_stop_;  // the last stop reply's payload (for '?'); empty: from last_signal_
    std::string console_;    // monitor output to send before the reply
};

}  // namespace sim::host
