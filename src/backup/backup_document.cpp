/*
 * Writes backup.json piece by piece and reads it back without ever holding the whole text. For
 * writing, next() appends one step per call and draws list items from a storage reader. For
 * reading, EntryBuffer feeds the unpacked zip entry to the JSON event parser in chunks, while
 * Reader follows the events, copies out the wanted containers and passes the parsed values to the
 * visitor. Reader moves the buffer's checkpoint as it goes, and the buffer ends the input once too
 * much was read since the last one. Both directions put values through a size limit and
 * json_tree_fits, so an unrestorable item is refused when the backup is made.
 */
#include "backup/backup_document.h"

#include <algorithm>
#include <istream>
#include <set>
#include <streambuf>
#include <vector>

#include <fmt/format.h>

#include "backup/json_weight.h"
#include "common/disk_room.h"

namespace vokra::backup {

namespace {

// The nesting a value held whole may have, as the strict parser allows it.
constexpr std::size_t kValueDepth = 128;
// The cap is checked only between refills, so this is also how far past it a read can run.
constexpr std::size_t kReadChunk = 256 * 1024;

constexpr std::string_view kNotRestored = "; it was not restored and nothing was changed";

// The first line gets no pad, because next() has already written what stands before it. With
// indent 4, a member that dump() put at two spaces ends up at six, and the closing brace at four.
std::string indented(std::string text, int indent) {
  const std::string pad(static_cast<std::size_t>(indent), ' ');
  std::string out;
  out.reserve(text.size() + text.size() / 8);
  for (char c : text) {
    out += c;
    // Strings keep their line breaks escaped, so every raw one is the layout's.
    if (c == '\n') out += pad;
  }
  return out;
}

}  // namespace

DocumentWriter::DocumentWriter(storage::Storage& storage, std::vector<DocumentMember> members,
                               std::uint64_t value_limit)
    : storage_(storage), members_(std::move(members)), value_limit_(value_limit) {
  // Gives the members the same sorted order as the keys inside each value. at_ indexes this order,
  // so the list must not change once writing has begun.
  std::sort(members_.begin(), members_.end(),
            [](const DocumentMember& a, const DocumentMember& b) { return a.key < b.key; });
}

DocumentWriter::~DocumentWriter() = default;

// The size is taken after indenting, because Reader::take() measures the same thing on restore:
// the written text from bracket to bracket, padding included. A refused value is not appended.
Status DocumentWriter::render(const std::string& key, const Json& value, int indent, std::string& out) const {
  // nlohmann::json sorts object keys at every depth. The `replace` handler below writes a
  // replacement character for ill-formed UTF-8 where the default would throw.
  const nlohmann::json sorted = value;
  std::string text = indented(sorted.dump(2, ' ', false, nlohmann::json::error_handler_t::replace), indent);
  if (text.size() > value_limit_) {
    // Rounding the size up and the limit down keeps the message from showing an item that seems to
    // fit.
    return err(
        fmt::format("The backup was not saved: an item of {} would take {} in backup.json and a restore "
                    "accepts at most {}",
                    key, paths::size_text(text.size(), paths::Rounding::Up),
                    paths::size_text(value_limit_, paths::Rounding::Down)));
  }
  if (!json_tree_fits(text)) {
    return err("The backup was not saved: its backup.json holds far more values for its size than a restore accepts");
  }
  out += text;
  return ok_status();
}

// Takes one step per call. For a plain member `a` and a list `b` of one item, the five calls
// append the opening brace with `a`, the start of `b`, the item, the closing bracket, and the
// closing brace. Later calls succeed and append nothing.
Status DocumentWriter::next(std::string& out) {
  if (finished_) return ok_status();
  if (!started_) {
    started_ = true;
    out += "{";
  }
  if (list_) {
    auto item = list_->next();
    if (!item) return err(fmt::format("Failed to read {}: {}", members_[at_].key, item.error()));
    if (*item) {
      out += first_item_ ? "\n    " : ",\n    ";
      first_item_ = false;
      return render(members_[at_].key, **item, 4, out);
    }
    // The storage lock goes with the reader.
    list_.reset();
    // An empty list closes as `[]` on the same line.
    out += first_item_ ? "]" : "\n  ]";
    // Advanced only now, since the items were rendered under members_[at_].key.
    ++at_;
    return ok_status();
  }
  if (at_ == members_.size()) {
    out += members_.empty() ? "}" : "\n}";
    finished_ = true;
    return ok_status();
  }
  const DocumentMember& m = members_[at_];
  out += at_ == 0 ? "\n  \"" : ",\n  \"";
  out += m.key;
  out += "\": ";
  if (m.value) {
    ++at_;
    return render(m.key, *m.value, 2, out);
  }
  // A collection that cannot be read fails the backup: an archive that
  // silently holds it empty would wipe it on restore.
  auto reader = storage::CollectionReader::open(storage_, m.key);
  if (!reader) return err(fmt::format("Failed to read {}: {}", m.key, reader.error()));
  list_ = std::move(*reader);
  first_item_ = true;
  out += "[";
  return ok_status();
}

namespace {

// The entry as a stream buffer for the event parser. It counts what was
// read since the reader's last checkpoint, so no single token or value can
// grow past its cap, and it can keep a copy of the bytes read from a mark.
class EntryBuffer : public std::streambuf {
 public:
  EntryBuffer(storage::ZipReader::EntryStream& in, std::uint64_t value_limit)
      : in_(in), limit_(value_limit), buf_(kReadChunk) {}

