// Recordings that wait for their record. A dictation writes its recording
// first and its history record after (the record may wait behind a restore
// that holds the store); a crash in between leaves a recording that no
// record will ever name. So each recording is noted in a journal (one empty
// file per name in a folder beside the recordings) before it is written,
// and the note goes once a record names it. At start, when nothing can be
// landing, the recordings still noted that no record names are removed.
// Nothing else is touched: a recording that was never noted (one of a
// history set aside with a damaged database, a file the user put there)
// stays, whatever the records say.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "storage/database.h"

namespace vokra::storage {

std::filesystem::path pending_recordings_dir();

// Before the recording `name` ("<id>.wav") is written. A note that cannot be
// written only means the recording is never swept.
void note_recording_pending(std::string_view name);

// The recording was not written after all.
void drop_pending_note(std::string_view name);

// A record naming `audio_file_path` has been stored.
void note_recording_named(const std::optional<std::string>& audio_file_path);

// At start: removes the noted recordings that no record names, and every
// note. Answers how many recordings went. When the records cannot be read,
// nothing is removed and the notes stay.
std::size_t remove_recordings_never_named(Storage& storage);

}  // namespace vokra::storage
