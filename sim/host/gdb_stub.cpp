/*
 * Answers gdb's remote protocol for a single-threaded target. receive() feeds raw bytes to the
 * packet reader, passes each packet to handle(), and returns the framed replies for the caller to
 * send. Requests act on target_ directly, except that a continue only sets state_ to Running: the
 * caller then runs the target and reports the end through stopped() or exited(). The run state,
 * the last stop and the breakpoint tables persist between packets, and text left in console_ by a
 * monitor command goes out ahead of its answer.
 */
#include "host/gdb_stub.h"

#include <algorithm>
#include <charconv>
#include <cstdio>
#include <vector>

#include "base/memory.h"

namespace sim::host {

namespace {

// Parses a hexadecimal number that fills `text` entirely.
bool parse_hex(std::string_view text, std::uint32_t& out) {
    // The whole text must be digits that fit 32 bits: "20g" fails the end test, "100000000"
    // overflows and fails through ec, and "0x20" stops at the x.
    if (text.empty()) return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), out, 16);
    return ec == std::errc{} && end == text.data() + text.size();
}

// "ADDR,LEN" followed by `rest` (after ':' when present).
bool parse_range(std::string_view args, std::uint32_t& addr, std::uint32_t& len,
                 std::string_view* rest = nullptr) {
    const std::size_t comma = args.find(',');
    if (comma == std::string_view::npos) return false;
    std::string_view len_text = args.substr(comma + 1);
    // With `rest` the colon is required. "20000010,4:aabbccdd" gives the address 0x20000010, the
    // length 4 and "aabbccdd"; `rest` points into `args`, so the packet must outlive it.
    if (rest != nullptr) {
        const std::size_t colon = len_text.find(':');
        if (colon == std::string_view::npos) return false;
        *rest = len_text.substr(colon + 1);
        len_text = len_text.substr(0, colon);
    }
    return parse_hex(args.substr(0, comma), addr) && parse_hex(len_text, len);
}

// Register values travel in the target's byte order, low byte first: 0x08000100 becomes
// "00010008". Addresses and lengths in packets are plain hex numbers instead, which is why
// parse_hex() does not serve for register values.
std::string word_hex(std::uint32_t v) {
    const char bytes[4] = {static_cast<char>(v), static_cast<char>(v >> 8),
                           static_cast<char>(v >> 16), static_cast<char>(v >> 24)};
    return to_hex(std::string_view(bytes, 4));
}

bool hex_word(std::string_view hex, std::uint32_t& out) {
    std::string bytes;
    if (hex.size() != 8 || !from_hex(hex, bytes)) return false;
    out = 0;
    // Starts at the last byte, the most significant: 00 01 00 08 gives 0x08000100 again.
    for (int i = 3; i >= 0; --i) out = (out << 8) | static_cast<std::uint8_t>(bytes[i]);
    return true;
}

// One vCont action: c, s, t, or C/S with a two-digit signal, each with an optional ":thread".
bool valid_vcont_action(std::string_view action) {
    const std::size_t colon = action.find(':');
    const std::string_view verb = action.substr(0, colon);
    if (verb == "c" || verb == "s" || verb == "t") return true;
    std::uint32_t signal = 0;
    // "C05:1" leaves the verb "C05"; its signal is parsed only to check the digits and then
    // discarded.
    return verb.size() == 3 && (verb[0] == 'C' || verb[0] == 'S') &&
           parse_hex(verb.substr(1), signal);
}

constexpr std::uint32_t kMaxPacket = 0x1000;  // advertised PacketSize; memory replies fit it
// The memory map's text below states these numbers.
static_assert(kFlashBase == 0x8000000 && kFlashSize == 0x10000 && kSramSize == 0x2000);

}  // namespace

