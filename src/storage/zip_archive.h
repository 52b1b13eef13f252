// The zip archives of the program: one writer and one reader over libzip,
// shared by the exports and the full backup.
//
// The writer collects entries and writes them all when it is closed: text
// entries from buffers it keeps, files straight from the disk through a
// 256 KiB window, and generated entries piece by piece from their producer,
// so memory stays flat however large the recordings or documents are.
// Every entry is marked as a regular Unix file (mode 0644) with one DOS time.
// The diagnostics zip writes its entries through it too.
//
// The reader never trusts what an archive declares: every read is capped,
// and an entry that produces more bytes than its header promised is refused,
// so a zip bomb costs no more than its declared size.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.h"

namespace vokra::paths {
class UserFile;
}

struct zip;
struct zip_source;
struct zip_file;

namespace vokra::storage {

// libzip's text for one of its error codes.
std::string zip_code_text(int code);

class ZipWriter {
 public:
  // Called after every chunk of a file entry with the chunk's length, and
  // once with 0 when the file has been read to its end.
  using ChunkSink = std::function<void(std::uint64_t bytes)>;

  // Every entry carries the time `unix_ms` (now when not given).
  static Result<std::unique_ptr<ZipWriter>> create(const std::filesystem::path& path,
                                                   std::optional<std::int64_t> unix_ms = std::nullopt);
  // The archive written into `out`, a part file of a target in the user's
  // folders, which the caller commits once close() has succeeded: nothing
  // else is created or replaced on its way (libzip's own writer makes a
  // file beside the path and renames it over whatever stands there).
  // `out` must outlive the writer.
  static Result<std::unique_ptr<ZipWriter>> create(paths::UserFile& out,
                                                   std::optional<std::int64_t> unix_ms = std::nullopt);
  // The archive written into the open file `fd` (the caller's: it stays
  // open), which it must never make longer than `limit` bytes: the write that
  // would fails the archive, and outgrew() says so. A document whose packed
  // size nobody knows up front is held to the room there is.
  static Result<std::unique_ptr<ZipWriter>> create(int fd, std::uint64_t limit,
                                                   std::optional<std::int64_t> unix_ms = std::nullopt);
  ~ZipWriter();
  ZipWriter(const ZipWriter&) = delete;
  ZipWriter& operator=(const ZipWriter&) = delete;

  Status add_text(const std::string& name, std::string data);
  // A file entry read only when the archive is written. `size` is the length
  // the caller listed.
  // Text such as a log copy is worth deflating; recordings are not.
  Status add_file(const std::string& name, const std::filesystem::path& file, bool deflate = false);
  Status add_streamed_file(const std::string& name, const std::filesystem::path& file, std::uint64_t size,
                           ChunkSink on_chunk);
  // Appends the next piece of a generated entry to `out`; appending nothing
  // ends the entry, an error fails the archive (close() answers its text).
  using Producer = std::function<Status(std::string& out)>;
  // A deflated entry whose bytes come from `producer` while the archive is
  // written; its size is known only at its end.
  Status add_generated(const std::string& name, Producer producer);
  // Called as libzip starts writing each entry (0-based, in the order added).
  void on_entry(std::function<void(std::size_t)> callback);
  Status close(const std::filesystem::path& path);
  // Writes the archive into the file it was created over.
  Status close();
  // The entry being written when close failed.
  std::optional<std::size_t> last_started() const { return started_; }
  // Whether close() failed because the archive would have passed its limit.
  bool outgrew() const;
  // A read failure of a streamed file: its entry index and the system text.
  std::optional<std::pair<std::size_t, std::string>> file_failure() const;

 private:
  struct FileSource;
  struct GeneratedSource;
  struct FileSink;
  explicit ZipWriter(zip* z);
  static Result<std::unique_ptr<ZipWriter>> over_sink(std::unique_ptr<FileSink> sink, std::optional<std::int64_t> unix_ms);
  Status add(const std::string& name, ::zip_source* src, bool deflate);
  static void progress(zip*, double fraction, void* self_ptr);

  zip* z_;
  std::uint16_t time_ = 0, date_ = 0;
  std::size_t entries_ = 0;
  std::optional<std::size_t> started_;
  std::function<void(std::size_t)> entry_cb_;
  std::vector<std::unique_ptr<std::string>> buffers_;
  std::vector<std::unique_ptr<FileSource>> sources_;
  std::vector<std::unique_ptr<GeneratedSource>> generated_;
  std::unique_ptr<FileSink> sink_;  // when written into a UserFile or an open file
};

// A zip failure in the reader's words: "invalid Zip archive: {}",
// "unsupported Zip archive: {}", or the text of the read error itself.
std::string zip_read_error_text(int code, int system_code);

class ZipReader {
 public:
  struct Entry {
    std::string name;        // as the archive names it (UTF-8 when flagged)
    std::uint64_t size = 0;  // declared uncompressed size
    std::uint64_t compressed = 0;  // its declared size in the archive
    bool directory = false;
  };

  static Result<std::unique_ptr<ZipReader>> open(const std::filesystem::path& path);
  ~ZipReader();
  ZipReader(const ZipReader&) = delete;
  ZipReader& operator=(const ZipReader&) = delete;

  std::uint64_t count() const;
  Result<Entry> entry(std::uint64_t index) const;
  std::optional<std::uint64_t> find(std::string_view name) const;

  // Streams one entry to `sink` in chunks; the CRC is checked at its end.
  // More than `cap` bytes, or more than the entry declares, is refused.
  // `sink` answering an error text stops the read with that text.
  Status read(std::uint64_t index, std::uint64_t cap,
              const std::function<Status(std::string_view chunk)>& sink) const;
  Result<std::string> read_all(std::uint64_t index, std::uint64_t cap) const;

  // One entry read as a stream, with the checks of read(): it never yields
  // more than `cap` bytes or more than the entry declares, and its CRC is
  // checked when its end is read. The reader must outlive it.
  class EntryStream {
   public:
    ~EntryStream();
    EntryStream(const EntryStream&) = delete;
    EntryStream& operator=(const EntryStream&) = delete;
    // Up to `len` bytes into `buf`; 0 at the end.
    Result<std::size_t> read(char* buf, std::size_t len);

   private:
    friend class ZipReader;
    EntryStream(::zip_file* f, std::string name, std::uint64_t declared)
        : f_(f), name_(std::move(name)), declared_(declared) {}
    ::zip_file* f_;
    std::string name_;
    std::uint64_t declared_;
    std::uint64_t total_ = 0;
  };
  Result<std::unique_ptr<EntryStream>> open_stream(std::uint64_t index, std::uint64_t cap) const;

 private:
  explicit ZipReader(zip* z) : z_(z) {}
  zip* z_;
};

}  // namespace vokra::storage
