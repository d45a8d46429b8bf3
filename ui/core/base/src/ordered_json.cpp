#include "tarnuvo/ui/core/ordered_json.hpp"

#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "tarnuvo/common/utf8.hpp"

namespace tarnuvo::ui::json {
namespace {

constexpr int kMaxDepth = 64;

class Reader {
 public:
  explicit Reader(std::string_view text) : text_(text) {}

  Result<Value, CoreError> document() {
    skipSpace();
    Value value;
    if (!readValue(value, 0)) return fail(fault_);
    skipSpace();
    if (pos_ != text_.size()) return fail(error("trailing characters"));
    return value;
  }

 private:
  CoreError error(std::string_view reason) const {
    return CoreError{CoreErrorKind::malformed_json, JsonFault{pos_, reason}};
  }
  bool failWith(std::string_view reason) {
    fault_ = error(reason);
    return false;
  }
  void skipSpace() {
    while (pos_ < text_.size() &&
           (text_[pos_] == ' ' || text_[pos_] == '\t' || text_[pos_] == '\n' || text_[pos_] == '\r'))
      ++pos_;
  }
  bool literal(std::string_view word) {
    if (text_.substr(pos_, word.size()) != word) return failWith("unknown literal");
    pos_ += word.size();
    return true;
  }

  bool readValue(Value& out, int depth) {
    if (depth >= kMaxDepth) return failWith("nested too deeply");
    if (pos_ >= text_.size()) return failWith("unexpected end");
    char c = text_[pos_];
    switch (c) {
      case 'n': out.type = Value::Type::null; return literal("null");
      case 't': out.type = Value::Type::boolean; out.boolean = true; return literal("true");
      case 'f': out.type = Value::Type::boolean; out.boolean = false; return literal("false");
      case '"': out.type = Value::Type::string; return readString(out.string);
      case '[': return readArray(out, depth);
      case '{': return readObject(out, depth);
      default:
        if (c == '-' || (c >= '0' && c <= '9')) return readNumber(out);
        return failWith("unexpected character");
    }
  }

  bool readArray(Value& out, int depth) {
    out.type = Value::Type::array;
    ++pos_;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == ']') {
      ++pos_;
      return true;
    }
    while (true) {
      skipSpace();
      Value element;
      if (!readValue(element, depth + 1)) return false;
      out.array.push_back(std::move(element));
      skipSpace();
      if (pos_ >= text_.size()) return failWith("unexpected end");
      if (text_[pos_] == ',') { ++pos_; continue; }
      if (text_[pos_] == ']') { ++pos_; return true; }
      return failWith("expected , or ]");
    }
  }

  bool readObject(Value& out, int depth) {
    out.type = Value::Type::object;
    ++pos_;
    skipSpace();
    if (pos_ < text_.size() && text_[pos_] == '}') {
      ++pos_;
      return true;
    }
    while (true) {
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != '"') return failWith("expected a member name");
      Member member;
      if (!readString(member.name)) return false;
      skipSpace();
      if (pos_ >= text_.size() || text_[pos_] != ':') return failWith("expected :");
      ++pos_;
      skipSpace();
      if (!readValue(member.value, depth + 1)) return false;
      out.object.push_back(std::move(member));
      skipSpace();
      if (pos_ >= text_.size()) return failWith("unexpected end");
      if (text_[pos_] == ',') { ++pos_; continue; }
      if (text_[pos_] == '}') { ++pos_; return true; }
      return failWith("expected , or }");
    }
  }

  bool hex4(std::uint32_t& out) {
    if (pos_ + 4 > text_.size()) return failWith("short \\u escape");
    out = 0;
    for (int i = 0; i < 4; ++i) {
      char c = text_[pos_++];
      out <<= 4;
      if (c >= '0' && c <= '9') out |= static_cast<std::uint32_t>(c - '0');
      else if (c >= 'a' && c <= 'f') out |= static_cast<std::uint32_t>(c - 'a' + 10);
      else if (c >= 'A' && c <= 'F') out |= static_cast<std::uint32_t>(c - 'A' + 10);
      else return failWith("bad \\u escape");
    }
    return true;
  }

