#pragma once
// How the process may end once a library's display connection died under it.

namespace vokra {

// An X display a library drew on (the toolkit of the small windows) has
// closed. That library's teardown at exit waits for the dead connection's
// lock for ever, so the process then ends without running it.
void note_display_lost();
bool display_lost();

}  // namespace vokra
