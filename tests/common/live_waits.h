// The waits of the live-session tests. A step a test expects to succeed
// (an open accepted, a send written, a finish answering the peer's text)
// ends on the peer's event: its limit is two minutes, so a busy machine is
// slow but never fails. A test about a limit running out sets that one
// limit short itself, where it sets up the silent peer.
#pragma once

#include <chrono>

#include "common/ws_client.h"
#include "streaming/live_env.h"
#include "streaming/live_session.h"
#include "wait_until.h"

namespace vokra::testing {

inline constexpr std::chrono::seconds kEventWait{120};

inline void wait_for_events(streaming::LiveEnv& env) {
  auto& t = env.timings;
  t.handshake = t.send = t.finish_wait = t.finish_wait_short = t.direct_finish = kEventWait;
  auto& a = env.asr.timings;
  a.socket_connect = a.socket_send = a.task_started = a.session_ack = a.live_ack = kEventWait;
  // The close bound fails nothing: it caps how long a teardown waits for the
  // peer's answer, and a peer the test holds would otherwise hold each one.
  t.close = std::chrono::milliseconds(500);
}

// Readers and connections end soon after a teardown; none may stay.
inline bool live_settled() {
  return wait_until([] { return streaming::ReaderTask::running() == 0 && ws::Duplex::alive() == 0; });
}

}  // namespace vokra::testing
