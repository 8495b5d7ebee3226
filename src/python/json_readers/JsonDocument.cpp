#include "python/json_readers/JsonDocument.hpp"

#include <nlohmann/json.hpp>

#include <stdexcept>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;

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
    throw error;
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