// The order of the registers gives their numbers: r0 to r12 are 0 to 12, sp 13, lr 14, pc 15, xpsr
// 16, then msp, psp, primask and control up to 20. The g, G, p and P packets use the same numbers
// on target_, so this list and the target's numbering have to change together.
const char* GdbStub::target_description() {
    return R"(<?xml version="1.0"?>
<!DOCTYPE target SYSTEM "gdb-target.dtd">
<target version="1.0">
  <architecture>arm</architecture>
  <feature name="org.gnu.gdb.arm.m-profile">
    <reg name="r0" bitsize="32"/>
    <reg name="r1" bitsize="32"/>
    <reg name="r2" bitsize="32"/>
    <reg name="r3" bitsize="32"/>
    <reg name="r4" bitsize="32"/>
    <reg name="r5" bitsize="32"/>
    <reg name="r6" bitsize="32"/>
    <reg name="r7" bitsize="32"/>
    <reg name="r8" bitsize="32"/>
    <reg name="r9" bitsize="32"/>
    <reg name="r10" bitsize="32"/>
    <reg name="r11" bitsize="32"/>
    <reg name="r12" bitsize="32"/>
    <reg name="sp" bitsize="32" type="data_ptr"/>
    <reg name="lr" bitsize="32"/>
    <reg name="pc" bitsize="32" type="code_ptr"/>
    <reg name="xpsr" bitsize="32"/>
  </feature>
  <feature name="org.gnu.gdb.arm.m-system">
    <reg name="msp" bitsize="32" type="data_ptr"/>
    <reg name="psp" bitsize="32" type="data_ptr"/>
    <reg name="primask" bitsize="32" group="system"/>
    <reg name="control" bitsize="32" group="system"/>
  </feature>
</target>
)";
}

// Flash, its boot alias, SRAM, the peripherals and the core's private peripherals: gdb reads
// and writes only what the map lists, programs flash with vFlash packets (2 KB pages, as the
// chip erases them) and uses hardware breakpoints in flash, as with a probe.
const char* GdbStub::memory_map() {
    return R"(<?xml version="1.0"?>
<!DOCTYPE memory-map PUBLIC "+//IDN gnu.org//DTD GDB Memory Map V1.0//EN" "http://sourceware.org/gdb/gdb-memory-map.dtd">
<memory-map>
  <memory type="rom" start="0x0" length="0x10000"/>
  <memory type="flash" start="0x8000000" length="0x10000">
    <property name="blocksize">0x800</property>
  </memory>
  <memory type="ram" start="0x20000000" length="0x2000"/>
  <memory type="ram" start="0x40000000" length="0x20000000"/>
  <memory type="ram" start="0xe0000000" length="0x100000"/>
</memory-map>
)";
}

// The limits in this text are for the reader only; those enforced are kHardwareBreakpoints and
// kHardwareWatchpoints, so keep them in step.
const char* GdbStub::monitor_help() {
    return "monitor reset        system reset: core, NVIC, SysTick and every peripheral to their\n"
           "                     reset state (the bench stays as it is); the target stays halted\n"
           "                     at the reset vector until you continue or step\n"
           "monitor reset halt   the same (gdb holds the target halted while it takes commands)\n"
           "monitor help         this list\n"
           "Hardware: 4 breakpoints and 2 watchpoints (watch, rwatch, awatch), as the Cortex-M0+;\n"
           "tell gdb so it refuses more before running:\n"
           "  set remote hardware-breakpoint-limit 4\n"
           "  set remote hardware-watchpoint-limit 2\n";
}

// gdb learns the cause of a stop mainly from its signal number, so several reasons share one. The
// switch has no default label, which lets the compiler warn when a new StopReason is not handled
// here; the final return covers values outside the enum.
int GdbStub::signal_for(StopReason reason) {
    switch (reason) {
        case StopReason::TimeReached:
        case StopReason::Step:
        case StopReason::Breakpoint:
        case StopReason::Watchpoint: return kSigTrap;
        case StopReason::HardFault:
        case StopReason::Lockup:
        case StopReason::StackOverflow: return kSigSegv;
        case StopReason::StrictStop:
        case StopReason::ResetRequested:
        case StopReason::Runaway: return kSigIll;
        case StopReason::Interrupted: return kSigInt;
    }
    return kSigTrap;
}

