#pragma once
// The stack's worst case for a command reply preempted by the most urgent interrupt, built on
// purpose rather than waited for:
//
//   wavelab    GETF: the reply is formatted (snprintf with a float) in the USART1 receive
//              interrupt; a capture (TIM2, priority 0) preempts it
//   quadrive   GETSPD: the reply is formatted in the USART1 receive interrupt; the 1 kHz tick
//              (TIM3, priority 0) preempts it
//
// A reference run steps through the receive handler of the line feed, instruction by
// instruction, and finds where its stack is deepest. Then the runs are repeated with the
// preempting interrupt moved across that moment cycle by cycle (for wavelab an input edge of
// either direction placed there, after waves from 10 Hz to 100 kHz, whose values the reply
// formats; for quadrive the command sent earlier or later, since the tick keeps its own time),
// and the deepest stack any of them reaches is the figure.
#include <cstdint>
#include <string>
#include <string_view>

#include "base/time.h"

namespace perf {

// How the worst case of one program is built: the command whose reply is preempted.
struct WorstCaseRecipe {
    std::string_view program;
    std::string_view command;  // with its line feed
    std::string_view what;     // as printed
};

// The worst case built for `program`, or nullptr (ohmtrack and sampletap have none).
const WorstCaseRecipe* worst_case_recipe(std::string_view program);

struct WorstCase {
    std::uint32_t reference_peak = 0;  // the reply alone, nothing preempting at its deepest
    std::uint32_t peak = 0;            // with the preemption placed there
    int runs = 0;
};

bool measure_worst_case(const WorstCaseRecipe& recipe, const std::string& image, WorstCase& out,
                        std::string& error);

}  // namespace perf
