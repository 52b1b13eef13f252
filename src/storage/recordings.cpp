/*
 * Keeps recordings as .wav files in the audio folder and handles their writing, reading, deletion
 * and copying to Downloads. Both ways of saving check the id, make the folder, journal the name as
 * pending, then write under a temporary name and rename; a failed write takes its note back, while
 * a good one leaves the note for whoever stores the record. Paths handed in from outside go
 * through resolve_recording_path before a file is read, copied or deleted, so only a regular .wav
 * file directly inside the folder is reached. Temporary files left by a crash are swept separately
 * by remove_partial_recordings.
 */
#include "storage/recordings.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/format.h>

#include "common/base64.h"
#include "common/log.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/user_file.h"
#include "storage/pending_recordings.h"

namespace vokra::storage {

namespace {

constexpr std::string_view kWav[] = {"wav"};

// Low byte first, as WAV fields are stored: 16000 is 0x3E80 and lands as 0x80, 0x3E. There is no
// bounds check, so the caller's buffer must already reach past `at + 1`.
void put_u16(std::vector<std::uint8_t>& b, std::size_t at, std::uint16_t v) {
  b[at] = static_cast<std::uint8_t>(v & 0xff);
  b[at + 1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>((v >> (8 * i)) & 0xff);
}

// Creates or truncates, then writes everything in one go.
Status write_whole(const fs::path& path, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  auto opened = paths::open_regular_file_for_writing(path, O_CREAT | O_TRUNC, 0644);
  if (!opened) return err(opened.error());
  const int fd = *opened;
  // Header and samples go out back to back, which spares joining them in one large buffer; an
  // empty second span simply adds nothing.
  for (auto part : {a, b}) {
    const std::uint8_t* p = part.data();
    std::size_t left = part.size();
    while (left > 0) {
      // write may take fewer bytes than asked, so the loop advances by what was taken. A signal
      // before any byte was written is no failure and is retried.
      ssize_t n = ::write(fd, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        // Saved before close, which may set errno itself and hide the real cause.
        int e = errno;
        ::close(fd);
        return err(os_error_text(e));
      }
      p += n;
      left -= static_cast<std::size_t>(n);
    }
  }
  // Renamed into place next: the bytes reach the disk before the name does.
  if (::fsync(fd) != 0) {
    const int e = errno;
    ::close(fd);
    return err(os_error_text(e));
  }
  // Some file systems report a failed write only at close, so its result counts too.
  if (::close(fd) != 0) return err(os_error_text(errno));
  return ok_status();
}

// Together with the process id it gives each write its own temporary name, so two writes of the
// same recording at once do not share a file.
std::atomic<std::uint64_t> g_part_counter{0};

// Writes `target` under a hidden temporary name in its folder and renames it
// when complete, so a recording is either whole under its name or absent.
Status write_replacing(const fs::path& target, std::span<const std::uint8_t> a, std::span<const std::uint8_t> b = {}) {
  // The temporary file sits beside the target because a rename is atomic only within one file
  // system. For "a1.wav", process 4242 and counter 7 the name is ".a1.wav.4242-7" plus the suffix;
  // is_partial_recording_name must go on recognising this shape, or leftovers would stay.
  fs::path part = target.parent_path() /
                  fmt::format(".{}.{}-{}{}", paths::to_text(target.filename()), ::getpid(), ++g_part_counter,
                              kPartialSuffix);
  if (auto s = write_whole(part, a, b); !s) {
    std::error_code ec;
    // The removal has an error code of its own, so a failure here does not replace the one from
    // the write.
    fs::remove(part, ec);
    return s;
  }
  std::error_code ec;
  // An existing recording of that name is replaced in this one step and stays whole until then.
  fs::rename(part, target, ec);
  if (ec) {
    std::error_code rec;
    fs::remove(part, rec);
    return err(os_error_text(ec));
  }
  return ok_status();
}

// The audio folder is the user's to write in: a FIFO or device named like a
// recording must not hold the command thread, nor a huge file fill memory.
Result<std::vector<std::uint8_t>> read_whole(const fs::path& path) {
  return paths::read_regular_file(path, kRecordingReadLimit, paths::Links::Follow);
}

Status create_recordings_dir() {
  std::error_code ec;
  fs::create_directories(recordings_dir(), ec);
  if (ec) return err(os_error_text(ec));
  return ok_status();
}

bool ascii_iequal(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    auto lo = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
    if (lo(a[i]) != lo(b[i])) return false;
  }
  return true;
}

// The last component as a path reader sees it: separators at the end and
// "." components do not count.
std::string_view last_component(std::string_view path) {
  std::string_view last;
  std::size_t i = 0;
  while (i <= path.size()) {
    std::size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    std::string_view c = path.substr(i, j - i);
    // "/a/x.wav/." splits into "", "a", "x.wav" and ".", so "x.wav" remains. ".." is kept as a
    // name, and has_extension turns it down.
    if (!c.empty() && c != ".") last = c;
    i = j + 1;
  }
  return last;
}

// Makes each missing folder down to `dir`, for the owner alone.
bool make_private_dirs(const fs::path& dir) {
  std::error_code ec;
  if (fs::is_directory(dir, ec)) return true;
  // symlink_status does not follow links, so a dangling link counts as existing: whatever stands
  // here that is not a folder ends the attempt rather than being built over.
  if (dir.empty() || fs::exists(fs::symlink_status(dir, ec))) return false;
  const fs::path parent = dir.parent_path();
  // Parents come first, since mkdir makes one level only. The root is its own parent, and the
  // comparison ends the recursion there.
  if (parent != dir && !parent.empty() && !make_private_dirs(parent)) return false;
  if (::mkdir(dir.c_str(), 0700) == 0) return true;
  // Another process may have made the folder since the check above; that counts as success if it
  // really is a folder.
  return errno == EEXIST && fs::is_directory(dir, ec);
}

// A fresh account has no Downloads folder until something makes one; the
// user asked for a copy there, so it is made (private, as XDG folders are)
// rather than the copy failing.
std::optional<fs::path> downloads() {
  auto dir = paths::downloads_dir();
  if (!dir || !make_private_dirs(*dir)) return std::nullopt;
  return dir;
}

}  // namespace

fs::path recordings_dir() { return paths::audio_dir(); }

// The id becomes a file name, so separators and dots are refused and it cannot lead out of the
// folder. With ".wav" added, 1 to 64 characters give 5 to 68, the same range and alphabet the
// pending journal accepts; loosen one without the other and recordings would go unnoted.
Status check_recording_id(std::string_view id) {
  if (id.empty() || id.size() > 64) return err("Invalid recording id");
  for (char c : id) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return err("Invalid recording id");
  }
  return ok_status();
}