  // Bytes consumed so far: the chunks already used up plus the part read of the current one.
  std::uint64_t position() const { return before_ + static_cast<std::uint64_t>(gptr() - eback()); }
  void checkpoint() { base_ = position(); }

  // The parser reports a bracket after consuming it and before reading on, so the bracket is added
  // by hand and the copy continues from the next byte.
  void start_copy(char first) {
    copy_.assign(1, first);
    mark_ = gptr();
    copying_ = true;
  }
  std::string end_copy() {
    copy_.append(mark_, static_cast<std::size_t>(gptr() - mark_));
    copying_ = false;
    return std::move(copy_);
  }

  const std::optional<std::string>& error() const { return error_; }
  bool over_limit() const { return over_; }

 protected:
  // The order matters: the rest of the old chunk must be copied and counted before read()
  // overwrites it and setg() resets the pointers. A failed read and a passed limit both look like
  // the end of input to the parser, so the cause is kept in error_ or over_.
  int_type underflow() override {
    if (gptr() < egptr()) return traits_type::to_int_type(*gptr());
    // With base_ at 0, a limit of 1,000,000 and full chunks, the refill at 786,432 bytes goes
    // ahead and the one at 1,048,576 is refused.
    if (position() - base_ > limit_) {
      over_ = true;
      return traits_type::eof();
    }
    if (copying_) copy_.append(mark_, static_cast<std::size_t>(gptr() - mark_));
    before_ += static_cast<std::uint64_t>(egptr() - eback());
    auto n = in_.read(buf_.data(), buf_.size());
    if (!n) {
      error_ = n.error();
      setg(buf_.data(), buf_.data(), buf_.data());
      return traits_type::eof();
    }
    setg(buf_.data(), buf_.data(), buf_.data() + *n);
    // A copy in progress carries on from the start of the new chunk.
    mark_ = buf_.data();
    if (*n == 0) return traits_type::eof();
    return traits_type::to_int_type(buf_[0]);
  }

 private:
  storage::ZipReader::EntryStream& in_;
  std::uint64_t limit_;
  std::vector<char> buf_;
  // before_ holds the bytes of finished chunks, base_ the position of the last checkpoint.
  std::uint64_t before_ = 0, base_ = 0;
  std::string copy_;
  // Start of the part of this chunk not yet in copy_; it has meaning only while copying_.
  const char* mark_ = nullptr;
  bool copying_ = false, over_ = false;
  std::optional<std::string> error_;
};

// Follows the document's events: top-level members and list items that are
// containers are copied as text and parsed on their own; nothing deeper is
// ever kept by the events themselves.
class Reader {
 public:
  using number_integer_t = Json::number_integer_t;
  using number_unsigned_t = Json::number_unsigned_t;
  using number_float_t = Json::number_float_t;
  using string_t = Json::string_t;
  using binary_t = Json::binary_t;

