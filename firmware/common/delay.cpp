#include "common/delay.h"

void delay(std::int32_t time) {
    // The volatile counter is what keeps the loop: every pass must load and store it, so no
    // optimisation level can drop or shorten the passes.
    volatile int j = 0;
    for (std::int32_t i = 0; i <= time; i++) {
        j = j + 1;
    }
}