  bool readString(std::string& out) {
    ++pos_;  // opening quote
    while (true) {
      if (pos_ >= text_.size()) return failWith("unterminated string");
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"') {
        ++pos_;
        return true;
      }
      if (c < 0x20) return failWith("control character in string");
      if (c == '\\') {
        ++pos_;
        if (pos_ >= text_.size()) return failWith("unterminated string");
        char e = text_[pos_++];
        switch (e) {
          case '"': out += '"'; break;
          case '\\': out += '\\'; break;
          case '/': out += '/'; break;
          case 'b': out += '\b'; break;
          case 'f': out += '\f'; break;
          case 'n': out += '\n'; break;
          case 'r': out += '\r'; break;
          case 't': out += '\t'; break;
          case 'u': {
            std::uint32_t unit = 0;
            if (!hex4(unit)) return false;
            char32_t scalar = unit;
            if (unit >= 0xD800 && unit <= 0xDBFF) {
              std::uint32_t low = 0;
              if (text_.substr(pos_, 2) != "\\u") return failWith("lone surrogate");
              pos_ += 2;
              if (!hex4(low)) return false;
              if (low < 0xDC00 || low > 0xDFFF) return failWith("lone surrogate");
              scalar = 0x10000 + ((unit - 0xD800) << 10) + (low - 0xDC00);
            } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
              return failWith("lone surrogate");
            }
            utf8::append(out, scalar);
            break;
          }
          default: return failWith("bad escape");
        }
        continue;
      }
      std::size_t start = pos_;
      if (c < 0x80) {
        ++pos_;
      } else if (!utf8::decode_next(text_, pos_)) {
        return failWith("invalid UTF-8");
      }
      out.append(text_.substr(start, pos_ - start));
    }
  }

  bool readNumber(Value& out) {
    std::size_t start = pos_;
    bool integral = true;
    if (text_[pos_] == '-') ++pos_;
    auto digits = [&] {
      std::size_t from = pos_;
      while (pos_ < text_.size() && text_[pos_] >= '0' && text_[pos_] <= '9') ++pos_;
      return pos_ - from;
    };
    if (pos_ >= text_.size()) return failWith("bad number");
    if (text_[pos_] == '0') {
      ++pos_;
    } else if (digits() == 0) {
      return failWith("bad number");
    }
    if (pos_ < text_.size() && text_[pos_] == '.') {
      integral = false;
      ++pos_;
      if (digits() == 0) return failWith("bad number");
    }
    if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
      integral = false;
      ++pos_;
      if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) ++pos_;
      if (digits() == 0) return failWith("bad number");
    }
    std::string token(text_.substr(start, pos_ - start));
    out.type = Value::Type::number;
    out.number = std::strtod(token.c_str(), nullptr);
    if (integral) {
      std::int64_t value = 0;
      auto [end, ec] = std::from_chars(token.data(), token.data() + token.size(), value);
      if (ec == std::errc() && end == token.data() + token.size()) out.integer = value;
    }
    return true;
  }

  std::string_view text_;
  std::size_t pos_ = 0;
  CoreError fault_;
};

void writeString(std::string& out, std::string_view text) {
  out += '"';
  for (char ch : text) {
    auto c = static_cast<unsigned char>(ch);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buffer[8];
          std::snprintf(buffer, sizeof buffer, "\\u%04x", c);
          out += buffer;
        } else {
          out += ch;
        }
    }
  }
  out += '"';
}

void writeValue(std::string& out, const Value& value) {
  switch (value.type) {
    case Value::Type::null: out += "null"; return;
    case Value::Type::boolean: out += value.boolean ? "true" : "false"; return;
    case Value::Type::number:
      if (value.integer) {
        out += std::to_string(*value.integer);
      } else if (!std::isfinite(value.number)) {
        // JSON has no infinity or NaN (a read "1e999" is infinite): such a
        // number is written as null, so every document written reads back.
        out += "null";
      } else {
        char buffer[32];
        auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, value.number);
        out.append(buffer, ec == std::errc() ? end : buffer);
      }
      return;
    case Value::Type::string: writeString(out, value.string); return;
    case Value::Type::array:
      out += '[';
      for (std::size_t i = 0; i < value.array.size(); ++i) {
        if (i) out += ',';
        writeValue(out, value.array[i]);
      }
      out += ']';
      return;
    case Value::Type::object:
      out += '{';
      for (std::size_t i = 0; i < value.object.size(); ++i) {
        if (i) out += ',';
        writeString(out, value.object[i].name);
        out += ':';
        writeValue(out, value.object[i].value);
      }
      out += '}';
      return;
  }
}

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

Result<Value, CoreError> parse(std::string_view text) { return Reader(text).document(); }

std::string write(const Value& value) {
  std::string out;
  writeValue(out, value);
  return out;
}

}  // namespace tarnuvo::ui::json