// One call may complete several packets or none, so the result can hold many frames or be empty.
// Replies keep the order of the requests.
std::string GdbStub::receive(std::string_view bytes) {
    reader_.feed(bytes);
    std::string out;
    while (reader_.has_item()) {
        GdbPacketReader::Item item = reader_.take();
        switch (item.kind) {
            case GdbPacketReader::Item::Kind::Interrupt:
                // An interrupt that arrives when the target is already halted gets no reply: gdb
                // would take a second stop reply as the answer to its next request.
                if (state_ == RunState::Running) {
                    state_ = RunState::Halted;
                    last_signal_ = kSigInt;
                    out += reply(stop_reply(kSigInt));
                }
                break;
            case GdbPacketReader::Item::Kind::BadChecksum:
                // '-' asks gdb to send the packet again; its content is never acted on.
                if (acks_) out += '-';
                break;
            case GdbPacketReader::Item::Kind::Packet: {
                if (acks_) out += '+';
                // k gets no reply, and a continue replies only when the target stops.
                const auto answer = handle(item.payload);
                // Console text goes in an O packet, which gdb prints while it still waits for the
                // command's result, so it has to come before the answer.
                if (!console_.empty()) {
                    out += reply("O" + to_hex(console_));
                    console_.clear();
                }
                if (answer) out += reply(*answer);
                break;
            }
        }
    }
    return out;
}

// Thread 1 is the only thread, the same one that qC and qfThreadInfo name. Signal 5 gives
// "T05thread:1;".
std::string GdbStub::stop_reply(int signal) const {
    char text[32];
    std::snprintf(text, sizeof text, "T%02xthread:1;", signal);
    return text;
}

// Steps and stops during a run both end here, which records the stop so that a later '?' can
// repeat it. last_stop_ holds text only for a watchpoint; when it is empty, '?' builds the reply
// from last_signal_.
std::string GdbStub::stop_reply_for(StopReason reason) {
    last_signal_ = signal_for(reason);
    last_stop_.clear();
    if (reason != StopReason::Watchpoint) return stop_reply(last_signal_);
    const std::uint32_t addr = target_.watch_hit();
    const char* kind = "watch";
    // gdb expects the kind of watchpoint that it set, so the hit address is looked up among the
    // watches. An awatch at 0x20000010 yields "awatch:20000010;" after the signal; with two
    // watches on one address the later entry decides, and without a match "watch" stands.
    for (const Watch& w : watches_) {
        if (w.addr == addr) kind = w.type == '3' ? "rwatch" : w.type == '4' ? "awatch" : "watch";
    }
    char text[64];
    std::snprintf(text, sizeof text, "T%02x%s:%x;thread:1;", last_signal_, kind,
                  static_cast<unsigned>(addr));
    last_stop_ = text;
    return last_stop_;
}

// Setting Halted is what keeps the caller from running the target further. The message precedes
// the stop reply, because gdb stops listening for console output once it has that reply.
std::string GdbStub::stopped(StopReason reason, std::string_view message) {
    state_ = RunState::Halted;
    std::string out;
    if (!message.empty()) out += reply("O" + to_hex(message));
    return out + reply(stop_reply_for(reason));
}

// Only the low byte of the code fits the two digits; 0 gives "W00".
std::string GdbStub::exited(int code) {
    state_ = RunState::Killed;
    char text[8];
    std::snprintf(text, sizeof text, "W%02x", code & 0xFF);
    return reply(text);
}

std::string GdbStub::read_registers() {
    std::string out;
    for (int n = 0; n < DebugTarget::kRegisterCount; ++n) out += word_hex(target_.read_register(n));
    return out;
}

