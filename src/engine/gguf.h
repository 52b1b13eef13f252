// GGUF files: the reader the engine loads models with and the writer that
// makes the project's own small model files (the pocketsphinx descriptor,
// test models).
//
// The reader checks every length and count against the bytes left in the
// file, and what it would take in memory against a fixed budget, before it
// allocates or reads, so a truncated or hostile file is refused with a status
// instead of read past its end or allowed to fill memory; tensor data must
// lie inside the file. Anything but a regular file (a FIFO, a device) is
// refused without waiting on it.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <variant>
#include <vector>

namespace vokra::gguf {

// Value types as the format numbers them.
enum class Type : std::uint32_t {
  U8 = 0, I8 = 1, U16 = 2, I16 = 3, U32 = 4, I32 = 5, F32 = 6, Bool = 7, String = 8, Array = 9, U64 = 10, I64 = 11,
  F64 = 12
};

struct Value {
  Type type = Type::U32;
  std::uint64_t u = 0;  // unsigned kinds and bool
  std::int64_t i = 0;   // signed kinds
  double f = 0;         // float kinds
  std::string s;
  Type element = Type::U32;  // Array
  std::vector<Value> items;  // Array

  static Value str(std::string v);
  static Value u32(std::uint32_t v);
  static Value i32(std::int32_t v);
  static Value u64(std::uint64_t v);
  static Value boolean(bool v);
  static Value strings(const std::vector<std::string>& v);
  static Value i32s(const std::vector<std::int32_t>& v);

  bool is_integer() const;
  std::int64_t as_int() const;  // any integer kind or bool
};

struct Tensor {
  std::string name;
  std::vector<std::uint64_t> dims;
  std::uint32_t type = 0;  // 0 is f32
  std::uint64_t offset = 0;
};

struct File {
  std::uint32_t version = 3;
  std::map<std::string, Value> metadata;
  std::vector<Tensor> tensors;
  std::uint64_t data_offset = 0;
  std::uint64_t file_size = 0;

  const Value* find(const std::string& key) const;
  std::string text(const std::string& key, const std::string& fallback = {}) const;
};

// Statuses match the library's: 3 file not found, 4 not a GGUF file (or not
// a regular file), 5 truncated, 6 malformed metadata, 7 more metadata than
// the memory budget allows.
struct ReadError {
  int status = 0;
  std::string detail;
};

std::variant<File, ReadError> read_file(const std::string& path);

class Writer {
 public:
  void set(const std::string& key, Value value);
  // An f32 tensor holding `data`.
  void add_f32_tensor(const std::string& name, const std::vector<float>& data);
  // The file's bytes; `write` puts them at `path` (false when that fails).
  std::string bytes() const;
  bool write(const std::string& path) const;

 private:
  std::vector<std::pair<std::string, Value>> kv_;
  std::vector<std::pair<std::string, std::vector<float>>> tensors_;
};

}  // namespace vokra::gguf
