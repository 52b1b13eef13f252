// A full backup's backup.json as a stream, so that memory does not grow
// with years of history.
//
// The writer renders the document member by member and record by record,
// in exactly the text render_document gives the whole tree (members in
// ascending key order, indented by two), so archives read the same
// whichever way they were written. The reader hands the document over one
// top-level member or one list item at a time; each value it holds whole is
// capped in bytes, in depth and in the tree it would build for its size.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/result.h"
#include "storage/database.h"
#include "storage/settings.h"
#include "storage/zip_archive.h"

namespace vokra::backup {

// The most bytes one value held whole may take in backup.json: a record of
// a list, or a member that is no list (the settings). A dictation's record
// takes about a kilobyte.
inline constexpr std::uint64_t kDocumentValueLimit = 16ull << 20;

// A member of the document: a value, or a collection read from storage item
// by item while the document is written.
struct DocumentMember {
  std::string key;
  std::optional<Json> value;  // nullopt: the collection named `key`
};

class DocumentWriter {
 public:
  // Fails a value the reader would refuse: larger than `value_limit`, or
  // far more values than its size allows.
  DocumentWriter(storage::Storage& storage, std::vector<DocumentMember> members, std::uint64_t value_limit);
  ~DocumentWriter();
  DocumentWriter(const DocumentWriter&) = delete;
  DocumentWriter& operator=(const DocumentWriter&) = delete;

  // Appends the next piece of the text to `out`; nothing once it is complete.
  Status next(std::string& out);

 private:
  Status render(const std::string& key, const Json& value, int indent, std::string& out) const;

  storage::Storage& storage_;
  std::vector<DocumentMember> members_;
  std::uint64_t value_limit_;
  std::size_t at_ = 0;
  bool started_ = false, finished_ = false, first_item_ = false;
  std::unique_ptr<storage::CollectionReader> list_;
};

// What the reader does with the document's members.
struct DocumentVisitor {
  // Members not wanted are read past without being kept.
  std::function<bool(const std::string& key)> wanted;
  // Whether a wanted member that holds a list is handed over item by item.
  std::function<bool(const std::string& key)> streamed;
  // A wanted member held whole (a streamed one too, when it is no list).
  std::function<Status(const std::string& key, Json value)> member;
  // A streamed list begins, then each of its items follows; without `item`
  // the items are read past, each token still bounded.
  std::function<Status(const std::string& key)> list;
  std::function<Status(const std::string& key, Json item)> item;
  // The error when the document is no object.
  std::string not_an_object;
};

// Reads entry `index` of `zip` (at most `entry_cap` bytes, its CRC checked
// at its end) through `visitor`; stops at the first error, the visitor's
// own included.
Status read_document(const storage::ZipReader& zip, std::uint64_t index, std::uint64_t entry_cap,
                     std::uint64_t value_limit, const DocumentVisitor& visitor);

}  // namespace vokra::backup
