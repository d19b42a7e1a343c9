#pragma once
// The run's outputs (the trace, the status file, standard output) as a list of checks: the first
// one that failed to be written ends the run with exit code 3 and a message naming it, as Unix
// tools do, instead of a run that reports success over a cut-off file.
#include <functional>
#include <string>
#include <vector>

namespace sim::host {

class OutputWatch {
public:
    // `error` returns the errno of the output's first failed write, or 0.
    void add(std::string name, std::function<int()> error);
    // "cannot write NAME: REASON" for the first output that failed, or empty.
    std::string failure() const;

private:
    struct Output {
        std::string name;
        std::function<int()> error;
    };
    std::vector<Output> outputs_;
};

}  // namespace sim::host
