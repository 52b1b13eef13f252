// The editability gate: whether the focused place of a snapshot can take
// typed text, judged by ordered rules over classes, process name, caret and
// UI Automation facts; and the probe report the client keeps per dictation.
// Pure functions of the snapshot.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "common/json.h"
#include "context/snapshot.h"

namespace vokra::context {

enum class EditabilityGate : std::uint8_t {
  ExplorerDesktopReject,
  Caret,
  NativeClass,
  UiaEditableControl,
  UiaRichEditor,
  UiaReadOnly,
  ChromiumOptimistic,
  ProcessAllowlist,
  NoSignal,
};

std::string_view gate_name(EditabilityGate g);
bool gate_editable(EditabilityGate g);

EditabilityGate classify_editability(const AppContextSnapshot& s);
std::string describe_editability(const AppContextSnapshot& s, EditabilityGate g);
// `own_pid`: this program's process id, for the "self_process" verdict.
Json editability_report(const AppContextSnapshot& s, std::int64_t started_at, std::int64_t completed_at,
                        DWORD own_pid);

}  // namespace vokra::context