// Builds the 44-byte header for 16-bit mono PCM. The RIFF size counts all that follows its own
// first 8 bytes, hence the 36: one second at 16000 Hz has 32000 data bytes, a RIFF size of 32036
// and a byte rate of 32000. The caller keeps both sums within 32 bits.
std::vector<std::uint8_t> wav_header(std::uint32_t rate, std::uint32_t data_size) {
  std::vector<std::uint8_t> h(44, 0);
  std::memcpy(h.data(), "RIFF", 4);
  put_u32(h, 4, data_size + 36);
  std::memcpy(h.data() + 8, "WAVEfmt ", 8);
  put_u32(h, 16, 16);
  put_u16(h, 20, 1);
  put_u16(h, 22, 1);
  put_u32(h, 24, rate);
  put_u32(h, 28, rate * 2);
  put_u16(h, 32, 2);
  put_u16(h, 34, 16);
  std::memcpy(h.data() + 36, "data", 4);
  put_u32(h, 40, data_size);
  return h;
}

Result<std::string> write_pcm_wav(std::string_view id, std::span<const std::uint8_t> pcm,
                                  std::optional<std::uint32_t> sample_rate) {
  if (auto s = check_recording_id(id); !s) return err(s.error());
  // The header's 32-bit sizes cannot describe more; refuse rather than write a lying header.
  if (pcm.size() > 0xFFFFFFFFull - 36) return err("Recording is too large for a WAV file");
  const std::uint32_t rate = sample_rate.value_or(16000);
  // The header stores twice the rate as bytes per second, and a larger rate would overflow that
  // field.
  if (rate > 0x7FFFFFFFu) return err("Sample rate is too large for a WAV file");
  if (auto s = create_recordings_dir(); !s) return err(s.error());
  const fs::path file = recordings_dir() / (std::string(id) + ".wav");
  auto header = wav_header(rate, static_cast<std::uint32_t>(pcm.size()));
  // Noted before the write, so a crash at any later point leaves a note the start-up sweep can
  // find.
  note_recording_pending(std::string(id) + ".wav");
  if (auto s = write_replacing(file, header, pcm); !s) {
    drop_pending_note(std::string(id) + ".wav");
    return err(s.error());
  }
  return paths::to_text(file);
}

