#pragma once

namespace station::test {

// A loopback TCP port that nothing listens on (bound once and released), for a peer that
// refuses. Another program may take it meanwhile; on a test machine that is rare enough.
int closedLoopbackPort();

} // namespace station::test