std::string GdbStub::memory_read(std::string_view args) {
    std::uint32_t addr = 0;
    std::uint32_t len = 0;
    if (!parse_range(args, addr, len)) return "E01";
    // Each byte takes two hex digits, so 0x800 bytes fill the 0x1000 advertised. A longer request
    // gets a shorter reply, which the protocol allows, and the limit also bounds the allocation
    // below.
    if (len > kMaxPacket / 2) len = kMaxPacket / 2;
    std::vector<std::uint8_t> bytes(len);
    if (!target_.read_memory(addr, bytes.data(), len)) return "E01";
    return to_hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), len));
}

std::string GdbStub::memory_write(std::string_view args, bool binary) {
    std::uint32_t addr = 0;
    std::uint32_t len = 0;
    std::string_view data;
    if (!parse_range(args, addr, len, &data)) return "E01";
    std::string bytes;
    if (binary) {
        bytes = std::string(data);  // the reader has already undone the escapes
    } else if (!from_hex(data, bytes)) {
        return "E01";
    }
    // The stated length must match the data, or nothing is written.
    if (bytes.size() != len) return "E01";
    // gdb sends an X packet of length 0 to find out whether binary writes are supported; OK says
    // yes without touching the target.
    if (len == 0) return "OK";
    return target_.write_memory(addr, reinterpret_cast<const std::uint8_t*>(bytes.data()), len)
               ? "OK"
               : "E01";
}

// breakpoints_ counts the requests for each address and the target holds one breakpoint however
// many there are; hardware_ counts the type 1 requests separately, to enforce the limit. With Z0
// and Z1 both at 0x8000100 the count is 2, and the target's breakpoint goes only with the second
// removal.
std::string GdbStub::breakpoint(std::string_view args, bool insert) {
    // "TYPE,ADDR,KIND": 0 software, 1 hardware (both are the core's breakpoints; hardware ones
    // are as many as the chip's comparators), 2-4 watchpoints.
    if (args.size() < 2 || args[0] < '0' || args[0] > '4' || args[1] != ',') return "";
    if (args[0] >= '2') return watchpoint(args[0], args.substr(2), insert);
    std::uint32_t addr = 0;
    std::uint32_t kind = 0;
    if (!parse_range(args.substr(2), addr, kind)) return "E01";
    // Bit 0 marks Thumb code and is not part of the address: 0x8000101 and 0x8000100 must share
    // one entry.
    addr &= ~1u;
    if (args[0] == '1') {
        if (insert) {
            // An address that already has a hardware breakpoint takes no further comparator, so
            // the limit applies to new addresses only.
            if (hardware_.count(addr) == 0 && hardware_.size() >= kHardwareBreakpoints)
                return "E0e";
            ++hardware_[addr];
        } else if (auto it = hardware_.find(addr); it != hardware_.end()) {
            if (--it->second == 0) hardware_.erase(it);
        } else {
            // Returns before the shared table is touched; otherwise a stray z1 would take away a
            // software breakpoint at the same address.
            return "OK";
        }
    }
    if (insert) {
        if (breakpoints_[addr]++ == 0) target_.insert_breakpoint(addr);
    } else if (auto it = breakpoints_.find(addr); it != breakpoints_.end()) {
        if (--it->second == 0) {
            breakpoints_.erase(it);
            target_.remove_breakpoint(addr);
        }
    }
    return "OK";
}

std::string GdbStub::watchpoint(char type, std::string_view args, bool insert) {
    std::uint32_t addr = 0;
    std::uint32_t len = 0;
    // The sum wraps for a range that reaches the top of the address space: 0xfffffffc + 8 gives 4,
    // which is below the start, so it is refused.
    if (!parse_range(args, addr, len) || len == 0 || addr + len < addr) return "E01";
    if (insert) {
        if (watches_.size() >= kHardwareWatchpoints) return "E0e";
        watches_.push_back({type, addr, len});
    } else {
        // Type, address and length must all match the insertion; removing a watch that is not
        // there is still OK.
        auto it = std::find_if(watches_.begin(), watches_.end(), [&](const Watch& w) {
            return w.type == type && w.addr == addr && w.len == len;
        });
        if (it == watches_.end()) return "OK";
        watches_.erase(it);
    }
    std::vector<DebugTarget::Watch> set;
    // The target takes the whole set at once, so it is rebuilt after each change. The two flags
    // are reads and writes: type 2 watches writes only, 3 reads only, 4 both.
    for (const Watch& w : watches_) set.push_back({w.addr, w.len, w.type != '2', w.type != '3'});
    target_.set_watchpoints(set);
    return "OK";
}

