/*
 * Turns a GGUF file into its metadata and tensor list without loading tensor contents, and builds
 * such files in memory or on disk. Reading goes from read_file, which opens and sizes the file, to
 * read_open, which pulls fields in file order through one Cursor. The Cursor holds the position,
 * the memory spent and the first error, so a failed step just returns false up the chain. Lengths
 * and counts are checked against the remaining bytes and the budget before memory is set aside for
 * them. Writer works the other way, and its byte layout has to stay in step with what read_open
 * expects.
 */
#include "engine/gguf.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fstream>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "common/os_error.h"

namespace vokra::gguf {

Value Value::str(std::string v) {
  Value x;
  x.type = Type::String;
  x.s = std::move(v);
  return x;
}
Value Value::u32(std::uint32_t v) {
  Value x;
  x.type = Type::U32;
  x.u = v;
  return x;
}
Value Value::i32(std::int32_t v) {
  Value x;
  x.type = Type::I32;
  x.i = v;
  return x;
}
Value Value::u64(std::uint64_t v) {
  Value x;
  x.type = Type::U64;
  x.u = v;
  return x;
}
Value Value::boolean(bool v) {
  Value x;
  x.type = Type::Bool;
  // A boolean lives in u like the unsigned types, which is where as_int() and put_value look for
  // it.
  x.u = v ? 1 : 0;
  return x;
}
Value Value::strings(const std::vector<std::string>& v) {
  Value x;
  x.type = Type::Array;
  // Set even when the list is empty, because the element type is written to the file whatever the
  // count.
  x.element = Type::String;
  for (const auto& s : v) x.items.push_back(str(s));
  return x;
}
Value Value::i32s(const std::vector<std::int32_t>& v) {
  Value x;
  x.type = Type::Array;
  x.element = Type::I32;
  for (auto n : v) x.items.push_back(i32(n));
  return x;
}

// Bool counts as an integer here, so a caller reading a number also accepts true as 1.
bool Value::is_integer() const {
  switch (type) {
    case Type::U8: case Type::I8: case Type::U16: case Type::I16: case Type::U32: case Type::I32:
    case Type::U64: case Type::I64: case Type::Bool:
      return true;
    default:
      return false;
  }
}

// Signed types are kept in i and the other integers in u. The reader does not fill u for floats,
// texts or arrays, so ask is_integer() first. A U64 above the signed range comes out negative,
// which the `> 0` test on the alignment in read_open turns away.
std::int64_t Value::as_int() const {
  switch (type) {
    case Type::I8: case Type::I16: case Type::I32: case Type::I64: return i;
    default: return static_cast<std::int64_t>(u);
  }
}

// The pointer leads into this File's own metadata, so it must not outlive the File.
const Value* File::find(const std::string& key) const {
  auto it = metadata.find(key);
  return it == metadata.end() ? nullptr : &it->second;
}

// The fallback covers a key of another type as well as a missing one; a stored empty text is
// returned as it is.
std::string File::text(const std::string& key, const std::string& fallback) const {
  const Value* v = find(key);
  return v != nullptr && v->type == Type::String ? v->s : fallback;
}

namespace {

constexpr std::uint64_t kMaxDims = 8;
// Bounds the recursion of Cursor::value. The outermost array has depth 0, so four levels of arrays
// are read and a fifth is refused.
constexpr std::uint64_t kMaxDepth = 4;
// What the parsed metadata and tensor list may take in memory. Real models
// (tokeniser vocabularies included) stay far below it; a file that honestly
// holds more is refused rather than allowed to take the machine's memory.
constexpr std::uint64_t kMemoryBudget = 128ull << 20;
// Bookkeeping per map entry and per tensor beyond their own fields.
constexpr std::uint64_t kNodeOverhead = 64;

// The fewest bytes one value of a type takes in the file: a count that
// claims more values than the rest of the file can hold is a lie.
std::uint64_t min_encoded_size(Type t) {
  switch (t) {
    case Type::U8: case Type::I8: case Type::Bool: return 1;
    case Type::U16: case Type::I16: return 2;
    case Type::U32: case Type::I32: case Type::F32: return 4;
    case Type::U64: case Type::I64: case Type::F64: return 8;
    // The length field alone, since a text may be empty.
    case Type::String: return 8;
    // Four bytes of element type and eight of count, for an array with no items.
    case Type::Array: return 12;
  }
  // Must not be zero, because fits() divides by this result.
  return 1;
}

// The descriptor of a regular file, opened without blocking: a FIFO or a
// device named like a model would otherwise hold the opening thread, and
// every lock it holds, for as long as nobody writes to it.
class Fd {
 public:
  // Takes ownership of the descriptor. A negative one from a failed open is accepted and never
  // closed.
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  // A copy would close the same descriptor a second time, perhaps after the number had been given
  // to another file.
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

// Reads little-endian fields from a file whose size is known, refusing any
// length that would reach past the end and any allocation beyond the budget.
class Cursor {
 public:
  Cursor(int fd, std::uint64_t size) : fd_(fd), size_(size) {}

