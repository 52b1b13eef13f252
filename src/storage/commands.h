// Bodies of the storage rows of the command table.
#pragma once

#include "commands/row.h"

namespace vokra::storage {

using commands::Context;

shell::Answer cmd_store_get(Context& c);
shell::Answer cmd_store_set(Context& c);
shell::Answer cmd_store_delete(Context& c);
shell::Answer cmd_history_add(Context& c);
shell::Answer cmd_history_update(Context& c);
shell::Answer cmd_history_set_favorite(Context& c);
shell::Answer cmd_history_delete(Context& c);
shell::Answer cmd_history_count(Context& c);
shell::Answer cmd_history_list(Context& c);
shell::Answer cmd_save_pcm_as_wav(Context& c);
shell::Answer cmd_save_pcm_as_wav_raw(Context& c);
shell::Answer cmd_save_audio_file(Context& c);
shell::Answer cmd_read_audio_file(Context& c);
shell::Answer cmd_read_audio_file_bytes(Context& c);
shell::Answer cmd_delete_audio_file(Context& c);
shell::Answer cmd_audio_file_exists(Context& c);
shell::Answer cmd_save_recording_to_downloads(Context& c);
shell::Answer cmd_save_audio_to_downloads(Context& c);
shell::Answer cmd_save_text_export(Context& c);
shell::Answer cmd_save_export_bundle(Context& c);
shell::Answer cmd_save_full_export(Context& c);
// The history written to a file by the native side, a page of records at a time.
shell::Answer cmd_save_history_export(Context& c);

}  // namespace vokra::storage