// One removal per address is enough whatever its count, since the target was given each breakpoint
// once. The server calls this before it discards the stub.
void GdbStub::clear_breakpoints() {
    for (const auto& [addr, count] : breakpoints_) target_.remove_breakpoint(addr);
    breakpoints_.clear();
    hardware_.clear();
    if (!watches_.empty()) target_.set_watchpoints({});
    watches_.clear();
}

// Replies have two parts: the text in console_, which receive() sends first, and the returned
// result that ends the command.
std::string GdbStub::monitor(std::string_view command) {
    while (!command.empty() && command.back() == ' ') command.remove_suffix(1);
    while (!command.empty() && command.front() == ' ') command.remove_prefix(1);
    if (command == "help" || command.empty()) {
        console_ = monitor_help();
        return "OK";
    }
    if (command == "reset" || command == "reset halt" || command == "reset init") {
        if (!target_.system_reset()) {
            console_ = "this target cannot be reset\n";
            return "E01";
        }
        // A '?' after the reset must report a plain trap, not the watchpoint hit from before it.
        last_signal_ = kSigTrap;
        last_stop_.clear();
        console_ = "system reset; halted at the reset vector\n";
        return "OK";
    }
    // The result is OK even for an unknown command, so the user sees this text and not an error
    // number.
    console_ = "unknown monitor command '" + std::string(command) + "' (monitor help lists them)\n";
    return "OK";
}

// Erases and writes reach the target's memory as they arrive, so vFlashDone has nothing left to
// do.
std::string GdbStub::flash_packet(const std::string& packet) {
    // vFlashErase:ADDR,LEN  vFlashWrite:ADDR:DATA  vFlashDone
    if (packet == "vFlashDone") return "OK";
    std::string_view rest = std::string_view(packet);
    if (rest.rfind("vFlashErase:", 0) == 0) {
        std::uint32_t addr = 0;
        std::uint32_t len = 0;
        // The bounds test below subtracts, so that addr + len cannot overflow, and checks len
        // first to keep that subtraction from wrapping. At 0x800f800 a length of 0x800 passes, as
        // 0xf800 is not above 0xf800; a length of 0x1000 fails, as 0xf800 is above 0xf000.
        if (!parse_range(rest.substr(12), addr, len)) return "E01";
        // Only the flash the memory map declares is erased (and nothing is allocated for more).
        if (addr < kFlashBase || len > kFlashSize || addr - kFlashBase > kFlashSize - len)
            return "E01";
        const std::vector<std::uint8_t> erased(len, kErasedFlashByte);
        return target_.write_memory(addr, erased.data(), len) ? "OK" : "E01";
    }
    if (rest.rfind("vFlashWrite:", 0) == 0) {
        rest = rest.substr(12);
        // The first colon ends the address; the data is raw binary and may contain colons of its
        // own.
        const std::size_t colon = rest.find(':');
        std::uint32_t addr = 0;
        if (colon == std::string_view::npos || !parse_hex(rest.substr(0, colon), addr))
            return "E01";
        const std::string_view data = rest.substr(colon + 1);
        return target_.write_memory(addr, reinterpret_cast<const std::uint8_t*>(data.data()),
                                    data.size())
                   ? "OK"
                   : "E01";
    }
    return "";
}

