// The files the PulseAudio client library reads on its own before it talks
// to the server: its client.conf (with the .conf files of the folder beside
// it) and the authentication cookie. The library reads them with blocking
// calls that no deadline can interrupt, so a FIFO or a device put at one of
// these paths would hold the caller for good. The check walks the library's
// own lookup order and names the first file it would read that is not a
// regular file of a sane size.
#pragma once

#include <optional>
#include <string>

namespace vokra::audio {

// Why the library must not be started now, or nothing when every file it
// would read is safe.
std::optional<std::string> unsafe_pulse_client_file();

}  // namespace vokra::audio
