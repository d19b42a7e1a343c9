#pragma once

// Routes the PA9 and PA10 functions to the PA11 and PA12 pads.
void pin_remap_init();
