/*
 * Writes and reads zip archives through libzip. Adding an entry only queues it: libzip pulls the
 * bytes while the archive is closed, through callbacks into source objects that the writer keeps
 * alive until then. The finished archive goes to a path libzip opens itself, or through a sink
 * into a file the caller holds, optionally with a size limit. The reader checks an entry's
 * declared size against the caller's cap before opening it, and its stream then fails if more data
 * than declared comes out.
 */
#include "storage/zip_archive.h"

#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "common/disk_room.h"
#include "common/os_error.h"
#include "common/paths.h"
#include "common/user_file.h"
#include "storage/recordings.h"

namespace vokra::storage {

namespace fs = std::filesystem;

namespace {

// The most a streamed file reads in one call, and the buffer size for reading an entry back.
constexpr std::size_t kChunk = 262144;

// The entries' DOS time: the instant in UTC, or 1980-01-01 00:00 when the
// zip's fields cannot hold it.
void dos_time(std::int64_t unix_ms, std::uint16_t& time, std::uint16_t& date) {
  const auto t = static_cast<std::time_t>(unix_ms / 1000);
  std::tm tm{};
  gmtime_r(&t, &tm);
  // tm_year counts from 1900 and the zip field holds seven bits counted from 1980, so 80 (1980) to
  // 207 (2107) fit.
  if (tm.tm_year < 80 || tm.tm_year > 207) {
    time = 0;
    date = static_cast<std::uint16_t>(1 << 5 | 1);
    return;
  }
  // Seconds are kept in steps of two, so odd ones round down: 13:45:31 gives 13<<11 | 45<<5 | 15 =
  // 28079. The date 2024-03-05 gives 44<<9 | 3<<5 | 5 = 22629.
  time = static_cast<std::uint16_t>(tm.tm_hour << 11 | tm.tm_min << 5 | tm.tm_sec / 2);
  date = static_cast<std::uint16_t>((tm.tm_year - 80) << 9 | (tm.tm_mon + 1) << 5 | tm.tm_mday);
}

}  // namespace

std::string zip_code_text(int code) {
  zip_error_t e;
  zip_error_init_with_code(&e, code);
  // The text belongs to `e`, so it is copied before zip_error_fini releases it.
  std::string m = zip_error_strerror(&e);
  zip_error_fini(&e);
  return m;
}

// A recording read in 256 KiB pieces while libzip writes its entry; it
// reports each piece and keeps the system's text when a read fails, so the
// caller can name the file.
struct ZipWriter::FileSource {
  fs::path path;
  std::uint64_t size = 0;
  ChunkSink on_chunk;
  std::FILE* file = nullptr;
  zip_error_t error{};
  // Kept beside `error` because a failed open yields finished text, which a zip_error_t has no
  // place for; file_failure() reads it after the close.
  std::optional<std::string> failure;
  bool ended = false;

  // libzip's source protocol: -1 reports a failure, and libzip then fetches the details with
  // ZIP_SOURCE_ERROR. A read that returns 0 ends the entry.
  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSource*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN:
      {
        // A recording the user swapped for a FIFO since the listing must not hold the archive.
        auto fd = paths::open_regular_file(self->path, paths::Links::Follow);
        if (!fd) {
          self->failure = fd.error();
          zip_error_set(&self->error, ZIP_ER_OPEN, 0);
          return -1;
        }
        // On success the FILE owns the descriptor and fclose closes it; on failure it is still
        // ours to close. errno is saved first, since close may change it.
        self->file = ::fdopen(*fd, "rb");
        if (self->file == nullptr) {
          const int e = errno;
          ::close(*fd);
          return self->fail(e, ZIP_ER_OPEN);
        }
        return 0;
      }
      case ZIP_SOURCE_READ: {
        const std::size_t n = std::fread(data, 1, std::min<zip_uint64_t>(len, kChunk), self->file);
        if (n == 0 && std::ferror(self->file)) return self->fail(errno, ZIP_ER_READ);
        // The closing 0 is reported once, even if libzip reads again after the end. With requests
        // of at least 256 KiB, a 600,000-byte file reports 262144, 262144, 75712 and 0.
        if (self->on_chunk && (n > 0 || !self->ended)) self->on_chunk(n);  // 0: the file is done
        if (n == 0) self->ended = true;
        return static_cast<zip_int64_t>(n);
      }
      case ZIP_SOURCE_CLOSE:
        if (self->file != nullptr) std::fclose(self->file);
        self->file = nullptr;
        return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        zip_stat_init(st);
        // Only the size is declared, taken from the caller and not from the file; the checksum is
        // left for libzip to compute as it reads.
        st->size = self->size;
        st->valid |= ZIP_STAT_SIZE;
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        // No seek command is offered, so libzip has to read the file from front to back. FREE does
        // nothing because the writer owns this object.
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }

