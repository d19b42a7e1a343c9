// The GDB stub under arbitrary byte streams from a client, on a real core and bus running a
// small program (a counting loop that also writes SRAM). The input is fed in pieces whose sizes
// come from the input itself; a continue runs the chip for a few simulated microseconds and
// then stops it as the run loop would. Whatever arrives (bad checksums, cut-off packets, memory
// writes anywhere, breakpoints on any address, steps) must be answered or refused, never crash
// the simulator.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "host/cpu_debug_target.h"
#include "host/gdb_stub.h"
#include "soc/chip.h"

namespace {

// Vector table (initial SP, reset handler at 0x08000009), then:
//   movs r0, #0 ; ldr r1, =0x20000100 ; loop: adds r0, #1 ; str r0, [r1] ; b loop
constexpr std::uint16_t kProgram[] = {
    0x2000, 0x4902, 0x3001, 0x6008, 0xE7FC, 0xBF00, 0x0100, 0x2000,
};

void load_program(sim::Chip& chip) {
    const std::uint32_t vectors[2] = {0x20002000u, 0x08000009u};
    chip.bus().flash().load(0, vectors, sizeof vectors);
    chip.bus().flash().load(8, kProgram, sizeof kProgram);
    chip.cpu().invalidate_decoded();
    chip.cpu().reset();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    sim::Chip chip;
    load_program(chip);
    sim::host::CpuDebugTarget target(chip.cpu(), chip.bus());
    sim::host::GdbStub stub(target);
    chip.cpu().set_debugger_attached(true);

    std::string_view input(reinterpret_cast<const char*>(data), size);
    while (!input.empty()) {
        // The first byte of each piece says how long it is (1 to 64 bytes follow).
        const std::size_t n = 1 + static_cast<std::uint8_t>(input.front()) % 64;
        input.remove_prefix(1);
        const std::string_view piece = input.substr(0, n);
        input.remove_prefix(piece.size());
        (void)stub.receive(piece);
        switch (stub.run_state()) {
            case sim::host::GdbStub::RunState::Running: {
                const sim::StopReason r = chip.run_until(chip.now() + 5 * sim::kPicosPerMicro);
                (void)stub.stopped(r);
                break;
            }
            case sim::host::GdbStub::RunState::Killed:
            case sim::host::GdbStub::RunState::Detached: return 0;
            case sim::host::GdbStub::RunState::Halted: break;
        }
    }
    return 0;
}