  Reader(EntryBuffer& buf, const DocumentVisitor& v, std::uint64_t value_limit)
      : buf_(buf), v_(v), limit_(value_limit) {}

  bool null() { return scalar(Json(nullptr)); }
  bool boolean(bool b) { return scalar(Json(b)); }
  bool number_integer(number_integer_t n) { return scalar(Json(n)); }
  bool number_unsigned(number_unsigned_t n) { return scalar(Json(n)); }
  bool number_float(number_float_t n, const string_t&) { return scalar(Json(n)); }
  bool string(string_t& s) { return scalar(Json(std::move(s))); }
  bool binary(binary_t&) { return fail("binary values are not JSON"); }

  // Deeper keys belong to a value being copied or read past. At the top level a wanted key fails
  // on its second appearance, before that value reaches the visitor; repeats of unwanted keys are
  // let through.
  bool key(string_t& k) {
    if (depth_ != 1) return inner();
    buf_.checkpoint();
    key_ = std::move(k);
    keep_ = v_.wanted(key_);
    if (keep_ && !seen_.insert(key_).second) return fail(fmt::format("Failed to parse backup.json: duplicate field `{}`", key_));
    return true;
  }

  bool start_object(std::size_t) { return open('{'); }
  bool start_array(std::size_t) { return open('['); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& ex) {
    if (!error_.empty()) return false;
    std::string_view what = ex.what();
    // Cuts the library's bracketed exception name, leaving the readable part of the message.
    if (auto p = what.find("] "); p != std::string_view::npos && what.starts_with("[json.exception")) {
      what.remove_prefix(p + 2);
    }
    if (what.find("ill-formed UTF-8") != std::string_view::npos) {
      error_ = "stream did not contain valid UTF-8";
    } else if (what.find("; expected end of input") != std::string_view::npos) {
      // The parser's position counts the characters read, so one less is the zero-based offset of
      // the last: 11 becomes 10.
      error_ = fmt::format("Failed to parse backup.json: trailing characters at offset {}", position > 0 ? position - 1 : 0);
    } else {
      error_ = fmt::format("Failed to parse backup.json: {}", what);
    }
    return false;
  }

  const std::string& error() const { return error_; }

  Status too_large() const {
    return err(fmt::format("backup.json holds a value of more than {}, more than a backup does{}",
                           paths::size_text(limit_, paths::Rounding::Down), kNotRestored));
  }

 private:
  // Inside a value being copied or read past.
  bool inner() {
    // During a copy the checkpoint stays where the value began, so the value as a whole counts
    // against the limit.
    if (!copy_) buf_.checkpoint();  // read past: only each token is bounded
    return true;
  }

  // A scalar inside a copied value is already part of the copied text and must not be delivered
  // separately.
  bool scalar(Json value) {
    if (depth_ == 0) return fail(v_.not_an_object);
    if (base_) return inner();
    buf_.checkpoint();
    if (depth_ == 1) return keep_ ? deliver(v_.member(key_, std::move(value))) : true;
    return v_.item ? deliver(v_.item(key_, std::move(value))) : true;  // an item of a streamed list
  }