  // Copies n bytes out of the buffer, refilling it as often as needed: with 4 bytes buffered, a
  // request for 10 takes 4, refills, then takes 6. pos_ counts bytes handed out, not bytes read
  // from the descriptor, and never passes size_. After a failure `out` may be partly written.
  bool raw(void* out, std::uint64_t n) {
    // Written as a subtraction because pos_ + n could wrap for a huge n taken from the file.
    if (n > size_ - pos_) return fail(5, "the file ends inside its header");
    auto* dst = static_cast<char*>(out);
    while (n > 0) {
      if (head_ == buf_.size()) {
        if (!fill()) return false;
      }
      const std::uint64_t take = std::min<std::uint64_t>(n, buf_.size() - head_);
      std::memcpy(dst, buf_.data() + head_, take);
      head_ += take;
      dst += take;
      n -= take;
      pos_ += take;
    }
    return true;
  }
  // Builds the number by shifting, so the host's byte order does not matter: 2C 01 00 00 gives 44
  // + (1 << 8) = 300.
  template <class T>
  bool num(T& out) {
    unsigned char b[sizeof(T)];
    if (!raw(b, sizeof(T))) return false;
    std::uint64_t v = 0;
    for (std::size_t k = 0; k < sizeof(T); ++k) v |= std::uint64_t{b[k]} << (8 * k);
    if constexpr (std::is_floating_point_v<T>) {
      if constexpr (sizeof(T) == 4) {
        // The bits are copied, not converted: a cast from the integer would give its numeric value
        // instead of the float it encodes.
        auto bits = static_cast<std::uint32_t>(v);
        std::memcpy(&out, &bits, 4);
      } else {
        std::memcpy(&out, &v, 8);
      }
    } else {
      out = static_cast<T>(v);
    }
    return true;
  }
  // The length is tested against the file and then the budget before the resize, so a false length
  // cannot cause a large allocation.
  bool string(std::string& out) {
    std::uint64_t n = 0;
    if (!num(n)) return false;
    if (n > left()) return fail(5, "a text runs past the end of the file");
    if (!spend(n)) return false;
    out.resize(n);
    return n == 0 || raw(out.data(), n);
  }
  // Checks that `count` values of at least `each` bytes fit in the rest of
  // the file, before anything is reserved for them.
  bool fits(std::uint64_t count, std::uint64_t each, const char* what) {
    // Dividing avoids the overflow that count * each could have. With 20 bytes left and 8 per
    // value, 20 / 8 allows 2 and refuses 3.
    if (count > left() / each) return fail(5, std::string(what) + " runs past the end of the file");
    return true;
  }
  // A running total that is never given back. spent_ stays at or below the budget, so the
  // subtraction cannot wrap.
  bool spend(std::uint64_t bytes) {
    if (bytes > kMemoryBudget - spent_) return fail(7, "the model's metadata is larger than this reader accepts");
    spent_ += bytes;
    return true;
  }
  // Reads one value whose type the caller already knows, since the type precedes a metadata value
  // and is stated once for a whole array. Narrow numbers are widened into u, i or f.
  bool value(Type type, Value& out, std::uint64_t depth) {
    out.type = type;
    switch (type) {
      case Type::U8: { std::uint8_t v; if (!num(v)) return false; out.u = v; return true; }
      case Type::I8: { std::int8_t v; if (!num(v)) return false; out.i = v; return true; }
      case Type::U16: { std::uint16_t v; if (!num(v)) return false; out.u = v; return true; }
      case Type::I16: { std::int16_t v; if (!num(v)) return false; out.i = v; return true; }
      case Type::U32: { std::uint32_t v; if (!num(v)) return false; out.u = v; return true; }
      case Type::I32: { std::int32_t v; if (!num(v)) return false; out.i = v; return true; }
      case Type::U64: { std::uint64_t v; if (!num(v)) return false; out.u = v; return true; }
      case Type::I64: { std::int64_t v; if (!num(v)) return false; out.i = v; return true; }
      case Type::F32: { float v; if (!num(v)) return false; out.f = v; return true; }
      case Type::F64: { double v; if (!num(v)) return false; out.f = v; return true; }
      case Type::Bool: {
        std::uint8_t v;
        if (!num(v)) return false;
        if (v > 1) return fail(6, "a boolean value is neither 0 nor 1");
        out.u = v;
        return true;
      }
      case Type::String: return string(out.s);
      case Type::Array: {
        if (depth >= kMaxDepth) return fail(6, "arrays are nested too deeply");
        std::uint32_t element = 0;
        std::uint64_t n = 0;
        if (!num(element) || !num(n)) return false;
        if (element > 12) return fail(6, "an array has an unknown element type");
        out.element = static_cast<Type>(element);
        // This charge covers only the Value objects; string() charges the text bytes of the items
        // separately.
        if (!fits(n, min_encoded_size(out.element), "an array") || !spend(n * sizeof(Value))) return false;
        out.items.resize(n);
        for (auto& item : out.items) {
          if (!value(out.element, item, depth + 1)) return false;
        }
        return true;
      }
    }
    return fail(6, "a metadata value has an unknown type");
  }

