// Writes the texts of the record classes and their fields, from the field tables the bindings
// use, into the file its argument names, as one JSON object: {"<class>": {"doc": "<text>", "fields": {"<field>": "<text>", ...}}, ...}.
// stub_docstrings.py writes them into the type stubs that nanobind's stub generator made.
#include <fstream>
#include <iostream>
#include <tuple>

#include <nlohmann/json.hpp>

#include "python/bindings/RecordFields.hpp"

namespace
{
template <class R>
void add(nlohmann::ordered_json& texts)
{
  nlohmann::ordered_json fields = nlohmann::ordered_json::object();
  std::apply([&fields](const auto&... field) { ((fields[field.name] = field.help), ...); }, ruvopy::Fields<R>::list);
  texts[ruvopy::Fields<R>::name] = {{"doc", ruvopy::Fields<R>::help}, {"fields", fields}};
}

template <class... R>
nlohmann::ordered_json textsOf(std::tuple<R...>*)
{
  nlohmann::ordered_json texts = nlohmann::ordered_json::object();
  (add<R>(texts), ...);
  return texts;
}
} // namespace

int main(int argc, char** argv)
{
  if (argc != 2) {
    std::cerr << "usage: ruvopy_stub_texts OUTPUT.json\n";
    return 2;
  }
  std::ofstream out(argv[1]);
  out << textsOf(static_cast<ruvopy::StubRecords*>(nullptr)).dump(1) << "\n";
  out.close();
  if (!out) {
    std::cerr << "ruvopy_stub_texts: cannot write " << argv[1] << "\n";
    return 1;
  }
  return 0;
}
