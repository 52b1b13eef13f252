// The key tester: its own low-level keyboard hook on its own (unnamed)
// thread, separate from the push-to-talk hook. While it runs, the tested key
// never reaches other applications; its first key-down and its key-up are
// reported as `ptt-lab-event`.
//
// Every call first stops a running tester and waits for its thread to end,
// and starting waits until the new thread has its hook in and its id
// published, so a quick succession of calls can never leave an orphan hook
// swallowing a key. A thread clears the shared state only while it is still
// the current tester's.
#pragma once

#include <cstdint>
#include <memory>

#include "common/json.h"
#include "common/result.h"
#include "platform/desktop.h"
#include "shell/app.h"

namespace vokra::keyboard {

// data: {enabled: bool, vkCode: number}. null, or an error when the tester
// was asked to start and could not (it is then off).
Result<Json> set_ptt_lab_config(shell::App& app, const Json& data, std::shared_ptr<platform::Desktop> desktop);

bool lab_hook_running();
std::uint32_t lab_thread_id();

}  // namespace vokra::keyboard
