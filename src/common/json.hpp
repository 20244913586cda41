#pragma once
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/result.hpp"

// The one strict JSON reader and the two writers that every record of the program uses.
namespace common::json {

using Value = nlohmann::ordered_json;

// Nesting deeper than this is refused, so that no input can exhaust the stack of a reader.
inline constexpr std::size_t max_depth = 128;

// One JSON value with optional JSON white space around it: no byte-order mark, well-formed UTF-8,
// nothing after the value (a NUL byte included), nesting bounded. A key repeated inside one object
// is kept as a further member of the same name, so that only a repeated key that a record defines
// fails its reading (see `Record`); a lookup by name finds the first.
Result<Value> parse_strict(std::string_view text);

// A whole text read as one record by `read` (a function from a value to Result<Record>).
template <class Read>
auto parse_record(std::string_view text, Read read) -> decltype(read(std::declval<const Value&>())) {
  auto v = parse_strict(text);
  if (!v) return fail(v.error());
  return read(*v);
}

// Compact form of replies and event payloads: no white space at all.
Result<std::string> compact(const Value& v);
// Pretty form of the program's files: two-space indent, line feeds, no final line feed,
// non-ASCII written as UTF-8.
Result<std::string> pretty(const Value& v);

// "string \"abc\"", "integer `5`", "map", ... for error texts.
std::string describe(const Value& v);

// Reads one record from a value: an object whose keys are matched exactly against `fields`
// (others skipped whatever their value), or an array of the fields in declaration order that
// holds at least `min_elements` and at most all of them. Each accessor leaves its target as it
// was (the record's default) when the field is absent, unless the field is required. The first
// failure sticks; `finish` reports it, and the caller then discards the whole record.
class Record {
 public:
  Record(const Value& v, std::string_view record_name, std::initializer_list<std::string_view> fields,
         std::size_t min_elements = 0);

  Record& text(std::size_t field, std::string& out, bool required = false);
  // A text or null; null (and absence) leave nothing.
  Record& nullable_text(std::size_t field, std::optional<std::string>& out, bool required = false);
  Record& boolean(std::size_t field, bool& out, bool required = false);
  Record& u32(std::size_t field, std::uint32_t& out, bool required = false);
  Record& u64(std::size_t field, std::uint64_t& out, bool required = false);
  // For nested records and other shapes: `read` gets the present value and answers Result<void>.
  template <class F>
  Record& custom(std::size_t field, bool required, F&& read) {
    if (const Value* v = take(field, required)) {
      if (auto r = read(*v); !r) set_error(r.error());
    }
    return *this;
  }

  bool ok() const { return !m_error; }
  Result<void> finish() const;

 private:
  const Value* take(std::size_t field, bool required);
  void set_error(std::string text);

  std::string m_record;
  std::vector<std::string_view> m_fields;
  std::vector<const Value*> m_values;  // per field: the value, or null when absent
  std::optional<std::string> m_error;
};

}  // namespace common::json
