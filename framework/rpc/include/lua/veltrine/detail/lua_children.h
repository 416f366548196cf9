#pragma once

struct lua_State;

namespace oru::veltrine {

// Replaces io.popen, os.execute and os.getenv of a fresh state (after the
// standard libraries): commands run in the environment of the library's
// children, which leaves SERVICE_CONFIG out, and os.getenv does not show
// that variable either. Same interface as the standard functions. May raise
// (run it inside a protected call); leaves the stack as it found it.
int lua_openchildren(lua_State* L);

}  // namespace oru::veltrine
