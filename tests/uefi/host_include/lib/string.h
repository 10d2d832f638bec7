// Host stand-in for lib/string.h in the -m32 builds of the stub: the host C library's own
// declarations (its C++ overloads of memchr, strrchr and strstr would clash with the image's).
#pragma once

#include <string.h>

#include "lib/types.h"