// Compares without regard to ASCII case, so "x.WAV" passes for "wav". A name whose only dot comes
// first, such as ".wav", has no extension here.
bool has_extension(std::string_view path, std::span<const std::string_view> allowed) {
  std::string_view name = last_component(path);
  if (name.empty() || name == "..") return false;
  std::size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0) return false;
  std::string_view ext = name.substr(dot + 1);
  for (auto a : allowed)
    if (ascii_iequal(ext, a)) return true;
  return false;
}

// Guards names for the Downloads folder: no separator is in the allowed set, so the name stays a
// single component, and a leading dot is refused, which makes "a.wav" about the shortest that
// passes.
bool is_valid_file_name(std::string_view name) {
  if (name.empty() || name.size() > 128) return false;
  if (name.front() == '.') return false;
  if (name.find("..") != std::string_view::npos) return false;
  if (name.size() < 4 || !ascii_iequal(name.substr(name.size() - 4), ".wav")) return false;
  for (char c : name) {
    bool ok = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
              c == '_';
    if (!ok) return false;
  }
  return true;
}

// Both sides are made canonical, so links and ".." are resolved before comparing, and a missing
// file fails at once. The parent must equal the folder itself: a file in a subfolder is refused.
// Callers get the resolved path and so act on a link's target, not on the link.
std::optional<fs::path> resolve_inside_dir(std::string_view file, const fs::path& dir) {
  std::error_code ec;
  fs::path cf = fs::canonical(fs::path(std::string(file)), ec);
  if (ec) return std::nullopt;
  fs::path cd = fs::canonical(dir, ec);
  if (ec) return std::nullopt;
  // Only regular files: a FIFO or device would block or mislead a reader.
  auto st = fs::status(cf, ec);
  if (ec || !fs::is_regular_file(st)) return std::nullopt;
  if (cf.parent_path() != cd) return std::nullopt;
  return cf;
}

std::optional<fs::path> resolve_recording_path(std::string_view path) {
  if (!has_extension(path, kWav)) return std::nullopt;
  auto resolved = resolve_inside_dir(path, recordings_dir());
  // A link named x.wav may lead to a file of another kind; judge the target.
  if (!resolved || !has_extension(resolved->native(), kWav)) return std::nullopt;
  return resolved;
}

Result<std::string> save_pcm_as_wav(std::string_view id, std::string_view pcm_base64,
                                    std::optional<std::uint32_t> sample_rate) {
  auto pcm = base64::decode(pcm_base64);
  if (!pcm) return err(pcm.error());
  return write_pcm_wav(id, *pcm, sample_rate);
}

Result<std::string> save_audio_file(std::string_view id, std::string_view wav_base64) {
  if (auto s = check_recording_id(id); !s) return err(s.error());
  if (auto s = create_recordings_dir(); !s) return err(s.error());
  // Decoded before the note is made, so bad input leaves no note behind. The bytes are stored as
  // they come, with no header added.
  auto bytes = base64::decode(wav_base64);
  if (!bytes) return err(bytes.error());
  const fs::path file = recordings_dir() / (std::string(id) + ".wav");
  note_recording_pending(std::string(id) + ".wav");
  if (auto s = write_replacing(file, *bytes); !s) {
    drop_pending_note(std::string(id) + ".wav");
    return err(s.error());
  }
  return paths::to_text(file);
}