  std::uint64_t pos() const { return pos_; }
  std::uint64_t size() const { return size_; }
  std::uint64_t left() const { return size_ - pos_; }
  const ReadError& error() const { return error_; }
  // Keeps only the first failure, the one nearest the cause. It returns false so that a check can
  // fail and leave in one statement.
  bool fail(int status, std::string detail) {
    if (error_.status == 0) error_ = ReadError{status, std::move(detail)};
    return false;
  }

 private:
  // Called only when the buffer is used up, so overwriting it loses nothing.
  bool fill() {
    buf_.resize(kChunk);
    for (;;) {
      const ssize_t got = ::read(fd_, buf_.data(), buf_.size());
      if (got < 0 && errno == EINTR) continue;
      // A read of zero bytes also fails: raw() has already checked against the size, so the file
      // must have become shorter since it was measured.
      if (got <= 0) {
        buf_.clear();
        head_ = 0;
        return fail(5, "the file could not be read to its end");
      }
      // A short read shrinks the buffer, which keeps `head_ == buf_.size()` the right test for an
      // empty one.
      buf_.resize(static_cast<std::size_t>(got));
      head_ = 0;
      return true;
    }
  }

  static constexpr std::size_t kChunk = 64 * 1024;
  int fd_;
  std::uint64_t size_;
  std::uint64_t pos_ = 0;
  std::uint64_t spent_ = 0;
  std::vector<char> buf_;
  std::size_t head_ = 0;
  ReadError error_;
};

// Bytes per element of the plain tensor types; quantised types are checked
// only for lying inside the file.
std::uint64_t element_size(std::uint32_t type) {
  switch (type) {
    case 0: return 4;   // f32
    case 1: return 2;   // f16
    case 24: return 1;  // i8
    case 25: return 2;  // i16
    case 26: return 4;  // i32
    case 27: return 8;  // i64
    case 28: return 8;  // f64
    case 30: return 2;  // bf16
    default: return 0;
  }
}

// Expects a cursor at the start of the file. Failures inside the cursor are passed on through
// c.error(); rules about the content make their own ReadError.
std::variant<File, ReadError> read_open(Cursor& c) {
  File f;
  f.file_size = c.size();
  char magic[4];
  // The size is tested first so that a tiny file is reported as not GGUF rather than as cut short.
  if (c.size() < 4 || !c.raw(magic, 4) || std::memcmp(magic, "GGUF", 4) != 0) {
    return ReadError{4, "not a GGUF file (bad magic)"};
  }
  std::uint64_t n_tensors = 0;
  std::uint64_t n_kv = 0;
  if (!c.num(f.version) || !c.num(n_tensors) || !c.num(n_kv)) return c.error();
  if (f.version < 2 || f.version > 3) return ReadError{6, "unsupported GGUF version " + std::to_string(f.version)};
  // A key takes its length, one byte and its type at least; a tensor its
  // name's length, dimension count, type and offset.
  if (!c.fits(n_kv, 8 + 4 + 1, "the metadata") || !c.fits(n_tensors, 8 + 4 + 4 + 8, "the tensor list")) {
    return ReadError{5, "counts run past the end of the file"};
  }
  for (std::uint64_t k = 0; k < n_kv; ++k) {
    std::string key;
    std::uint32_t type = 0;
    Value v;
    if (!c.spend(sizeof(Value) + kNodeOverhead) || !c.string(key) || !c.num(type)) return c.error();
    if (type > 12) return ReadError{6, "metadata key " + key + " has an unknown type"};
    if (!c.value(static_cast<Type>(type), v, 0)) return c.error();
    // emplace leaves the first entry in place and reports false, so a repeated key is an error
    // instead of one value silently winning.
    if (!f.metadata.emplace(key, std::move(v)).second) return ReadError{6, "metadata key " + key + " appears twice"};
  }
  // Charged before the reserve, and after fits() has bounded the count by the bytes left.
  if (!c.spend(n_tensors * (sizeof(Tensor) + kNodeOverhead))) return c.error();
  f.tensors.reserve(n_tensors);
  for (std::uint64_t t = 0; t < n_tensors; ++t) {
    Tensor tensor;
    std::uint32_t n_dims = 0;
    if (!c.string(tensor.name) || !c.num(n_dims)) return c.error();
    if (n_dims > kMaxDims) return ReadError{6, "tensor " + tensor.name + " has too many dimensions"};
    tensor.dims.resize(n_dims);
    for (auto& d : tensor.dims) {
      if (!c.num(d)) return c.error();
    }
    if (!c.num(tensor.type) || !c.num(tensor.offset)) return c.error();
    f.tensors.push_back(std::move(tensor));
  }
  // Used when the key is absent, not an integer or not positive. Tensor data starts at the next
  // multiple: a list ending at byte 100 puts it at (100 + 31) / 32 * 32 = 128.
  std::uint64_t alignment = 32;
  if (const Value* a = f.find("general.alignment"); a != nullptr && a->is_integer() && a->as_int() > 0) {
    alignment = static_cast<std::uint64_t>(a->as_int());
  }
  // Computed only for an alignment the file can hold, so the rounding cannot
  // overflow.
  f.data_offset = alignment > c.size() ? c.size() + 1 : (c.pos() + alignment - 1) / alignment * alignment;
  // A file without tensors may end before the aligned start, as it has no data to place there.
  if (!f.tensors.empty() && f.data_offset > c.size()) return ReadError{5, "the file ends before its tensor data"};
  // The min gives zero in that case, where a plain subtraction would wrap.
  const std::uint64_t data_size = c.size() - std::min(f.data_offset, c.size());
  for (const auto& t : f.tensors) {
    std::uint64_t bytes = element_size(t.type);
    for (auto d : t.dims) {
      // Tests before multiplying so the product cannot overflow. With 100 data bytes and f32 dims
      // 5 and 6, bytes goes from 4 to 20, then 20 > 100 / 6 sets it to 101, which the check below
      // refuses.
      if (d != 0 && bytes > data_size / d) {
        bytes = data_size + 1;
        break;
      }
      bytes *= d;
    }
    // Offsets count from data_offset. The first test must come first, as it keeps the subtraction
    // in the second from wrapping.
    if (t.offset > data_size || bytes > data_size - t.offset) {
      return ReadError{5, "tensor " + t.name + " lies past the end of the file"};
    }
  }
  return f;
}

}  // namespace

std::variant<File, ReadError> read_file(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
  if (fd.get() < 0) return ReadError{3, "cannot open " + path + ": " + os_error_text(errno)};
  struct stat st {};
  // Asks the open descriptor, not the path, so type and size belong to the file being read even if
  // the path is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) return ReadError{3, "cannot read " + path + ": " + os_error_text(errno)};
  if (!S_ISREG(st.st_mode)) return ReadError{4, path + " is not a regular file"};
  // Only the open had to be non-blocking; reads of a regular file wait for
  // the disk as usual.
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
  Cursor c(fd.get(), static_cast<std::uint64_t>(st.st_size));
  return read_open(c);
}

// Appends without looking for an earlier entry, so keys keep their call order. Use each key once,
// since read_open refuses duplicates.
void Writer::set(const std::string& key, Value value) { kv_.emplace_back(key, std::move(value)); }

void Writer::add_f32_tensor(const std::string& name, const std::vector<float>& data) {
  tensors_.emplace_back(name, data);
}

namespace {

// The reverse of Cursor::num, lowest byte first. Only sizeof(T) bytes are written, so a negative
// number keeps its two's complement form: an int8 of -1 becomes FF.
template <class T>
void put(std::string& out, T v) {
  std::uint64_t bits = 0;
  if constexpr (std::is_floating_point_v<T>) {
    if constexpr (sizeof(T) == 4) {
      std::uint32_t b;
      std::memcpy(&b, &v, 4);
      bits = b;
    } else {
      std::memcpy(&bits, &v, 8);
    }
  } else {
    bits = static_cast<std::uint64_t>(v);
  }
  for (std::size_t k = 0; k < sizeof(T); ++k) out.push_back(static_cast<char>((bits >> (8 * k)) & 0xFF));
}

void put_string(std::string& out, const std::string& s) {
  put<std::uint64_t>(out, s.size());
  out += s;
}

// Does not write the value's own type; the caller has to put it before. Items are written by their
// own type, so each must match the array's element type or the reader loses its place.
void put_value(std::string& out, const Value& v) {
  switch (v.type) {
    case Type::U8: put<std::uint8_t>(out, static_cast<std::uint8_t>(v.u)); break;
    case Type::I8: put<std::int8_t>(out, static_cast<std::int8_t>(v.i)); break;
    case Type::U16: put<std::uint16_t>(out, static_cast<std::uint16_t>(v.u)); break;
    case Type::I16: put<std::int16_t>(out, static_cast<std::int16_t>(v.i)); break;
    case Type::U32: put<std::uint32_t>(out, static_cast<std::uint32_t>(v.u)); break;
    case Type::I32: put<std::int32_t>(out, static_cast<std::int32_t>(v.i)); break;
    case Type::U64: put<std::uint64_t>(out, v.u); break;
    case Type::I64: put<std::int64_t>(out, v.i); break;
    case Type::F32: put<float>(out, static_cast<float>(v.f)); break;
    case Type::F64: put<double>(out, v.f); break;
    case Type::Bool: put<std::uint8_t>(out, v.u ? 1 : 0); break;
    case Type::String: put_string(out, v.s); break;
    case Type::Array:
      put<std::uint32_t>(out, static_cast<std::uint32_t>(v.element));
      put<std::uint64_t>(out, v.items.size());
      for (const auto& item : v.items) put_value(out, item);
      break;
  }
}

}  // namespace

std::string Writer::bytes() const {
  std::string out = "GGUF";
  put<std::uint32_t>(out, 3);
  put<std::uint64_t>(out, tensors_.size());
  put<std::uint64_t>(out, kv_.size());
  for (const auto& [key, value] : kv_) {
    put_string(out, key);
    put<std::uint32_t>(out, static_cast<std::uint32_t>(value.type));
    put_value(out, value);
  }
  std::uint64_t offset = 0;
  for (const auto& [name, data] : tensors_) {
    put_string(out, name);
    put<std::uint32_t>(out, 1);
    put<std::uint64_t>(out, data.size());
    put<std::uint32_t>(out, 0);
    put<std::uint64_t>(out, offset);
    // Rounds up to 32 so the next tensor starts aligned: 10 floats take 40 bytes, and (40 + 31) /
    // 32 * 32 = 64.
    offset += (data.size() * 4 + 31) / 32 * 32;
  }
  // Pads to the alignment read_open assumes when general.alignment is not set.
  out.resize((out.size() + 31) / 32 * 32, '\0');
  for (const auto& [name, data] : tensors_) {
    for (float x : data) put<float>(out, x);
    // The data section starts on a multiple of 32, so padding the whole length lands each tensor
    // at the offset written above.
    out.resize((out.size() + 31) / 32 * 32, '\0');
  }
  return out;
}

// If the file cannot be opened the stream is already in a failed state, the write does nothing and
// the answer is false.
bool Writer::write(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  const std::string b = bytes();
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  return static_cast<bool>(out);
}

}  // namespace vokra::gguf
