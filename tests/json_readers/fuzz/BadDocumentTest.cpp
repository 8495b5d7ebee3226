// Damaged documents: a valid input and a valid output document are mutated and truncated in a
// few thousand ways (a fixed seed), and every variant either reads or raises a C++ exception.
// None may crash or allocate more than a small multiple of its own size at once: nothing is
// sized by a count before the items are there. Its own executable: it replaces the allocation
// functions to watch the largest allocation.
#include "python/json_readers/JsonDocument.hpp"
#include "python/json_readers/JsonReaders.hpp"

#include "json_readers/ReaderTestSupport.hpp"
#include "reporting/ReportingTestSupport.hpp"
#include "support/ReplacedAllocation.hpp"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace
{

using nlohmann::json;

// Every value of a document, by its JSON pointer, the root left out.
void pointers(const json& value, const json::json_pointer& at, std::vector<json::json_pointer>& out)
{
  if (!at.empty()) {
    out.push_back(at);
  }
  if (value.is_object()) {
    for (const auto& [key, member] : value.items()) {
      pointers(member, at / key, out);
    }
  } else if (value.is_array()) {
    for (std::size_t i = 0; i < value.size(); ++i) {
      pointers(value[i], at / i, out);
    }
  }
}

class Mutator
{
public:
  explicit Mutator(const json& document) : m_document(document), m_text(document.dump())
  {
    pointers(document, json::json_pointer(), m_pointers);
    for (const auto& pointer : m_pointers) {
      if (pointer.back().size() > 4 && pointer.back().ends_with("Size")) {
        m_counts.push_back(pointer);
      }
    }
  }

  // Variant `index`: one kind of damage chosen by the index, its details by the generator.
  std::string variant(std::size_t index, std::mt19937& random) const
  {
    switch (index % 8) {
    case 0:
      return flipBytes(random);
    case 1:
      return m_text.substr(0, pick(random, m_text.size()));
    case 5:
      return deepNesting(random);
    case 7: {
      json document = m_document;
      const std::size_t times = 2 + pick(random, 3);
      for (std::size_t i = 0; i < times; ++i) {
        const std::size_t kinds[] = {2, 3, 4, 6};
        damage(document, kinds[pick(random, std::size(kinds))], random);
      }
      return document.dump();
    }
    default: {
      json document = m_document;
      damage(document, index % 8, random);
      return document.dump();
    }
    }
  }

private:
  static std::size_t pick(std::mt19937& random, std::size_t n)
  {
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(random);
  }

  std::string flipBytes(std::mt19937& random) const
  {
    std::string text = m_text;
    const std::size_t flips = 1 + pick(random, 3);
    for (std::size_t i = 0; i < flips; ++i) {
      text[pick(random, text.size())] = static_cast<char>(pick(random, 256));
    }
    return text;
  }

  // A value wrapped in arrays or objects, inside and beyond the parser's limit. Made in the text:
  // a document that deep cannot be printed by the library without deep recursion.
  std::string deepNesting(std::mt19937& random) const
  {
    const std::size_t depths[] = {3, 400, kMaxJsonNesting - 5, kMaxJsonNesting + 1, 6000};
    const std::size_t depth = depths[pick(random, std::size(depths))];
    const bool arrays = pick(random, 2) == 0;
    const json::json_pointer& at = m_pointers[pick(random, m_pointers.size())];
    json document = m_document;
    const std::string inner = document[at].dump();
    const std::string marker = "\"deep nesting here\"";
    document[at] = "deep nesting here";
    std::string text = document.dump();
    std::string wrapped;
    for (std::size_t i = 0; i < depth; ++i) {
      wrapped += arrays ? "[" : "{\"a\":";
    }
    wrapped += inner;
    wrapped.append(depth, arrays ? ']' : '}');
    return text.replace(text.find(marker), marker.size(), wrapped);
  }

  void damage(json& document, std::size_t kind, std::mt19937& random) const
  {
    const json::json_pointer& at = m_pointers[pick(random, m_pointers.size())];
    if (!document.contains(at)) {
      return; // removed by an earlier damage
    }
    json& value = document[at];
    switch (kind) {
    case 2: // drop a member or an element
      document[at.parent_pointer()].is_object()
          ? static_cast<void>(document[at.parent_pointer()].erase(at.back()))
          : static_cast<void>(value = nullptr);
      break;
    case 3: // a number (or anything) as a string
      value = value.is_string() ? json(value.get<std::string>() + "x") : json(value.dump());
      break;
    case 4: { // odd counts
      const json odd[] = {4294967295u, 4294967296u, UINT64_MAX, -1, 2.5, 1e300, "3", true, nullptr};
      if (!m_counts.empty()) {
        const json::json_pointer& count = m_counts[pick(random, m_counts.size())];
        if (document.contains(count)) {
          document[count] = odd[pick(random, std::size(odd))];
        }
      }
      break;
    }
    default: { // a value of another kind
      const json other[] = {nullptr, true, json::array(), json::object(), "PATH", 0, -7, 0.5,
                            json::array({nullptr, 1})};
      value = other[pick(random, std::size(other))];
      break;
    }
    }
  }

  json m_document;
  std::string m_text;
  std::vector<json::json_pointer> m_pointers;
  std::vector<json::json_pointer> m_counts;
};

struct Tally
{
  std::size_t read = 0;
  std::size_t raised = 0;
};

// Reads every variant with `read(document)`; returns how many read and how many raised.
template <typename Read>
Tally readVariants(const json& valid, std::size_t count, unsigned seed, Read read)
{
  const Mutator mutator(valid);
  std::mt19937 random(seed);
  Tally tally;
  for (std::size_t i = 0; i < count; ++i) {
    const std::string text = mutator.variant(i, random);
    alloctest::largestAllocation = 0;
    try {
      std::istringstream stream(text);
      read(parseJsonDocument(stream));
      ++tally.read;
    } catch (const std::exception&) {
      ++tally.raised;
    } catch (...) {
      ADD_FAILURE() << "variant " << i << " raised something that is not a std::exception";
    }
    // The stream's copy of the text is the largest block a read needs.
    EXPECT_LE(alloctest::largestAllocation, 4 * text.size() + 65536) << "variant " << i;
  }
  return tally;
}

TEST(BadDocuments, EveryVariantOfAnInputReadsOrRaises)
{
  UserInput::Input input = reptest::makeInput();
  input.stages.push_back(input.stages[0]);
  input.stages[1].eso.type = FMI;
  const json valid = json::parse(rtest::inputText(input));
  const auto read = [](const json& document) { readInputDocument(document); };
  read(valid);
  const Tally tally = readVariants(valid, 2000, 20240611u, read);
  EXPECT_GT(tally.read, 100u);
  EXPECT_GT(tally.raised, 1000u);
}

TEST(BadDocuments, EveryVariantOfAnOutputReadsOrRaises)
{
  UserOutput::Output output = reptest::makeOutput();
  output.solutionHistory = {reptest::makeOutput()};
  const json valid = json::parse(rtest::outputText(output));
  const auto read = [](const json& document) {
    UserOutput::Output out;
    readOutputJson(document, out, "debug.output");
  };
  read(valid);
  const Tally tally = readVariants(valid, 2000, 20240612u, read);
  EXPECT_GT(tally.read, 100u);
  EXPECT_GT(tally.raised, 1000u);
}

} // namespace
