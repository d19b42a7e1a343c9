#pragma once
// What each program's main.cpp defines, so host tests can run a program's start without its
// endless loop (docs/firmware.md, "Host builds"):
//
//     void bring_up() { ...every step main takes before its loop... }
//     int main() {
//         bring_up();
//         for (;;) {
//             main_loop_pass();   // or an empty body
//         }
//     }

// Every step of main before its endless loop.
void bring_up();

// One pass of main's endless loop, for programs whose loop does work.
void main_loop_pass();