// Returns no value when the target is set running, since its reply is due only when it stops. A
// given address replaces the pc first, so the breakpoint test below sees the new one.
std::optional<std::string> GdbStub::resume(bool step, std::string_view address) {
    if (!address.empty()) {
        std::uint32_t pc = 0;
        if (!parse_hex(address, pc)) return "E01";
        target_.write_register(DebugTarget::kPc, pc);
    }
    // A step runs to its end inside this call and is answered at once; state_ does not pass
    // through Running.
    if (step) return stop_reply_for(target_.step());
    // Continuing from a breakpoint's address: its instruction runs first, by itself, or the
    // target would stop at once where it is.
    if (breakpoints_.count(target_.read_register(DebugTarget::kPc) & ~1u) != 0) {
        const StopReason r = target_.step();
        // If that single instruction faults or hits a watchpoint, the stop is reported and the
        // target stays halted.
        if (r != StopReason::Step) return stop_reply_for(r);
    }
    state_ = RunState::Running;
    return std::nullopt;
}

// For example, "vCont;s:1;c" steps: the list is read to its end and the s wins over the c. The
// whole list is checked before anything moves.
std::optional<std::string> GdbStub::v_packet(const std::string& packet) {
    if (packet == "vCont?") return "vCont;c;C;s;S";
    if (packet.rfind("vCont;", 0) == 0) {
        // One thread: the first action decides; a step anywhere in the list means step.
        bool step = false;
        bool any = false;
        std::string_view actions = std::string_view(packet).substr(6);
        while (!actions.empty()) {
            const std::size_t semi = actions.find(';');
            const std::string_view action = actions.substr(0, semi);
            // An empty action, as in "vCont;c;;s", is refused here too.
            if (!valid_vcont_action(action))
                return "E01";  // never resume on what is not understood
            if (!action.empty() && (action[0] == 's' || action[0] == 'S')) step = true;
            if (!action.empty() && action[0] != 't') any = true;
            if (semi == std::string_view::npos) break;
            actions = actions.substr(semi + 1);
        }
        // With only t actions, or none, nothing is resumed.
        if (!any) return "OK";
        return resume(step, {});
    }
    if (packet.rfind("vFlash", 0) == 0) return flash_packet(packet);
    if (packet.rfind("vKill", 0) == 0) {
        // Unlike k, vKill is answered. The caller sends the OK first and acts on the Killed state
        // afterwards.
        state_ = RunState::Killed;
        return "OK";
    }
    return "";  // vMustReplyEmpty and everything not supported
}

std::string GdbStub::query(const std::string& packet) {
    if (packet.rfind("qSupported", 0) == 0) {
        char text[96];
        std::snprintf(text, sizeof text,
                      "PacketSize=%x;qXfer:features:read+;qXfer:memory-map:read+;QStartNoAckMode+;"
                      "vContSupported+",
                      static_cast<unsigned>(kMaxPacket));
        return text;
    }
    constexpr std::string_view kXfer = "qXfer:features:read:";
    constexpr std::string_view kMap = "qXfer:memory-map:read:";
    const bool features = packet.rfind(kXfer, 0) == 0;
    if (features || packet.rfind(kMap, 0) == 0) {
        const std::string_view rest =
            std::string_view(packet).substr(features ? kXfer.size() : kMap.size());
        const std::size_t colon = rest.find(':');
        if (colon == std::string_view::npos) return "E00";
        if (features && rest.substr(0, colon) != "target.xml") return "E00";
        // The memory map has no annex name, so its colon comes first, as in
        // "qXfer:memory-map:read::0,200"; the features request names target.xml before the colon.
        if (!features && colon != 0) return "E00";
        std::uint32_t offset = 0;
        std::uint32_t len = 0;
        if (!parse_range(rest.substr(colon + 1), offset, len)) return "E00";
        const std::string_view xml = features ? target_description() : memory_map();
        // This test must come before substr(), which throws for an offset past the end.
        if (offset >= xml.size()) return "l";
        const std::string_view part = xml.substr(offset, len);
        // 'm' says that more follows and 'l' marks the last part. Of a text of 1000 bytes read
        // 0x200 at a time, offset 0 returns m with 512 bytes and offset 0x200 returns l with the
        // other 488.
        return (offset + part.size() >= xml.size() ? "l" : "m") + std::string(part);
    }
    if (packet.rfind("qRcmd,", 0) == 0) {
        std::string command;
        // gdb sends the text of a monitor command as hex: "7265736574" is "reset".
        if (!from_hex(std::string_view(packet).substr(6), command)) return "E01";
        return monitor(command);
    }
    if (packet == "qAttached") return "1";  // quitting gdb detaches and leaves the run going
    if (packet == "qC") return "QC1";
    // The thread list is thread 1 alone; the follow-up query answers 'l', the end of the list.
    if (packet == "qfThreadInfo") return "m1";
    if (packet == "qsThreadInfo") return "l";
    if (packet.rfind("qSymbol", 0) == 0) return "OK";
    if (packet == "qOffsets") return "Text=0;Data=0;Bss=0";
    return "";
}