// A path that does not resolve answers JSON null; an error means the file was found but could not
// be read.
Result<Json> read_audio_file(std::string_view file_path) {
  auto path = resolve_recording_path(file_path);
  if (!path) return Json(nullptr);
  auto bytes = read_whole(*path);
  if (!bytes) return err(bytes.error());
  return Json(base64::encode(*bytes));
}

// Here a path that does not resolve gives an empty vector instead of null.
Result<std::vector<std::uint8_t>> read_audio_file_bytes(std::string_view file_path) {
  auto path = resolve_recording_path(file_path);
  if (!path) return std::vector<std::uint8_t>{};
  return read_whole(*path);
}

bool audio_file_exists(std::string_view file_path) { return resolve_recording_path(file_path).has_value(); }

bool is_partial_recording_name(std::string_view name) {
  return name.size() > 1 + kPartialSuffix.size() && name.front() == '.' && name.ends_with(kPartialSuffix);
}

// Call it only while no recording is being written: it looks at neither process id nor age, and
// would take a live write's temporary file, making its rename fail.
std::size_t remove_partial_recordings() {
  std::size_t removed = 0;
  std::error_code ec;
  fs::directory_iterator it(recordings_dir(), ec), end;
  if (ec) return 0;
  for (; it != end; it.increment(ec)) {
    if (ec) break;
    std::error_code sec;
    if (!is_partial_recording_name(paths::to_text(it->path().filename()))) continue;
    // The link itself is judged, not its target, so links and folders that carry such a name are
    // left alone.
    if (!fs::is_regular_file(it->symlink_status(sec)) || sec) continue;
    if (fs::remove(it->path(), sec)) ++removed;
  }
  return removed;
}

Status delete_audio_file(std::string_view file_path) {
  auto path = resolve_recording_path(file_path);
  // Nothing to delete counts as done, so deleting twice succeeds; a path outside the folder gets
  // the same answer and is not touched.
  if (!path) return ok_status();
  std::error_code ec;
  fs::remove(*path, ec);
  if (ec) return err(os_error_text(ec));
  return ok_status();
}

Result<std::string> save_recording_to_downloads(std::string_view file_path, std::string_view filename) {
  if (!is_valid_file_name(filename)) return err("Invalid audio file name");
  auto source = resolve_recording_path(file_path);
  if (!source) return err("The recording no longer exists");
  auto dir = downloads();
  if (!dir) return err("Could not locate the Downloads directory");
  const fs::path target = *dir / std::string(filename);
  auto out = paths::UserFile::create(target, 0644);
  // Each step runs only if the one before it succeeded, so commit is not reached after a failed
  // create or copy, and `copied` holds the first error.
  Status copied = out ? out->copy_from(*source, paths::Links::Refuse) : Status(err(out.error()));
  if (copied) copied = out->commit();
  if (!copied) return err(fmt::format("Failed to write file: {}", copied.error()));
  const std::string text = paths::to_text(target);
  log::line("[INFO] [audio] Audio saved to {}", text);
  return text;
}

Result<std::string> save_audio_to_downloads(std::string_view base64_data, std::string_view filename) {
  auto dir = downloads();
  if (!dir) return err("Could not locate the Downloads directory");
  if (!is_valid_file_name(filename)) return err("Invalid audio file name");
  auto bytes = base64::decode(base64_data);
  if (!bytes) return err(fmt::format("Failed to decode base64 audio: {}", bytes.error()));
  const fs::path target = *dir / std::string(filename);
  // As every copy into the user's folders: a link at the name is replaced, not followed.
  auto out = paths::UserFile::create(target, 0644);
  // UserFile takes text, so the decoded bytes are viewed as characters with their length given;
  // zero bytes inside the audio do not cut it short.
  Status written = out ? out->write(std::string_view(reinterpret_cast<const char*>(bytes->data()), bytes->size()))
                       : Status(err(out.error()));
  if (written) written = out->commit();
  if (!written) return err(fmt::format("Failed to write file: {}", written.error()));
  const std::string text = paths::to_text(target);
  log::line("[INFO] [audio] Audio saved to {}", text);
  return text;
}

}  // namespace vokra::storage
