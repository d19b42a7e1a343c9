#pragma once
// Cycles per invocation of each instrument's main interrupt handler over a scenario, with the
// core's handler profile: nested handlers and the named waits left out.
//
//   quadrive   TIM3_IRQHandler, the 1 kHz tick, apart from the loops of stop_step (its
//              busy-wait of 48 001 passes); the scenario ends with a stop so the wait occurs
//   wavelab    TIM2_IRQHandler, the capture handler
//   ohmtrack   ADC1_IRQHandler, the conversion handler, apart from usart1_send (the blocking
//              transmit of its report line)
//   sampletap  none (it has no interrupt)
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/symbol_table.h"
#include "scenario.h"

namespace perf {

// What the handler profile measures for one program: which handler, and what it leaves out.
struct HandlerTarget {
    std::string_view program;
    std::string_view handler;           // the vector's symbol ("" for none)
    int exception = 0;                  // its exception number (0 for none)
    std::string_view excluded;          // "" or what is left out, as printed
    std::string_view without_call;      // a function whose calls are left out
    std::string_view without_loops_of;  // a function whose loops are left out
};

// The function named `name` (a C++ function by its name without the parameters), or nullopt.
std::optional<sim::Symbol> find_function(const sim::SymbolTable& symbols, std::string_view name);

// The handler measured for `program` (one for each program), or nullptr.
const HandlerTarget* handler_target(std::string_view program);

struct Distribution {
    std::uint64_t count = 0;
    std::uint64_t min = 0, median = 0, max = 0;  // median: the lower middle value
};
Distribution distribution(std::vector<std::uint64_t> values);

struct HandlerRun {
    Distribution cycles;
    std::vector<std::uint64_t> invocations;
    std::uint32_t stack_peak = 0;  // bytes below the initial SP at the deepest point
    sim::Picos simulated = 0;
};

// The profile scenario: the standard scenario, for quadrive followed by a stop (ACCELE 1000,
// STOPMT) and two GETSPD. Runs it with the profile attached; false with `error` set.
bool measure_handler(const HandlerTarget& target, const std::string& image, HandlerRun& out,
                     std::string& error);

// Queues the profile scenario on `instrument`; returns its end.
sim::Picos start_profile_scenario(Instrument& instrument);

}  // namespace perf
