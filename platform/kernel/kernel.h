// kernel.h: the one platform header that driver sources include.
//
// On the 32-bit Windows target it brings in the toolchain's kernel headers;
// on the host it brings in our stand-in, which declares the same names with
// the same argument lists. Driver code above this line is one code path.
#pragma once

#if defined(_WIN32)
#include "platform/kernel/win32_kernel.h"
#else
#include "platform/kernel/nt_host.h"
#endif
