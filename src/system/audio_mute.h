// The audio commands: silence the output while the user dictates and give it
// back afterwards, list the microphones, and tell whether one is muted.
//
// The saved output mute is the state the output had before the first mute;
// a second mute never overwrites it, and a restore takes it out before it
// touches any device, so a failed restore cannot be applied twice.
#pragma once

#include <string>
#include <string_view>

#include "common/json.h"
#include "common/result.h"

namespace vokra::audio {

Result<bool> mute_system_output();
// True when a saved state was applied, false when nothing was saved.
Result<bool> restore_system_output();
// Restores a pending mute when the program ends mid-recording, so the user
// is never left without sound.
void restore_output_on_exit();

// [{name, enumerator, isVirtual, isDefault, isDefaultCommunications}]; [] on failure.
Json list_capture_endpoints();
// {matched, muted}; the label of the page's microphone, or none for the default.
Json get_mic_mute_state(const std::optional<std::string>& device_label);

// The matching key of a microphone label: lower case, single spaces, one
// leading role marker ("Default - ", "默认值 - ", ...) removed.
std::string normalize_device_label(std::string_view label);

}  // namespace vokra::audio
