/*
 * Polls the registered checks in the order they were added, so when several outputs have failed
 * the earliest added is reported.
 */
#include "host/output_watch.h"

#include <cstring>

namespace sim::host {

void OutputWatch::add(std::string name, std::function<int()> error) {
    outputs_.push_back({std::move(name), std::move(error)});
}

std::string OutputWatch::failure() const {
    for (const Output& o : outputs_) {
        if (const int e = o.error(); e != 0)
            return "cannot write " + o.name + ": " + std::strerror(e);
    }
    return {};
}

}  // namespace sim::host
