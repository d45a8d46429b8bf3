#include "tarnuvo/common/json.hpp"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <map>

namespace tarnuvo::jsondoc {
namespace {

// Walks the text for the parser and keeps how many bytes it has taken, so
// each value learns where it is: the parser reports no positions to its
// event handler.
class CountingIterator {
 public:
  using iterator_category = std::input_iterator_tag;
  using value_type = char;
  using difference_type = std::ptrdiff_t;
  using pointer = const char*;
  using reference = const char&;

  CountingIterator(const char* at, const char* base, std::size_t* taken) : at_(at), base_(base), taken_(taken) {}

  reference operator*() const { return *at_; }
  CountingIterator& operator++() {
    ++at_;
    *taken_ = static_cast<std::size_t>(at_ - base_);
    return *this;
  }
  CountingIterator operator++(int) {
    CountingIterator before = *this;
    ++*this;
    return before;
  }
  bool operator==(const CountingIterator& other) const { return at_ == other.at_; }
  bool operator!=(const CountingIterator& other) const { return at_ != other.at_; }

 private:
  const char* at_;
  const char* base_;
  std::size_t* taken_;
};

// Lines counted forward only, as the parser moves forward.
class LineCounter {
 public:
  explicit LineCounter(std::string_view text) : text_(text) {}

  // The line and column of the byte at `offset`.
  std::pair<std::uint32_t, std::uint32_t> at(std::size_t offset) {
    offset = std::min(offset, text_.size());
    if (offset < counted_) {
      counted_ = 0;
      line_ = 1;
      line_start_ = 0;
    }
    for (; counted_ < offset; ++counted_) {
      if (text_[counted_] == '\n') {
        ++line_;
        line_start_ = counted_ + 1;
      }
    }
    return {line_, static_cast<std::uint32_t>(offset - line_start_ + 1)};
  }

 private:
  std::string_view text_;
  std::size_t counted_ = 0;
  std::uint32_t line_ = 1;
  std::size_t line_start_ = 0;
};

// The parser's text of a refusal without its own prefix and position
// ("[json.exception.parse_error.101] parse error at line 1, column 2: ").
std::string parser_reason(const std::string& what) {
  std::string_view text = what;
  if (auto at = text.find("] "); at != std::string_view::npos && text.front() == '[') text.remove_prefix(at + 2);
  if (text.starts_with("parse error at line ")) {
    if (auto colon = text.find(": "); colon != std::string_view::npos) text.remove_prefix(colon + 2);
  }
  return std::string(text);
}

// The parser's values are never built: this instance only sets how it
// scans. Its numbers with a fraction or exponent are scanned as long
// doubles, so one beyond a double's range (1e400) still reads (as an
// infinite double, as RFC 8259 leaves it to the reader) instead of
// refusing the whole document; only one beyond a long double's is refused.
using Scanned = nlohmann::basic_json<std::map, std::vector, std::string, bool, std::int64_t, std::uint64_t, long double>;

class Builder final : public nlohmann::json_sax<Scanned> {
 public:
  Builder(std::string_view text, const ReadOptions& options, std::size_t skipped, const std::size_t* taken)
      : options_(options), skipped_(skipped), taken_(taken), lines_(text) {}

  bool null() override { return scalar(Value{}); }
  bool boolean(bool value) override {
    Value made;
    made.type = Value::Type::boolean;
    made.boolean = value;
    return scalar(std::move(made));
  }
  bool number_integer(number_integer_t value) override {
    Value made = Value::makeInteger(value);
    return scalar(std::move(made), true);
  }
  bool number_unsigned(number_unsigned_t value) override {
    Value made;
    made.type = Value::Type::number;
    made.number = static_cast<double>(value);
    if (value <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
      made.integer = static_cast<std::int64_t>(value);
    }
    return scalar(std::move(made), true);
  }
  bool number_float(number_float_t, const string_t& lexeme) override {
    Value made;
    made.type = Value::Type::number;
    // From the text itself: the double nearest to it, rounded once.
    made.number = std::strtod(lexeme.c_str(), nullptr);
    return scalar(std::move(made), true);
  }
  bool string(string_t& value) override { return scalar(Value::makeString(std::move(value))); }
  bool binary(binary_t&) override { return refuse(JsonErrorKind::syntax, "binary data"); }

  bool start_object(std::size_t) override {
    Value made;
    made.type = Value::Type::object;
    return open(std::move(made));
  }
  bool key(string_t& name) override {
    Value& object = *open_.back();
    if (options_.repeated_names == RepeatedNames::refuse &&
        std::any_of(object.object.begin(), object.object.end(), [&](const Member& m) { return m.name == name; })) {
      return refuse(JsonErrorKind::repeated_name, "repeated member \"" + name + "\"");
    }
    object.object.push_back(Member{std::move(name), Value{}});
    return true;
  }
  bool end_object() override {
    open_.pop_back();
    return true;
  }
  bool start_array(std::size_t) override {
    Value made;
    made.type = Value::Type::array;
    return open(std::move(made));
  }
  bool end_array() override {
    open_.pop_back();
    return true;
  }

