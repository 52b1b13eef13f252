// Readers for command arguments and named records.
//
// A command argument is looked up by key in the payload object and converted
// to its declared type; a record is read from an object by field name or from
// an array in field order. Both answer a reason text on failure, which the
// command table wraps in its invalid-arguments error. Values come back as
// Json, normalised (a record always as an object in declared field order,
// absent optional fields as null), so bodies read them with plain accessors.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/json.h"
#include "common/result.h"

namespace vokra::args {

enum class Type {
  Text,          // string
  OptText,       // string, null or missing
  Bool,          // true/false
  OptBool,       // true/false, null or missing
  U32,           // integer 0..4294967295
  OptU32,
  U64,           // integer 0..2^64-1; no sign, fraction or exponent (5.0 is refused)
  OptU64,
  Number,        // any JSON number, read as double
  OptNumber,
  TextList,      // array of strings
  OptTextList,
  Value,         // any JSON value, null included; required
  OptValue,      // any JSON value; null or missing mean absent
  TextOrEmpty,   // string; missing reads as "" (null is refused)
  BoolOrFalse,   // true/false; missing reads as false (null is refused)
  Record,        // a named record (RecordDef)
  OptRecord,
  RecordList,    // array of a named record
};

// Whether the value may be missing (it then reads as absent_value).
bool is_optional(Type t);
// What a missing value reads as: "" or false for the defaulted types, null otherwise.
Json absent_value(Type t);

struct RecordDef;

struct Field {
  std::string name;
  Type type;
  const RecordDef* record = nullptr;  // for Record, OptRecord, RecordList
  std::string alias;                  // a second accepted key; giving both is a duplicate
};

struct RecordDef {
  std::string name;            // "CloudTranscribeRequest": errors say "struct CloudTranscribeRequest"
  std::vector<Field> fields;   // declared order = array order
  // The array form may stop before trailing optional fields, which then
  // take their absent values; otherwise it must hold every field.
  bool short_arrays = false;
};

// How a value shows in "invalid type: <this>, expected ..." (null, sequence,
// string "x", integer `5`), for readers of values the table does not type.
std::string describe_found(const Json& value);

// Converts one present value (never called for a missing key) to `type`.
// Optional types accept null. Answers the normalised value or the reader's
// reason, e.g. "invalid type: floating point `5.0`, expected u64".
Result<Json> read_value(Type type, const Json& value, const RecordDef* record = nullptr);

// Reads a record from an object (unknown keys ignored, duplicate or missing
// required fields refused) or an array (fields in declared order; too few:
// "invalid length 2, expected struct X with 4 elements"; too many: "invalid
// length 5, expected fewer elements in array").
Result<Json> read_record(const RecordDef& def, const Json& value);

// Reads a record from JSON text: strict parse (one value, no duplicate keys,
// white space around allowed) then read_record.
Result<Json> read_record_text(const RecordDef& def, std::string_view text);

}  // namespace vokra::args
