#include "common/json.hpp"

#include <algorithm>

namespace common::json {
namespace {

class StrictBuilder : public nlohmann::json_sax<Value> {
 public:
  explicit StrictBuilder(Value& root) : m_root(root) {}

  bool null() override { return put(Value(nullptr)); }
  bool boolean(bool b) override { return put(Value(b)); }
  bool number_integer(number_integer_t n) override { return put(Value(n)); }
  bool number_unsigned(number_unsigned_t n) override { return put(Value(n)); }
  bool number_float(number_float_t f, const string_t&) override { return put(Value(f)); }
  bool string(string_t& s) override { return put(Value(std::move(s))); }
  bool binary(binary_t&) override { return fail_with("binary values are not JSON"); }

  bool start_object(std::size_t) override { return open(Value::object()) != nullptr; }
  bool key(string_t& k) override {
    // Appended straight to the member list, repeats included: the map's own insert searches
    // linearly, which an object with very many keys would turn quadratic, and would drop the
    // repeat that `Record` must see.
    auto& members = m_stack.back()->get_ref<Value::object_t&>();
    members.emplace_back(std::move(k), Value());
    m_member = &members.back().second;
    return true;
  }
  bool end_object() override {
    m_stack.pop_back();
    return true;
  }
  bool start_array(std::size_t) override { return open(Value::array()) != nullptr; }
  bool end_array() override {
    m_stack.pop_back();
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; keep its description.
    if (auto pos = text.find("] "); text.starts_with("[json.exception") && pos != std::string::npos)
      text.erase(0, pos + 2);
    return fail_with(std::move(text));
  }

  const std::optional<std::string>& error() const { return m_error; }

 private:
  bool fail_with(std::string text) {
    if (!m_error) m_error = std::move(text);
    return false;
  }

  // Places a scalar or a new container where the parser stands; answers the placed value.
  Value* place(Value v) {
    if (m_stack.empty()) {
      m_root = std::move(v);
      return &m_root;
    }
    Value& top = *m_stack.back();
    if (top.is_array()) {
      top.push_back(std::move(v));
      return &top.back();
    }
    *m_member = std::move(v);
    return m_member;
  }
  bool put(Value v) { return place(std::move(v)) != nullptr; }
  Value* open(Value container) {
    if (m_stack.size() >= max_depth) {
      fail_with("recursion limit exceeded");
      return nullptr;
    }
    Value* v = place(std::move(container));
    m_stack.push_back(v);
    return v;
  }