  bool parse_error(std::size_t position, const std::string&, const nlohmann::detail::exception& error) override {
    // `position` counts the byte the parser stopped at.
    fault(JsonErrorKind::syntax, skipped_ + (position > 0 ? position - 1 : 0), parser_reason(error.what()));
    return false;
  }

  Value take() { return std::move(root_); }
  const std::optional<JsonError>& error() const { return error_; }

 private:
  // Bytes taken by the parser; a number's end is known only from the byte
  // after it, which is taken too.
  std::size_t taken(bool one_past) const { return skipped_ + (one_past && *taken_ > 0 ? *taken_ - 1 : *taken_); }

  // Where the next value goes: the root, an array's end, or the member
  // whose name came last.
  Value* place(Value value) {
    if (open_.empty()) {
      root_ = std::move(value);
      return &root_;
    }
    Value& parent = *open_.back();
    if (parent.type == Value::Type::array) {
      parent.array.push_back(std::move(value));
      return &parent.array.back();
    }
    parent.object.back().value = std::move(value);
    return &parent.object.back().value;
  }

  bool scalar(Value value, bool one_past = false) {
    // A token ends on its line: the line of its last byte is its line.
    const std::size_t end = taken(one_past);
    value.line = lines_.at(end > 0 ? end - 1 : 0).first;
    place(std::move(value));
    return true;
  }

  bool open(Value value) {
    if (static_cast<int>(open_.size()) >= options_.max_depth) {
      return refuse(JsonErrorKind::too_deep,
                    "nested deeper than " + std::to_string(options_.max_depth) + " arrays and objects");
    }
    const std::size_t end = taken(false);
    value.line = lines_.at(end > 0 ? end - 1 : 0).first;
    open_.push_back(place(std::move(value)));
    return true;
  }

  bool refuse(JsonErrorKind kind, std::string reason) {
    const std::size_t end = taken(false);
    fault(kind, end > 0 ? end - 1 : 0, std::move(reason));
    return false;
  }

  void fault(JsonErrorKind kind, std::size_t offset, std::string reason) {
    if (error_) return;
    const auto [line, column] = lines_.at(offset);
    error_ = JsonError{kind, offset, line, column, std::move(reason)};
  }

  const ReadOptions& options_;
  std::size_t skipped_;
  const std::size_t* taken_;
  LineCounter lines_;
  Value root_;
  std::vector<Value*> open_;  // the arrays and objects the parser is inside
  std::optional<JsonError> error_;
};

}  // namespace

const Value* Value::find(std::string_view name) const {
  for (auto it = object.rbegin(); it != object.rend(); ++it) {
    if (it->name == name) return &it->value;
  }
  return nullptr;
}

Value Value::makeInteger(std::int64_t value) {
  Value out;
  out.type = Type::number;
  out.integer = value;
  out.number = static_cast<double>(value);
  return out;
}

Value Value::makeString(std::string value) {
  Value out;
  out.type = Type::string;
  out.string = std::move(value);
  return out;
}

Value Value::makeObject(std::vector<Member> members) {
  Value out;
  out.type = Type::object;
  out.object = std::move(members);
  return out;
}

std::string_view JsonError::code() const {
  switch (kind) {
    case JsonErrorKind::syntax: return "json.syntax";
    case JsonErrorKind::too_deep: return "json.too_deep";
    case JsonErrorKind::repeated_name: return "json.repeated_name";
    case JsonErrorKind::byte_order_mark: return "json.byte_order_mark";
  }
  return "json.syntax";
}

std::string JsonError::describe() const {
  return "line " + std::to_string(line) + ", column " + std::to_string(column) + ": " + reason;
}

Result<Value, JsonError> read(std::string_view text, const ReadOptions& options) {
  // The parser itself skips a leading byte-order mark; here it is either
  // skipped on purpose or refused.
  std::size_t skipped = 0;
  if (text.starts_with("\xEF\xBB\xBF")) {
    if (!options.byte_order_mark) {
      return fail(JsonError{JsonErrorKind::byte_order_mark, 0, 1, 1, "a byte-order mark before the value"});
    }
    skipped = 3;
    if (text.substr(skipped).starts_with("\xEF\xBB\xBF")) {
      return fail(JsonError{JsonErrorKind::byte_order_mark, 3, 1, 4, "a second byte-order mark"});
    }
  }
  const std::string_view body = text.substr(skipped);
  std::size_t taken = 0;
  Builder builder(text, options, skipped, &taken);
  const CountingIterator first(body.data(), body.data(), &taken);
  const CountingIterator last(body.data() + body.size(), body.data(), &taken);
  const bool read = Scanned::sax_parse(first, last, &builder, Scanned::input_format_t::json, true, false);
  if (builder.error()) return fail(*builder.error());
  if (!read) return fail(JsonError{JsonErrorKind::syntax, text.size(), 1, 1, "not a JSON document"});
  return builder.take();
}

}  // namespace tarnuvo::jsondoc
