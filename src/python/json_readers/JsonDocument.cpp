#include "python/json_readers/JsonDocument.hpp"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <stdexcept>
#include <string>
#include <type_traits>
#include <vector>

namespace
{

using nlohmann::json;

// Length of the valid UTF-8 sequence at `text[at]`, or 0 when the byte there starts none (a
// stray continuation byte, an overlong form, a surrogate, a code point above U+10FFFF, a sequence
// cut short).
std::size_t utf8SequenceLength(const std::string& text, std::size_t at)
{
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  const unsigned char lead = byte(at);
  if (lead < 0x80) {
    return 1;
  }
  std::size_t length = 0;
  unsigned char low = 0x80;
  unsigned char high = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    low = lead == 0xE0 ? 0xA0 : 0x80;
    high = lead == 0xED ? 0x9F : 0xBF;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    low = lead == 0xF0 ? 0x90 : 0x80;
    high = lead == 0xF4 ? 0x8F : 0xBF;
  } else {
    return 0;
  }
  if (at + length > text.size() || byte(at + 1) < low || byte(at + 1) > high) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(at + i) < 0x80 || byte(at + i) > 0xBF) {
      return 0;
    }
  }
  return length;
}

// `text` with every byte outside a valid UTF-8 sequence written as \xHH; `changed` tells whether
// there was one.
std::string escapeInvalidUtf8(const std::string& text, bool& changed)
{
  std::string result;
  result.reserve(text.size());
  changed = false;
  for (std::size_t at = 0; at < text.size();) {
    const std::size_t length = utf8SequenceLength(text, at);
    if (length == 0) {
      char escaped[5];
      std::snprintf(escaped, sizeof escaped, "\\x%02X", static_cast<unsigned char>(text[at]));
      result += escaped;
      changed = true;
      ++at;
    } else {
      result.append(text, at, length);
      at += length;
    }
  }
  return result;
}

// The parser's error with the bytes it quotes (the last token read) escaped where they are no
// UTF-8, so that the message is text; the error's kind, id and position stay.
json::parse_error readableParseError(const json::parse_error& error)
{
  const std::string message = error.what();
  bool changed = false;
  const std::string escaped = escapeInvalidUtf8(message, changed);
  if (!changed) {
    return error;
  }
  // The message is "[json.exception.parse_error.<id>] parse error at line <l>, column <c>: ...";
  // made again from its position and its escaped tail it keeps that head.
  unsigned long line = 0;
  unsigned long column = 0;
  int headLength = 0;
  const std::size_t at = message.find(" at line ");
  if (at != std::string::npos &&
      std::sscanf(message.c_str() + at, " at line %lu, column %lu: %n", &line, &column, &headLength) == 2 &&
      headLength > 0 && line > 0) {
    const nlohmann::detail::position_t position{error.byte, column, line - 1};
    bool tailChanged = false;
    const std::string tail = escapeInvalidUtf8(message.substr(at + static_cast<std::size_t>(headLength)), tailChanged);
    return json::parse_error::create(error.id, position, tail, nullptr);
  }
  return json::parse_error::create(error.id, error.byte, escaped, nullptr);
}

// Builds the document from the parser's events like the library's own builder, but refuses to
// open a container deeper than kMaxJsonNesting.
class BoundedDocumentBuilder
{
public:
  explicit BoundedDocumentBuilder(json& root) : m_root(root) {}

  bool null() { return put(json(nullptr)); }
  bool boolean(bool value) { return put(json(value)); }
  bool number_integer(json::number_integer_t value) { return put(json(value)); }
  bool number_unsigned(json::number_unsigned_t value) { return put(json(value)); }
  bool number_float(json::number_float_t value, const json::string_t&) { return put(json(value)); }
  bool string(json::string_t& value) { return put(json(std::move(value))); }
  bool binary(json::binary_t& value) { return put(json(json::binary(std::move(value)))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& name)
  {
    // A repeated name replaces the earlier value, as in the library's builder.
    m_member = &(*m_open.back())[name];
    return true;
  }

  template <typename Exception>
  bool parse_error(std::size_t, const std::string&, const Exception& error)
  {
    if constexpr (std::is_same_v<Exception, json::parse_error>) {
      throw readableParseError(error);
    } else {
      throw error;
    }
  }

private:
  json* place(json&& value)
  {
    if (m_open.empty()) {
      m_root = std::move(value);
      return &m_root;
    }
    json& parent = *m_open.back();
    if (parent.is_array()) {
      parent.push_back(std::move(value));
      return &parent.back();
    }
    *m_member = std::move(value);
    return m_member;
  }

  bool put(json&& value)
  {
    place(std::move(value));
    return true;
  }

  bool open(json&& container)
  {
    if (m_open.size() >= kMaxJsonNesting) {
      throw std::invalid_argument("JSON document nested deeper than " +
                                  std::to_string(kMaxJsonNesting) + " levels");
    }
    m_open.push_back(place(std::move(container)));
    return true;
  }

  bool close()
  {
    m_open.pop_back();
    return true;
  }

  json& m_root;
  std::vector<json*> m_open;
  json* m_member = nullptr;
};

} // namespace

json parseJsonDocument(std::istream& stream)
{
  json document;
  BoundedDocumentBuilder builder(document);
  json::sax_parse(stream, &builder, json::input_format_t::json, /*strict=*/false,
                  /*ignore_comments=*/false);
  return document;
}
