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

// IRQL_AT_MOST(level) opens a driver routine whose contract fixes the
// highest level it may be called at. On the host the stand-in's verifier
// stops the process when a caller breaks it; in the image it is the
// kernel's assertion, which a free build compiles to nothing.
#if defined(_WIN32)
#define IRQL_AT_MOST(level) ASSERT(KeGetCurrentIrql() <= (level))
#else
#define IRQL_AT_MOST(level) platform_require_irql_at_most((level), __func__)
#endif