  zip_int64_t fail(int sys, int code) {
    failure = os_error_text(sys);
    zip_error_set(&error, code, sys);
    return -1;
  }
};

// An entry produced piece by piece while libzip writes it. Its size is not
// known up front, so libzip gives it a Zip64 local header.
struct ZipWriter::GeneratedSource {
  Producer producer;
  // Bytes the producer has made and libzip has not yet taken; `offset` marks how far libzip has
  // got.
  std::string pending;
  std::size_t offset = 0;
  bool ended = false;
  zip_error_t error{};

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<GeneratedSource*>(state);
    switch (cmd) {
      case ZIP_SOURCE_OPEN: return 0;
      case ZIP_SOURCE_READ: {
        // Asks the producer again only when everything pending is handed over. If it makes 100
        // bytes and libzip takes 64 at a time, the reads return 64, then 36, and only then is it
        // called again. A call that adds nothing marks the end, so a producer must not return an
        // empty piece midway.
        while (self->offset == self->pending.size() && !self->ended) {
          self->pending.clear();
          self->offset = 0;
          if (auto s = self->producer(self->pending); !s) {
            zip_error_set(&self->error, ZIP_ER_READ, 0);
            return -1;
          }
          if (self->pending.empty()) self->ended = true;
        }
        const std::size_t n = std::min<std::size_t>(len, self->pending.size() - self->offset);
        std::memcpy(data, self->pending.data() + self->offset, n);
        self->offset += n;
        return static_cast<zip_int64_t>(n);
      }
      // Swapping with a temporary frees the memory, which clear() would keep until the writer
      // goes.
      case ZIP_SOURCE_CLOSE: std::string().swap(self->pending); self->offset = 0; return 0;
      case ZIP_SOURCE_STAT: {
        auto* st = static_cast<zip_stat_t*>(data);
        // No size is marked valid, which is how libzip learns that it is unknown.
        zip_stat_init(st);
        return sizeof(zip_stat_t);
      }
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_SUPPORTS:
        return zip_source_make_command_bitmap(ZIP_SOURCE_OPEN, ZIP_SOURCE_READ, ZIP_SOURCE_CLOSE, ZIP_SOURCE_STAT,
                                              ZIP_SOURCE_ERROR, ZIP_SOURCE_FREE, -1);
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// The archive's own bytes, written into a UserFile or an open file: libzip
// writes, seeks back to complete each entry's header, and tells where it is.
// Nothing is read from it; an archive made here is always a new one.
struct ZipWriter::FileSink {
  paths::UserFile* out = nullptr;
  int fd = -1;  // when `out` is none
  // UINT64_MAX means no limit, and write() then skips asking for the position.
  std::uint64_t limit = UINT64_MAX;
  // Tells a reached limit from a full disk, as both fail with the ENOSPC text.
  bool outgrew = false;
  zip_error_t error{};
  std::optional<std::string> failure;  // the system's text of the first failed write

  zip_int64_t fail(const Status& s) {
    // Later failures usually follow from the first, so the first text is the one kept.
    if (!failure) failure = s.error();
    zip_error_set(&error, ZIP_ER_WRITE, 0);
    return -1;
  }

  Result<std::uint64_t> seek(std::int64_t offset, int whence) {
    if (out != nullptr) return out->seek(offset, whence);
    const off_t at = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (at < 0) return err(os_error_text(errno));
    return static_cast<std::uint64_t>(at);
  }

  Status write(std::string_view bytes) {
    if (limit != UINT64_MAX) {
      auto at = seek(0, SEEK_CUR);
      if (!at) return err(at.error());
      // Written as a subtraction because position plus length could overflow. With a limit of 1000
      // and the position at 900, 100 bytes pass and 101 are refused before any is written. The
      // position counts, not the bytes written in total, so going back to complete a header uses
      // up no extra room.
      if (bytes.size() > limit || *at > limit - bytes.size()) {
        outgrew = true;
        return err(os_error_text(ENOSPC));
      }
    }
    if (out != nullptr) return out->write(bytes);
    std::size_t done = 0;
    // write() may take only part of the bytes, or be interrupted by a signal before taking any;
    // both go round again. A result of 0 becomes EIO so that the loop cannot spin.
    while (done < bytes.size()) {
      const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return err(os_error_text(n < 0 ? errno : EIO));
      done += static_cast<std::size_t>(n);
    }
    return ok_status();
  }

  static zip_int64_t callback(void* state, void* data, zip_uint64_t len, zip_source_cmd_t cmd) {
    auto* self = static_cast<FileSink*>(state);
    switch (cmd) {
      case ZIP_SOURCE_SUPPORTS: return ZIP_SOURCE_SUPPORTS_WRITABLE;
      case ZIP_SOURCE_STAT:  // as libzip knows a file that does not exist yet
        // Together with ZIP_CREATE, this answer makes libzip start a new archive instead of trying
        // to read one.
        zip_error_set(&self->error, ZIP_ER_READ, ENOENT);
        return -1;
      case ZIP_SOURCE_ERROR: return zip_error_to_data(&self->error, data, len);
      // None of these touches the file: a rollback leaves the bytes already written, so discarding
      // them is up to the caller, and FREE leaves the sink to the writer that owns it.
      case ZIP_SOURCE_BEGIN_WRITE:
      case ZIP_SOURCE_COMMIT_WRITE:  // the caller commits the file itself
      case ZIP_SOURCE_ROLLBACK_WRITE:
      case ZIP_SOURCE_REMOVE:
      case ZIP_SOURCE_FREE: return 0;
      case ZIP_SOURCE_WRITE:
        if (auto w = self->write(std::string_view(static_cast<const char*>(data), len)); !w) return self->fail(w);
        return static_cast<zip_int64_t>(len);
      case ZIP_SOURCE_SEEK_WRITE: {
        auto* args = ZIP_SOURCE_GET_ARGS(zip_source_args_seek_t, data, len, &self->error);
        if (args == nullptr) return -1;
        if (auto at = self->seek(args->offset, args->whence); !at) return self->fail(err(at.error()));
        return 0;
      }
      case ZIP_SOURCE_TELL_WRITE: {
        auto at = self->seek(0, SEEK_CUR);
        if (!at) return self->fail(err(at.error()));
        return static_cast<zip_int64_t>(*at);
      }
      default: zip_error_set(&self->error, ZIP_ER_OPNOTSUPP, 0); return -1;
    }
  }
};

// The writer keeps a pointer to `out`, which must therefore stay in place until the archive is
// closed or dropped.
Result<std::unique_ptr<ZipWriter>> ZipWriter::create(paths::UserFile& out, std::optional<std::int64_t> unix_ms) {
  auto sink = std::make_unique<FileSink>();
  sink->out = &out;
  return over_sink(std::move(sink), unix_ms);
}

// The descriptor is borrowed: it has to stay open until close() and is not closed here. Offsets
// are the file's own, so the archive should start at position 0.
Result<std::unique_ptr<ZipWriter>> ZipWriter::create(int fd, std::uint64_t limit, std::optional<std::int64_t> unix_ms) {
  auto sink = std::make_unique<FileSink>();
  sink->fd = fd;
  sink->limit = limit;
  return over_sink(std::move(sink), unix_ms);
}

// Worth asking after a failed close(); a writer made from a path has no sink and answers false.
bool ZipWriter::outgrew() const { return sink_ && sink_->outgrew; }

Result<std::unique_ptr<ZipWriter>> ZipWriter::over_sink(std::unique_ptr<FileSink> sink, std::optional<std::int64_t> unix_ms) {
  zip_error_init(&sink->error);
  zip_error_t error;
  zip_error_init(&error);
  zip_source_t* src = zip_source_function_create(&FileSink::callback, sink.get(), &error);
  zip_t* z = src != nullptr ? zip_open_from_source(src, ZIP_CREATE | ZIP_TRUNCATE, &error) : nullptr;
  if (z == nullptr) {
    // libzip takes over the source only when the open succeeds, so until then it is freed here.
    if (src != nullptr) zip_source_free(src);
    std::string m = zip_error_strerror(&error);
    zip_error_fini(&error);
    return err(std::move(m));
  }
  zip_error_fini(&error);
  auto w = std::unique_ptr<ZipWriter>(new ZipWriter(z));
  // libzip holds the sink's raw address. Moving the unique_ptr leaves the object where it is, so
  // that address stays good.
  w->sink_ = std::move(sink);
  dos_time(unix_ms.value_or(static_cast<std::int64_t>(std::time(nullptr)) * 1000), w->time_, w->date_);
  return w;
}

Status ZipWriter::close() {
  if (!sink_) return err("the archive was not created over a file");
  // libzip writes no file for an archive without entries, so the smallest valid zip is written by
  // hand: the end-of-directory signature followed by zeros, 22 bytes in all. It goes through the
  // sink, so the limit applies here too.
  if (zip_get_num_entries(z_, 0) == 0) {
    zip_discard(z_);
    z_ = nullptr;
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    return sink_->write(std::string_view(kEmpty, sizeof kEmpty));
  }
  // A successful close frees the handle, hence the null below; a failed one leaves it for the
  // destructor to discard. The sink's text comes first because it names the system's reason.
  if (zip_close(z_) != 0) {
    if (sink_->failure) return err(*sink_->failure);
    return err(std::string(zip_strerror(z_)));
  }
  z_ = nullptr;
  return ok_status();
}

Result<std::unique_ptr<ZipWriter>> ZipWriter::create(const fs::path& path, std::optional<std::int64_t> unix_ms) {
  int code = 0;
  zip_t* z = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  // errno is read straight after zip_open, for the two codes that stand for a failed system call;
  // other codes use libzip's text.
  if (!z) return err(code == ZIP_ER_OPEN || code == ZIP_ER_TMPOPEN ? os_error_text(errno) : zip_code_text(code));
  auto w = std::unique_ptr<ZipWriter>(new ZipWriter(z));
  dos_time(unix_ms.value_or(static_cast<std::int64_t>(std::time(nullptr)) * 1000), w->time_, w->date_);
  return w;
}

ZipWriter::ZipWriter(zip* z) : z_(z) {}

ZipWriter::~ZipWriter() {
  // Drops whatever was not closed successfully. This runs before the members are destroyed, so the
  // sources libzip still refers to are alive.
  if (z_) zip_discard(z_);
}

Status ZipWriter::add_text(const std::string& name, std::string data) {
  // libzip neither copies nor frees this buffer (the last argument, 0), so it must hold still
  // until the close. A string moved into a vector directly could shift its short text; one on the
  // heap keeps its address as `buffers_` grows.
  auto owned = std::make_unique<std::string>(std::move(data));
  zip_source_t* src = zip_source_buffer(z_, owned->data(), owned->size(), 0);
  if (!src) return err(zip_strerror(z_));
  if (auto s = add(name, src, true); !s) return s;
  buffers_.push_back(std::move(owned));
  return ok_status();
}

Status ZipWriter::add_file(const std::string& name, const fs::path& file, bool deflate) {
  // Offset 0 and length -1 take the whole file. It is read at close, so it must still be there
  // then.
  zip_source_t* src = zip_source_file(z_, file.c_str(), 0, -1);
  if (!src) return err(zip_strerror(z_));
  return add(name, src, deflate);
}

// Stores the file without compression. `size` is what the entry is declared with, and `on_chunk`
// is called from within the close.
Status ZipWriter::add_streamed_file(const std::string& name, const fs::path& file, std::uint64_t size,
                                    ChunkSink on_chunk) {
  auto source = std::make_unique<FileSource>();
  source->path = file;
  source->size = size;
  source->on_chunk = std::move(on_chunk);
  zip_error_init(&source->error);
  zip_source_t* src = zip_source_function(z_, &FileSource::callback, source.get());
  if (!src) return err(zip_strerror(z_));
  if (auto s = add(name, src, false); !s) return s;
  sources_.push_back(std::move(source));
  return ok_status();
}

// Deflates what `producer` makes. It is first called during the close, so whatever it captures
// must last until then.
Status ZipWriter::add_generated(const std::string& name, Producer producer) {
  auto source = std::make_unique<GeneratedSource>();
  source->producer = std::move(producer);
  zip_error_init(&source->error);
  zip_source_t* src = zip_source_function(z_, &GeneratedSource::callback, source.get());
  if (!src) return err(zip_strerror(z_));
  if (auto s = add(name, src, true); !s) return s;
  generated_.push_back(std::move(source));
  return ok_status();
}

void ZipWriter::on_entry(std::function<void(std::size_t)> callback) {
  entry_cb_ = std::move(callback);
  // Precision 0.0 asks for a report at each advance, so the start of a small entry is not skipped.
  // `this` is registered raw, which works because the factories hand the writer out behind a
  // unique_ptr.
  zip_register_progress_callback_with_state(z_, 0.0, &ZipWriter::progress, nullptr, this);
}

// The index counts all entries, as on_entry does: with 5 entries of which 3 are streamed, a
// failure in the second streamed one gives 5 - 3 + 1 = 3. This holds only while nothing else is
// added after the first streamed file.
std::optional<std::pair<std::size_t, std::string>> ZipWriter::file_failure() const {
  for (const auto& s : sources_) {
    if (s->failure) {
      // Streamed files follow the buffered entries in the order added.
      const std::size_t index = entries_ - sources_.size() + static_cast<std::size_t>(&s - &sources_[0]);
      return std::make_pair(index, *s->failure);
    }
  }
  return std::nullopt;
}

// `path` is used only when the archive is empty; otherwise libzip writes to the path given to
// create(), so the two must be the same.
Status ZipWriter::close(const fs::path& path) {
  if (zip_get_num_entries(z_, 0) == 0) {
    // libzip removes an archive without entries; an empty export is still a valid zip.
    zip_discard(z_);
    z_ = nullptr;
    static const char kEmpty[22] = {'P', 'K', 5, 6};
    auto fd = paths::open_regular_file_for_writing(path, O_CREAT | O_TRUNC, 0644);
    if (!fd) return err(fd.error());
    const bool written = ::write(*fd, kEmpty, sizeof kEmpty) == static_cast<ssize_t>(sizeof kEmpty);
    // A short write may leave errno at 0, in which case EIO stands in. The value is taken before
    // close can change it.
    const int e = written ? 0 : errno != 0 ? errno : EIO;
    ::close(*fd);
    if (!written) return err(os_error_text(e));
    return ok_status();
  }
  if (zip_close(z_) != 0) {
    zip_error_t* e = zip_get_error(z_);
    const int sys = zip_error_code_system(e);
    // These three codes come from failed system calls, where the system's text says more than
    // libzip's.
    std::string m = zip_error_code_zip(e) == ZIP_ER_WRITE || zip_error_code_zip(e) == ZIP_ER_RENAME ||
                            zip_error_code_zip(e) == ZIP_ER_TMPOPEN
                        ? os_error_text(sys)
                        : std::string(zip_strerror(z_));
    return err(std::move(m));
  }
  z_ = nullptr;
  return ok_status();
}

Status ZipWriter::add(const std::string& name, zip_source_t* src, bool deflate) {
  zip_int64_t idx = zip_file_add(z_, name.c_str(), src, ZIP_FL_ENC_UTF_8);
  if (idx < 0) {
    // A successful zip_file_add hands the source to libzip; only a refused one is still ours to
    // free.
    zip_source_free(src);
    return err(zip_strerror(z_));
  }
  auto i = static_cast<zip_uint64_t>(idx);
  // The attributes mark a regular file with mode 0644; Unix zips keep the mode in the upper
  // sixteen bits.
  if (zip_set_file_compression(z_, i, deflate ? ZIP_CM_DEFLATE : ZIP_CM_STORE, deflate ? 6 : 0) != 0 ||
      zip_file_set_dostime(z_, i, time_, date_, 0) != 0 ||
      zip_file_set_external_attributes(z_, i, 0, ZIP_OPSYS_UNIX, 0100644u << 16) != 0)
    return err(zip_strerror(z_));
  // progress() and file_failure() both compute indexes from this count, so it has to match the
  // entries in the archive.
  ++entries_;
  return ok_status();
}

// libzip reports entry j of n starting at the fraction j/n; every entry up
// to the one starting now is announced, in order, exactly once.
void ZipWriter::progress(zip*, double fraction, void* self_ptr) {
  auto* self = static_cast<ZipWriter*>(self_ptr);
  if (!self->entry_cb_ || self->entries_ == 0) return;
  // The small addend makes up for rounding: 1.0/49*49 comes out just below 1 and would floor to 0,
  // announcing entry 1 late.
  const auto index = static_cast<std::size_t>(std::floor(fraction * static_cast<double>(self->entries_) + 1e-9));
  // The final fraction of 1.0 gives an index one past the last entry, so it announces nothing.
  if (index >= self->entries_) return;
  // `started_` holds the last index announced. A jump from 1 to 4 calls back for 2, 3 and 4, and a
  // second report within entry 4 calls nothing.
  for (std::size_t next = self->started_ ? *self->started_ + 1 : 0; next <= index; ++next) {
    self->started_ = next;
    self->entry_cb_(next);
  }
}

// `system_code` counts only for read, seek and open failures; 0 there means the system gave no
// reason, and the data is reported as cut short.
std::string zip_read_error_text(int code, int system_code) {
  const auto invalid = [](std::string_view d) { return fmt::format("invalid Zip archive: {}", d); };
  const auto unsupported = [](std::string_view d) { return fmt::format("unsupported Zip archive: {}", d); };
  switch (code) {
    case ZIP_ER_NOZIP: return invalid("Could not find central directory end");
    case ZIP_ER_INCONS: return invalid("Invalid central directory size or offset");
    case ZIP_ER_MULTIDISK: return unsupported("Support for multi-disk files is not implemented");
    case ZIP_ER_NOPASSWD:
    case ZIP_ER_WRONGPASSWD:
    case ZIP_ER_ENCRNOTSUPP: return unsupported("Password required to decrypt file");
    case ZIP_ER_COMPNOTSUPP: return unsupported("Compression method not supported");
    case ZIP_ER_CRC: return "Invalid checksum";
    case ZIP_ER_ZLIB:
    case ZIP_ER_COMPRESSED_DATA: return "corrupt deflate stream";
    case ZIP_ER_EOF: return "failed to fill whole buffer";
    case ZIP_ER_NOENT: return "specified file not found in archive";
    case ZIP_ER_READ:
    case ZIP_ER_SEEK:
    case ZIP_ER_OPEN: return system_code != 0 ? os_error_text(system_code) : "failed to fill whole buffer";
    default: return invalid(zip_code_text(code));
  }
}

Result<std::unique_ptr<ZipReader>> ZipReader::open(const fs::path& path) {
  int code = 0;
  // ZIP_CHECKCONS makes libzip compare the entries' local headers with the central directory now,
  // so an inconsistent archive fails here and not halfway through reading.
  zip_t* z = zip_open(path.c_str(), ZIP_RDONLY | ZIP_CHECKCONS, &code);
  if (!z) return err(zip_read_error_text(code, code == ZIP_ER_OPEN || code == ZIP_ER_READ ? errno : 0));
  return std::unique_ptr<ZipReader>(new ZipReader(z));
}

ZipReader::~ZipReader() { zip_discard(z_); }

std::uint64_t ZipReader::count() const {
  const zip_int64_t n = zip_get_num_entries(z_, 0);
  return n < 0 ? 0 : static_cast<std::uint64_t>(n);
}

Result<ZipReader::Entry> ZipReader::entry(std::uint64_t index) const {
  zip_stat_t st;
  if (zip_stat_index(z_, index, 0, &st) != 0) {
    zip_error_t* e = zip_get_error(z_);
    return err(zip_read_error_text(zip_error_code_zip(e), zip_error_code_system(e)));
  }
  Entry out;
  out.name = st.name != nullptr ? st.name : "";
  // A size the archive does not give becomes 0, and the stream then refuses the first byte of such
  // an entry.
  out.size = (st.valid & ZIP_STAT_SIZE) != 0 ? st.size : 0;
  out.compressed = (st.valid & ZIP_STAT_COMP_SIZE) != 0 ? st.comp_size : 0;
  out.directory = !out.name.empty() && (out.name.back() == '/' || out.name.back() == '\\');
  return out;
}

std::optional<std::uint64_t> ZipReader::find(std::string_view name) const {
  // libzip needs a terminated string, which a view does not promise. Flags 0 match the full name,
  // case included.
  const std::string n(name);
  const zip_int64_t i = zip_name_locate(z_, n.c_str(), 0);
  if (i < 0) return std::nullopt;
  return static_cast<std::uint64_t>(i);
}

Result<std::unique_ptr<ZipReader::EntryStream>> ZipReader::open_stream(std::uint64_t index, std::uint64_t cap) const {
  auto meta = entry(index);
  if (!meta) return err(meta.error());
  // Compares the declared size before anything is unpacked. Together with the stream's own check
  // this bounds the real output: with a cap of 1000, an entry declaring 1001 is refused here, and
  // one declaring 1000 but yielding 1200 fails while it is read.
  if (meta->size > cap) {
    return err(fmt::format("The archive entry {} is too large ({}; at most {} is accepted)", meta->name,
                           paths::size_text(meta->size, paths::Rounding::Up),
                           paths::size_text(cap, paths::Rounding::Down)));
  }
  zip_file_t* f = zip_fopen_index(z_, index, 0);
  if (f == nullptr) {
    zip_error_t* e = zip_get_error(z_);
    return err(zip_read_error_text(zip_error_code_zip(e), zip_error_code_system(e)));
  }
  // The stream owns `f` and closes it, but reads through this archive, so it is to be used only
  // while the reader lives.
  return std::unique_ptr<EntryStream>(new EntryStream(f, std::move(meta->name), meta->size));
}

ZipReader::EntryStream::~EntryStream() { zip_fclose(f_); }

Result<std::size_t> ZipReader::EntryStream::read(char* buf, std::size_t len) {
  const zip_int64_t n = zip_fread(f_, buf, len);
  if (n < 0) {
    zip_error_t* e = zip_file_get_error(f_);
    return err(zip_read_error_text(zip_error_code_zip(e), zip_error_code_system(e)));
  }
  // Counts across calls. When the check below fails, `buf` already holds the surplus bytes, so a
  // caller must not use them.
  total_ += static_cast<std::uint64_t>(n);
  // The stream yields more than the header declared: a bomb or a lie.
  if (total_ > declared_) return err(fmt::format("The archive entry {} holds more data than it declares", name_));
  return static_cast<std::size_t>(n);
}

// `sink` receives pieces before the end is reached, and libzip can verify the checksum only there.
// An error may therefore come after data was handed over, and the caller has to discard what it
// took. An error from `sink` stops the reading and is returned.
Status ZipReader::read(std::uint64_t index, std::uint64_t cap,
                       const std::function<Status(std::string_view chunk)>& sink) const {
  auto stream = open_stream(index, cap);
  if (!stream) return err(stream.error());
  std::vector<char> buf(kChunk);
  for (;;) {
    auto n = (*stream)->read(buf.data(), buf.size());
    if (!n) return err(n.error());
    if (*n == 0) return ok_status();
    if (auto s = sink(std::string_view(buf.data(), *n)); !s) return s;
  }
}

Result<std::string> ZipReader::read_all(std::uint64_t index, std::uint64_t cap) const {
  std::string out;
  // Room for the declared size at once: growing by doubling would hold twice
  // the entry for a moment. The read never goes past that size.
  if (auto meta = entry(index); meta && meta->size <= cap) out.reserve(meta->size);
  auto s = read(index, cap, [&out](std::string_view chunk) {
    out.append(chunk);
    return ok_status();
  });
  // What was gathered before a failure is dropped, so a partial entry is not returned.
  if (!s) return err(s.error());
  return out;
}

}  // namespace vokra::storage
