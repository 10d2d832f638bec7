// Whether UEFI Secure Boot is in force, from the firmware's variables.
#pragma once

#include "lib/types.h"

#pragma GCC visibility push(hidden)

enum sb_state : u32 {
    sb_state_unknown = 1,  // "SecureBoot" could not be read
    sb_state_off = 2,
    sb_state_on = 3,
};

// Reads "SecureBoot", "SetupMode" and "MokSBStateRT"; allocates and changes nothing.
sb_state read_secure_boot_state();

#pragma GCC visibility pop