  Value& m_root;
  std::vector<Value*> m_stack;
  Value* m_member = nullptr;
  std::optional<std::string> m_error;
};

// "line 2, column 5" of the byte at `offset`, counted as the library's own errors count.
std::string position_of(std::string_view text, std::size_t offset) {
  const std::string_view before = text.substr(0, offset);
  const auto line = 1 + std::count(before.begin(), before.end(), '\n');
  const auto line_start = before.rfind('\n');
  const auto column = offset - (line_start == std::string_view::npos ? 0 : line_start + 1) + 1;
  return "line " + std::to_string(line) + ", column " + std::to_string(column);
}

Result<std::string> dump(const Value& v, int indent) {
  try {
    return v.dump(indent, ' ', false, nlohmann::json::error_handler_t::strict);
  } catch (const std::exception& ex) {
    std::string text = ex.what();
    if (auto pos = text.find("] "); text.starts_with("[json.exception") && pos != std::string::npos)
      text.erase(0, pos + 2);
    return fail(std::move(text));
  }
}

}  // namespace

Result<Value> parse_strict(std::string_view text) {
  // The library would skip a byte-order mark silently; the program's files must not carry one.
  if (text.starts_with("\xEF\xBB\xBF")) return fail("expected value at line 1 column 1");
  Value root;
  StrictBuilder builder(root);
  bool ok = false;
  try {
    ok = Value::sax_parse(text, &builder, nlohmann::json::input_format_t::json, true);
  } catch (const std::exception& ex) {
    return fail(ex.what());
  }
  if (builder.error()) return fail(*builder.error());
  if (!ok) return fail("invalid JSON");
  // The library takes a NUL byte for the end of the input. Inside a string or before the value
  // is complete it fails anyway, so one found now lies after the value and ends nothing.
  if (auto nul = text.find('\0'); nul != std::string_view::npos)
    return fail("parse error at " + position_of(text, nul) +
                ": syntax error while parsing value - unexpected NUL byte; expected end of input");
  return root;
}

Result<std::string> compact(const Value& v) { return dump(v, -1); }
Result<std::string> pretty(const Value& v) { return dump(v, 2); }

std::string describe(const Value& v) {
  switch (v.type()) {
    case Value::value_t::null: return "null";
    case Value::value_t::boolean: return std::string("boolean `") + (v.get<bool>() ? "true" : "false") + "`";
    case Value::value_t::number_unsigned: return "integer `" + std::to_string(v.get<std::uint64_t>()) + "`";
    case Value::value_t::number_integer: return "integer `" + std::to_string(v.get<std::int64_t>()) + "`";
    case Value::value_t::number_float: return "floating point `" + v.dump() + "`";
    case Value::value_t::string: return "string " + v.dump();
    case Value::value_t::array: return "sequence";
    case Value::value_t::object: return "map";
    default: return "value";
  }
}

Record::Record(const Value& v, std::string_view record_name, std::initializer_list<std::string_view> fields,
               std::size_t min_elements)
    : m_record(record_name), m_fields(fields), m_values(fields.size(), nullptr) {
  if (v.is_object()) {
    // Objects from `parse_strict` keep a repeated key as a second member of the same name.
    for (auto it = v.begin(); it != v.end(); ++it) {
      const std::string& key = it.key();
      for (std::size_t i = 0; i < m_fields.size(); ++i) {
        if (m_fields[i] != key) continue;
        if (m_values[i]) {
          set_error("duplicate field `" + key + "`");
          return;
        }
        m_values[i] = &it.value();
      }
    }
  } else if (v.is_array()) {
    if (v.size() > m_fields.size()) {
      set_error("invalid length " + std::to_string(v.size()) + ", expected fewer elements in array");
    } else if (v.size() < min_elements) {
      set_error("invalid length " + std::to_string(v.size()) + ", expected " + m_record + " with " +
                std::to_string(m_fields.size()) + " elements");
    } else {
      for (std::size_t i = 0; i < v.size(); ++i) m_values[i] = &v[i];
    }
  } else {
    set_error("invalid type: " + describe(v) + ", expected " + m_record);
  }
}

void Record::set_error(std::string text) {
  if (!m_error) m_error = std::move(text);
}

const Value* Record::take(std::size_t field, bool required) {
  if (m_error) return nullptr;
  const Value* v = m_values.at(field);
  if (!v && required) set_error("missing field `" + std::string(m_fields[field]) + "`");
  return v;
}

Record& Record::text(std::size_t field, std::string& out, bool required) {
  if (const Value* v = take(field, required)) {
    if (v->is_string())
      out = v->get<std::string>();
    else
      set_error("invalid type: " + describe(*v) + ", expected a string");
  }
  return *this;
}

Record& Record::nullable_text(std::size_t field, std::optional<std::string>& out, bool required) {
  if (const Value* v = take(field, required)) {
    if (v->is_string())
      out = v->get<std::string>();
    else if (v->is_null())
      out.reset();
    else
      set_error("invalid type: " + describe(*v) + ", expected a string");
  }
  return *this;
}

Record& Record::boolean(std::size_t field, bool& out, bool required) {
  if (const Value* v = take(field, required)) {
    if (v->is_boolean())
      out = v->get<bool>();
    else
      set_error("invalid type: " + describe(*v) + ", expected a boolean");
  }
  return *this;
}

Record& Record::u64(std::size_t field, std::uint64_t& out, bool required) {
  if (const Value* v = take(field, required)) {
    if (v->is_number_unsigned())
      out = v->get<std::uint64_t>();
    else if (v->is_number_integer())
      set_error("invalid value: " + describe(*v) + ", expected u64");
    else
      set_error("invalid type: " + describe(*v) + ", expected u64");
  }
  return *this;
}

Record& Record::u32(std::size_t field, std::uint32_t& out, bool required) {
  if (const Value* v = take(field, required)) {
    if (v->is_number_unsigned() && v->get<std::uint64_t>() <= 0xFFFFFFFFull)
      out = static_cast<std::uint32_t>(v->get<std::uint64_t>());
    else if (v->is_number_integer())
      set_error("invalid value: " + describe(*v) + ", expected u32");
    else
      set_error("invalid type: " + describe(*v) + ", expected u32");
  }
  return *this;
}

Result<void> Record::finish() const {
  if (m_error) return fail(*m_error);
  return {};
}

}  // namespace common::json