// An empty string is a real reply, sent as $#00, and means not supported; no value means that
// nothing is sent now.
std::optional<std::string> GdbStub::handle(const std::string& packet) {
    if (packet.empty()) return "";
    const std::string_view args = std::string_view(packet).substr(1);
    switch (packet[0]) {
        case '?': return last_stop_.empty() ? stop_reply(last_signal_) : last_stop_;
        case 'g': return read_registers();
        case 'G': {
            // Requires at least r0 to pc, 16 words of 8 digits. The registers after them are
            // written as far as the packet supplies them.
            if (args.size() < 8 * 16) return "E01";
            for (int n = 0;
                 n < DebugTarget::kRegisterCount && (n + 1) * 8 <= static_cast<int>(args.size());
                 ++n) {
                std::uint32_t v = 0;
                if (!hex_word(args.substr(n * 8, 8), v)) return "E01";
                target_.write_register(n, v);
            }
            return "OK";
        }
        case 'p': {
            std::uint32_t n = 0;
            // Register numbers are hexadecimal: "p10" asks for register 16, xpsr.
            if (!parse_hex(args, n) || n >= DebugTarget::kRegisterCount) return "E01";
            return word_hex(target_.read_register(static_cast<int>(n)));
        }
        case 'P': {
            const std::size_t eq = args.find('=');
            std::uint32_t n = 0;
            std::uint32_t v = 0;
            // "Pf=00010008" sets register 15, the pc, to 0x08000100: the number is plain hex, the
            // value has its low byte first.
            if (eq == std::string_view::npos || !parse_hex(args.substr(0, eq), n) ||
                n >= DebugTarget::kRegisterCount || !hex_word(args.substr(eq + 1), v)) {
                return "E01";
            }
            target_.write_register(static_cast<int>(n), v);
            return "OK";
        }
        case 'm': return memory_read(args);
        case 'M': return memory_write(args, false);
        case 'X': return memory_write(args, true);
        case 'Z': return breakpoint(args, true);
        case 'z': return breakpoint(args, false);
        case 'c': return resume(false, args);
        case 's': return resume(true, args);
        case 'C':
        case 'S': {
            // "SIG[;ADDR]": the signal means nothing to a bare-metal core.
            const std::size_t semi = args.find(';');
            const std::string_view addr =
                semi == std::string_view::npos ? std::string_view{} : args.substr(semi + 1);
            // "C05;8000100" continues from 0x8000100; without a semicolon the pc stays as it is.
            return resume(packet[0] == 'S', addr);
        }
        case 'H':
        // H selects a thread and T asks whether one is alive; with a single thread both are simply
        // OK.
        case 'T': return "OK";
        case 'k': state_ = RunState::Killed; return std::nullopt;
        // Only the state changes here; the server closes the connection once this OK has been
        // handed over.
        case 'D': state_ = RunState::Detached; return "OK";
        case 'v': return v_packet(packet);
        case 'q': return query(packet);
        case 'Q':
            if (packet == "QStartNoAckMode") {
                acks_ = false;  // this packet itself was still acknowledged
                return "OK";
            }
            return "";
        default: return "";
    }
}

}  // namespace sim::host
