// The command table: every command the pages may call, in one place.
//
// A row names the command, whether it runs synchronously (one at a time on
// the command thread) or asynchronously (a task on the async runtime), its
// parameters in the order they are read, the subsystem that owns it and its
// body. `dispatch_command` reads every parameter first (the first failure
// decides the answer and the body never runs), then runs the body.
//
// Where an asynchronous row runs is declared beside it, never in its body:
// a body that waits on the network or the disk runs on the blocking pool,
// so a peer that never answers cannot take the workers quick commands need;
// commands that change one managed state (the overlay window) run one at a
// time in the order their caller sent them.
#pragma once

#include <span>
#include <string_view>

#include "commands/row.h"
#include "shell/app.h"
#include "shell/bridge/command.h"

namespace vokra::commands {

// All commands, in table order.
std::span<const Row> command_table();
const Row* find_command(std::string_view name);

// Handles one call: false when the name is unknown (the bridge answers its
// own not-found error); otherwise the call is answered now (sync) or by a
// task (async).
bool dispatch_command(shell::App& app, shell::CommandCall& call);
// The same for a given row, which must outlive an asynchronous call.
void dispatch_row(shell::App& app, const Row& row, shell::CommandCall& call);

}  // namespace vokra::commands
