#pragma once
// The bring-up and serial operations every program shares.
#include "common/delay.h"
#include "common/float_to_int.h"
#include "common/pin_remap.h"
#include "common/system_clock.h"
#include "common/usart1.h"