  bool open(char bracket) {
    if (depth_ == 0) {
      if (bracket != '{') return fail(v_.not_an_object);
      depth_ = 1;
      return true;
    }
    if (base_) {
      // The value's own bracket is level 1, so the 128th nested level passes and the 129th fails.
      if (++depth_ - *base_ > kValueDepth) return fail("Failed to parse backup.json: recursion limit exceeded");
      return inner();
    }
    // A streamed list is not copied itself. Leaving base_ empty at depth 2 is what lets its items
    // be recognised one by one.
    if (depth_ == 1 && keep_ && bracket == '[' && v_.streamed(key_)) {
      in_list_ = true;
      depth_ = 2;
      buf_.checkpoint();
      return deliver(v_.list(key_));
    }
    const bool item = in_list_ && depth_ == 2;
    // base_ keeps the depth outside the value: 1 for a member, 2 for a list item. close() knows
    // the value is complete when depth_ is back at that number.
    base_ = depth_++;
    copy_ = item ? static_cast<bool>(v_.item) : keep_;
    if (copy_) buf_.start_copy(bracket);
    return true;
  }

  bool close() {
    if (base_) {
      if (--depth_ != *base_) return inner();
      base_.reset();
      if (!copy_) {
        buf_.checkpoint();
        return true;
      }
      copy_ = false;
      std::string text = buf_.end_copy();
      buf_.checkpoint();
      return deliver(take(std::move(text)));
    }
    if (depth_ == 2 && in_list_) {
      in_list_ = false;
      depth_ = 1;
      buf_.checkpoint();
      return true;
    }
    depth_ = 0;  // the document's end
    return true;
  }

  Status take(std::string text) {
    // The buffer checks only between chunks, so a slightly oversized value can get this far; here
    // its exact size decides.
    if (text.size() > limit_) return too_large();
    if (!json_tree_fits(text)) {
      return err(fmt::format("backup.json holds far more values for its size than a backup does{}", kNotRestored));
    }
    auto value = parse_json_lenient(text);
    if (!value) return err(fmt::format("Failed to parse backup.json: {}", value.error()));
    // Frees the text before the visitor runs, so it is not held alongside the parsed value.
    std::string().swap(text);
    // close() has already restored depth_, so 1 means a member and 2 an item of a streamed list.
    return depth_ == 1 ? v_.member(key_, std::move(*value)) : v_.item(key_, std::move(*value));
  }

  // Returning false makes the parser stop, so a visitor's error ends the reading at once.
  bool deliver(Status s) {
    if (s) return true;
    return fail(s.error());
  }

  bool fail(std::string why) {
    // The first reason is kept; later ones would only be consequences.
    if (error_.empty()) error_ = std::move(why);
    return false;
  }

  EntryBuffer& buf_;
  const DocumentVisitor& v_;
  std::uint64_t limit_;
  // 0 outside the document, 1 among its members, 2 or more inside a member's container.
  std::size_t depth_ = 0;
  std::optional<std::size_t> base_;  // the depth of the value being copied or read past
  // keep_ says the visitor wants the current member, copy_ that the value at base_ is being
  // copied.
  bool copy_ = false, keep_ = false, in_list_ = false;
  std::string key_;
  std::set<std::string> seen_;
  std::string error_;
};

}  // namespace

// The visitor is called while parsing is still under way, so it may have received members and
// items before a later error is found. What it was given counts only once this returns success.
Status read_document(const storage::ZipReader& zip, std::uint64_t index, std::uint64_t entry_cap,
                     std::uint64_t value_limit, const DocumentVisitor& visitor) {
  auto stream = zip.open_stream(index, entry_cap);
  if (!stream) return err(stream.error());
  EntryBuffer buf(**stream, value_limit);
  std::istream in(&buf);
  Reader reader(buf, visitor, value_limit);
  // The final `true` makes the parser refuse anything but whitespace after the document.
  const bool ok = Json::sax_parse(in, &reader, Json::input_format_t::json, true);
  // The entry's own failure explains whatever the parser made of it.
  if (buf.error()) return err(*buf.error());
  // Asked before the parser's own error, which would report only an unexpected end of input.
  if (buf.over_limit()) return reader.too_large();
  if (!ok || !reader.error().empty()) {
    return err(reader.error().empty() ? std::string("Failed to parse backup.json") : reader.error());
  }
  return ok_status();
}

}  // namespace vokra::backup
