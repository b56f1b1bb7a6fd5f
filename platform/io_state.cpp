// io_state.cpp: the I/O manager's one state, which the object namespace,
// the I/O manager, security and the IP Filter Driver all reach.
#include "platform/internal/io_internal.h"

namespace platform::detail {

IoState& io_state()
{
    // Never destroyed: detached threads may still complete requests while
    // the process exits.
    static IoState* state = new IoState;
    return *state;
}

}  // namespace platform::detail
