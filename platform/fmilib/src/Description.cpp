/*
 * Reads modelDescription.xml with expat into an fmi2_import_t and checks its counts, names and
 * index references. runParser loads the file whole, counts attributes on the raw bytes and only
 * then parses; the expat callbacks forward to a Parser, which tracks the open elements and the
 * variable or list being filled. A broken rule met in a callback is stored, the parse is stopped,
 * and runParser turns the stored text into a refusal. fmiReadVersionAttribute stops at the root
 * element, while fmiParseModelDescription reads everything, then checks the derivative references,
 * which may point forward, and flattens the dependency lists.
 */
#include "Internal.hpp"

#include <expat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <sys/stat.h>
#include <unistd.h>
#include <vector>

namespace {

const char* kModule = "FMI2XML";

// Expat hands over names and values alternately, ending with a null name, hence the step of two.
// The strings live only as long as the handler call, so start copies what it keeps.
const char* attr(const XML_Char** atts, const char* key) {
  for (int i = 0; atts[i] != nullptr; i += 2)
    if (std::strcmp(atts[i], key) == 0) return atts[i + 1];
  return nullptr;
}

// Exactly the four white-space characters of XML; std::isspace would depend on the locale and
// accept others.
bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The digits of an xs:unsignedInt after its optional sign: "+" before any value, "-" before a
// zero only. Advances c past the digits; false when there are none or the value exceeds max.
bool parseUnsigned(const char*& c, unsigned long long max, unsigned long long& out) {
  const char sign = *c;
  if (sign == '+' || sign == '-') ++c;
  if (*c < '0' || *c > '9') return false;
  unsigned long long v = 0;
  for (; *c >= '0' && *c <= '9'; ++c) {
    v = v * 10 + static_cast<unsigned>(*c - '0');
    // Testing after each digit stops long before the 64-bit value could wrap: with v at most
    // 4294967295, the next step reaches at most 42949672959. For "4294967296" the last digit takes
    // v over the limit and the text is refused.
    if (v > max) return false;
  }
  // "-0" is a valid zero, "-1" is not. On failure c may already have moved, so callers give up
  // rather than try again from it.
  if (sign == '-' && v != 0) return false;
  out = v;
  return true;
}

// An xs:unsignedInt with optional surrounding white space: at most 4294967295.
bool parseCount(const char* text, size_t& out) {
  // A missing attribute counts as invalid, so the result of attr can be passed in directly.
  if (text == nullptr) return false;
  while (isSpace(*text)) ++text;
  unsigned long long v = 0;
  if (!parseUnsigned(text, 0xFFFFFFFFULL, v)) return false;
  while (isSpace(*text)) ++text;
  // Anything left after the number fails it, as in "12a" or "1 2"; out is changed only on success.
  if (*text != '\0') return false;
  out = static_cast<size_t>(v);
  return true;
}

// A white-space separated list of indices into the model variables (1 .. numVariables).
bool parseIndexList(const char* c, size_t numVariables, std::vector<size_t>& out) {
  // An empty list is valid and adds nothing. With five variables, " 2 5" adds 2 and 5, while "0",
  // "6" and "2,5" fail. Indices before a bad one stay in out, which is harmless only because the
  // caller then abandons the parse.
  for (;;) {
    while (isSpace(*c)) ++c;
    if (*c == '\0') return true;
    unsigned long long v = 0;
    if (!parseUnsigned(c, numVariables, v) || v == 0 || (*c != '\0' && !isSpace(*c))) return false;
    out.push_back(static_cast<size_t>(v));
  }
}

// An attribute value for a message: at most 40 characters of it.
std::string shown(const char* text) {
  // Reading up to 41 characters is enough to tell whether the text was cut, without measuring a
  // huge value: a result of 41 is shown as its first 40 and "...".
  const std::string s(text, strnlen(text, 41));
  return "'" + (s.size() > 40 ? s.substr(0, 40) + "..." : s) + "'";
}

std::string tooManyAttributes(const char* element, size_t limit) {
  return "the element " + shown(element) + " of the model description has more than " + std::to_string(limit) +
         " attributes, the limit of attributes per element";
}

// Anything but "true" or "1", a missing attribute included, gives 0.
unsigned int parseBool(const char* text) { return text && (std::strcmp(text, "true") == 0 || std::strcmp(text, "1") == 0); }

// State of a single parse. The counters and the error are never reset, so a new document needs a
// new object, and xml must be set before the first callback runs.
struct Parser {
  Parser(fmi2_import_t* description, bool onlyVersion, const FmiDescriptionLimits& bounds)
      : fmu(description), versionOnly(onlyVersion), limits(bounds) {}

  fmi2_import_t* fmu;
  // Names of the open elements, innermost last. Its size is the current depth, and its last name
  // is the parent of the next element.
  std::vector<std::string> stack;
  // Empty as long as no rule is broken; runParser decides by this whether a stopped parse was a
  // refusal.
  std::string error;
  // The list that Unknown elements go into. It is not reset when the list's element closes, so
  // start checks the parent as well.
  FmiStructureList* currentList = nullptr;
  // Borrowed from the description; set from an accepted ScalarVariable start tag until its end
  // tag.
  fmi2_import_variable_t* currentVariable = nullptr;
  bool versionOnly = false;
  // Held by value, so a temporary passed to the constructor is fine.
  FmiDescriptionLimits limits;
  // Owned by runParser and freed when that returns.
  XML_Parser xml = nullptr;
  size_t elements = 0;
  // Position (1-based) of each variable name among the ScalarVariables.
  std::unordered_map<std::string_view, size_t> variableNames;

  void fail(const std::string& text) {
    // Expat may still deliver a callback after being stopped, such as the end of an empty element;
    // keeping the first text lets the original cause be the one reported.
    if (error.empty()) error = text;
    XML_StopParser(xml, XML_FALSE);
  }

  // Checks the limits, pushes the element for end to pop, then chooses by name and mostly by
  // parent. Unknown elements are ignored but still count and nest, and a known name under a
  // foreign parent, for example inside an annotation, is not mistaken for the real one.
  void start(const char* el, const XML_Char** atts) {
    if (++elements > limits.elements)
      return fail("the model description holds more than " + std::to_string(limits.elements) +
                  " elements, the limit of elements of a model description");
    // The stack holds only the ancestors here: with a limit of 3, an element at the third level
    // finds 2 and passes, and its child finds 3 and fails.
    if (stack.size() >= limits.depth)
      return fail("the model description nests elements more than " + std::to_string(limits.depth) +
                  " deep, the limit of nesting in a model description");
    // The attributes per element are bounded before expat sees them (attributeLimitBreach).
    const std::string parent = stack.empty() ? std::string() : stack.back();
    // The parent's name was copied first, because growing the vector can move its strings and
    // leave a reference to the last one dangling.
    stack.emplace_back(el);
    if (std::strcmp(el, "fmiModelDescription") == 0) {
      const char* v = attr(atts, "fmiVersion");
      if (v == nullptr) return fail("fmiModelDescription has no fmiVersion attribute");
      fmu->fmiVersion = v;
      // Stops with no error text stored, which is how runParser knows that this abort is a
      // success.
      if (versionOnly) {
        XML_StopParser(xml, XML_FALSE);
        return;
      }
      if (const char* n = attr(atts, "modelName")) fmu->modelName = n;
      if (const char* g = attr(atts, "guid")) fmu->guid = g;
      if (const char* e = attr(atts, "numberOfEventIndicators")) {
        if (!parseCount(e, fmu->numberOfEventIndicators))
          return fail("numberOfEventIndicators " + shown(e) + " is not an unsigned 32-bit count");
        if (fmu->numberOfEventIndicators > kMaxEventIndicators)
          return fail("numberOfEventIndicators " + shown(e) + " is more than " + std::to_string(kMaxEventIndicators) +
                      ", the limit of event indicators");
      }
    } else if (versionOnly) {
      // A matching root would have stopped the parse already, so in this mode any element that
      // gets here is a root of another name.
      return fail("The root element is not fmiModelDescription");
    } else if (std::strcmp(el, "ModelExchange") == 0 && parent == "fmiModelDescription") {
      const char* id = attr(atts, "modelIdentifier");
      if (id == nullptr) return fail("ModelExchange has no modelIdentifier");
      fmu->hasME = true;
      fmu->identifierME = id;
      fmu->capabilities[fmi2_me_needsExecutionTool] = parseBool(attr(atts, "needsExecutionTool"));
      fmu->capabilities[fmi2_me_completedIntegratorStepNotNeeded] = parseBool(attr(atts, "completedIntegratorStepNotNeeded"));
      fmu->capabilities[fmi2_me_canBeInstantiatedOnlyOncePerProcess] = parseBool(attr(atts, "canBeInstantiatedOnlyOncePerProcess"));
      fmu->capabilities[fmi2_me_canNotUseMemoryManagementFunctions] = parseBool(attr(atts, "canNotUseMemoryManagementFunctions"));
      fmu->capabilities[fmi2_me_canGetAndSetFMUstate] = parseBool(attr(atts, "canGetAndSetFMUstate"));
      fmu->capabilities[fmi2_me_canSerializeFMUstate] = parseBool(attr(atts, "canSerializeFMUstate"));
      // The attribute is singular in the XML while the enumerator is plural.
      fmu->capabilities[fmi2_me_providesDirectionalDerivatives] = parseBool(attr(atts, "providesDirectionalDerivative"));
    } else if (std::strcmp(el, "CoSimulation") == 0 && parent == "fmiModelDescription") {
      const char* id = attr(atts, "modelIdentifier");
      if (id == nullptr) return fail("CoSimulation has no modelIdentifier");
      fmu->hasCS = true;
      fmu->identifierCS = id;
      fmu->capabilities[fmi2_cs_needsExecutionTool] = parseBool(attr(atts, "needsExecutionTool"));
      fmu->capabilities[fmi2_cs_canHandleVariableCommunicationStepSize] = parseBool(attr(atts, "canHandleVariableCommunicationStepSize"));
      fmu->capabilities[fmi2_cs_canInterpolateInputs] = parseBool(attr(atts, "canInterpolateInputs"));
      // The one capability here that holds a number, not a flag. parseCount keeps it within 32
      // bits, so the cast loses nothing.
      if (const char* o = attr(atts, "maxOutputDerivativeOrder")) {
        size_t order = 0;
        if (!parseCount(o, order))
          return fail("maxOutputDerivativeOrder " + shown(o) + " is not an unsigned 32-bit count");
        fmu->capabilities[fmi2_cs_maxOutputDerivativeOrder] = static_cast<unsigned>(order);
      }
      fmu->capabilities[fmi2_cs_canRunAsynchronuously] = parseBool(attr(atts, "canRunAsynchronuously"));
      fmu->capabilities[fmi2_cs_canBeInstantiatedOnlyOncePerProcess] = parseBool(attr(atts, "canBeInstantiatedOnlyOncePerProcess"));
      fmu->capabilities[fmi2_cs_canNotUseMemoryManagementFunctions] = parseBool(attr(atts, "canNotUseMemoryManagementFunctions"));
      fmu->capabilities[fmi2_cs_canGetAndSetFMUstate] = parseBool(attr(atts, "canGetAndSetFMUstate"));
      fmu->capabilities[fmi2_cs_canSerializeFMUstate] = parseBool(attr(atts, "canSerializeFMUstate"));
      fmu->capabilities[fmi2_cs_providesDirectionalDerivatives] = parseBool(attr(atts, "providesDirectionalDerivative"));
    } else if (std::strcmp(el, "ScalarVariable") == 0 && parent == "ModelVariables") {
      // Allocated singly, so currentVariable and the name views in variableNames stay valid while
      // the vector grows. It joins the list before it is checked, and its index is the size after
      // that, so the first variable has index 1, as the XML counts them.
      auto* v = new fmi2_import_variable_t;
      fmu->variables.push_back(v);
      v->owner = fmu;
      v->index = fmu->variables.size();
      const char* name = attr(atts, "name");
      const char* vr = attr(atts, "valueReference");
      size_t vrValue = 0;
      // parseCount also refuses a null vr, so a missing valueReference ends here too.
      if (name == nullptr || !parseCount(vr, vrValue))
        return fail("ScalarVariable " + std::to_string(v->index) + " lacks a valid name or valueReference");
      v->name = name;
      // The view refers to the variable's own name, which lives as long as the description.
      const auto [known, isNew] = variableNames.emplace(v->name, v->index);
      // For a name already present, emplace changes nothing and known points to the earlier
      // variable, whose position goes into the message.
      if (!isNew)
        return fail("ScalarVariable " + std::to_string(v->index) + " is named " + shown(name) +
                    " like ScalarVariable " + std::to_string(known->second) +
                    "; the names of the model variables must be unique");
      v->vr = static_cast<fmi2_value_reference_t>(vrValue);
      // The position of a name is cast to the enumerator, so the order in both arrays must stay
      // that of the enumerations.
      static const char* causalities[] = {"parameter", "calculatedParameter", "input", "output", "local", "independent"};
      static const char* variabilities[] = {"constant", "fixed", "tunable", "discrete", "continuous"};
      if (const char* c = attr(atts, "causality")) {
        // Set to unknown first so that an unmatched text can be told afterwards. A missing
        // attribute skips the block and leaves the default.
        v->causality = fmi2_causality_enu_unknown;
        for (int i = 0; i < 6; ++i)
          if (std::strcmp(c, causalities[i]) == 0) v->causality = static_cast<fmi2_causality_enu_t>(i);
        if (v->causality == fmi2_causality_enu_unknown) return fail("Unknown causality " + shown(c));
      }
      if (const char* c = attr(atts, "variability")) {
        v->variability = fmi2_variability_enu_unknown;
        for (int i = 0; i < 5; ++i)
          if (std::strcmp(c, variabilities[i]) == 0) v->variability = static_cast<fmi2_variability_enu_t>(i);
        if (v->variability == fmi2_variability_enu_unknown) return fail("Unknown variability " + shown(c));
      }
      currentVariable = v;
    } else if (parent == "ScalarVariable" && currentVariable != nullptr) {
      // Order matters here as well, since the position becomes the base type. Any other child of
      // the variable leaves the type as it is.
      static const char* types[] = {"Real", "Integer", "Boolean", "String", "Enumeration"};
      for (int i = 0; i < 5; ++i)
        if (std::strcmp(el, types[i]) == 0) currentVariable->baseType = static_cast<fmi2_base_type_enu_t>(i);
      if (std::strcmp(el, "Real") == 0) {
        if (const char* d = attr(atts, "derivative")) {
          // Only zero is refused now, since it stands for "no derivative". The index may name a
          // variable that is yet to be read, so its upper bound is checked in
          // fmiParseModelDescription once the count is final.
          if (!parseCount(d, currentVariable->derivativeOf) || currentVariable->derivativeOf == 0)
            return fail("Invalid derivative attribute of " + shown(currentVariable->name.c_str()));
        }
      }
    } else if (parent == "ModelStructure") {
      if (std::strcmp(el, "Outputs") == 0) currentList = &fmu->outputs;
      else if (std::strcmp(el, "Derivatives") == 0) currentList = &fmu->derivatives;
      else if (std::strcmp(el, "InitialUnknowns") == 0) currentList = &fmu->initialUnknowns;
      else currentList = nullptr;
    } else if (std::strcmp(el, "Unknown") == 0 && currentList != nullptr &&
               (parent == "Outputs" || parent == "Derivatives" || parent == "InitialUnknowns")) {
      size_t index = 0;
      // The count is of the variables read so far, so ModelVariables has to come before
      // ModelStructure in the document.
      if (!parseCount(attr(atts, "index"), index) || index == 0 || index > fmu->variables.size())
        return fail("An Unknown of " + parent + " has no index of the " + std::to_string(fmu->variables.size()) +
                    " model variables");
      // Both vectors grow together, so the dependencies of an unknown sit at its own position,
      // even when none are given.
      currentList->unknowns.push_back(index);
      currentList->dependencies.emplace_back();
      const char* deps = attr(atts, "dependencies");
      // A missing attribute says nothing about the dependencies, whereas an empty one says there
      // are none. A single unknown without it marks the whole list incomplete, and finish then
      // builds no index for it.
      if (deps == nullptr) {
        currentList->complete = false;
      } else {
        if (!parseIndexList(deps, fmu->variables.size(), currentList->dependencies.back()))
          return fail("An Unknown of " + parent + " has dependencies that are no indices of the " +
                      std::to_string(fmu->variables.size()) + " model variables");
      }
    }
  }

  void end() {
    if (!stack.empty()) {
      // Only the end of the variable itself clears the pointer; closing a child such as Real
      // leaves it set for any further children.
      if (stack.back() == "ScalarVariable") currentVariable = nullptr;
      stack.pop_back();
    }
  }
};

// The name of the first tag that writes more attributes than an element may have, or "" when
// none does. Expat builds all attributes of a tag (their names, values and its table of
// attribute names) before its start handler can refuse the element, which for a tag with millions
// of attributes takes many seconds; this scan counts them first, in one pass over the bytes: the
// '=' outside quoted values of each start tag, skipping comments, CDATA sections, processing
// instructions and declarations (with a document type's internal subset). Without a document
// type (onDoctype) an element has no attributes but those of its tag, so the count is exact.
std::string attributeLimitBreach(std::string_view b, size_t limit) {
  constexpr size_t npos = std::string_view::npos;
  const size_t n = b.size();
  size_t i = 0;
  auto skipPast = [&](std::string_view end) {
    // Without the closing text the rest of the input is skipped and the scan ends with no breach,
    // leaving it to expat to report the broken markup.
    const size_t at = b.find(end, i);
    i = at == npos ? n : at + end.size();
  };
  // Moves i past the ">" that ends the declaration, ignoring those in quotes or brackets. In
  // <!DOCTYPE a [<!ENTITY b "x>y">]> the first is quoted, the second falls inside the bracket, and
  // the third ends the scan.
  auto skipDeclaration = [&] {
    char quote = 0;
    int brackets = 0;
    for (; i < n; ++i) {
      const char c = b[i];
      if (quote != 0) {
        if (c == quote) quote = 0;
      } else if (c == '"' || c == '\'') {
        quote = c;
      } else if (c == '[') {
        ++brackets;
      } else if (c == ']') {
        --brackets;
      } else if (c == '<' && b.compare(i, 4, "<!--") == 0) {
        // Comments are skipped whole, as an apostrophe in one would otherwise open a quote that
        // never closes.
        i += 4;
        skipPast("-->");
        // Makes up for the ++i of the loop, so the character right after the comment is not
        // missed.
        --i;
      } else if (c == '>' && brackets <= 0) {
        ++i;
        return;
      }
    }
  };
  for (;;) {
    // Jumping from "<" to "<" passes over text content, where "=" and quotes mean nothing.
    i = b.find('<', i);
    if (i == npos) return {};
    ++i;
    // i can equal n when "<" is the last byte. compare accepts that position, but indexing does
    // not, hence the i < n tests in the later branches.
    if (b.compare(i, 3, "!--") == 0) {
      i += 3;
      skipPast("-->");
    } else if (b.compare(i, 8, "![CDATA[") == 0) {
      i += 8;
      skipPast("]]>");
    } else if (i < n && b[i] == '?') {
      skipPast("?>");
    } else if (i < n && b[i] == '!') {
      skipDeclaration();
    } else if (i < n && b[i] == '/') {
      skipPast(">");
    } else {
      // Counts the "=" signs up to the closing ">". The tag <a b="x=y" c='1'> has two, because the
      // one in the quoted value is skipped; with a limit of 1 the second returns "a".
      const size_t nameStart = i;
      size_t attributes = 0;
      char quote = 0;
      for (; i < n; ++i) {
        const char c = b[i];
        if (quote != 0) {
          if (c == quote) quote = 0;
        } else if (c == '"' || c == '\'') {
          quote = c;
        } else if (c == '=') {
          if (++attributes > limit) {
            const size_t nameEnd = b.find_first_of(" \t\r\n/>=", nameStart);
            return std::string(b.substr(nameStart, std::min(nameEnd, n) - nameStart));
          }
        } else if (c == '>') {
          break;
        }
      }
    }
  }
}

// The data pointer is the Parser that runParser registered as user data.
void XMLCALL onStart(void* data, const XML_Char* el, const XML_Char** atts) {
  static_cast<Parser*>(data)->start(el, atts);
}
void XMLCALL onEnd(void* data, const XML_Char*) { static_cast<Parser*>(data)->end(); }
// A model description has no document type: its declarations (entities, attribute defaults) are
// refused before expat processes any of them.
void XMLCALL onDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
  static_cast<Parser*>(data)->fail(
      "the model description holds a document type declaration, which FMI model descriptions do not have");
}

// Parses dir/modelDescription.xml in one piece: expat scans a token that spans the pieces of an
// incremental parse again with every piece, so a huge comment or attribute would cost time growing
// with the square of its size. Its rule breaks are refusals; an unreadable or ill-formed file is
// a plain failure.
bool runParser(fmi_import_context_t* context, const std::string& dir, Parser& p) {
  const std::string file = dir + "/modelDescription.xml";
  // A named pipe would block the open until a writer came, a device the reads: only a regular file
  // is opened, and without waiting (the status is taken again on the open file).
  struct stat st {};
  // stat follows links, so a link to a regular file is accepted. If it fails, the open below
  // reports the problem.
  if (::stat(file.c_str(), &st) == 0 && !S_ISREG(st.st_mode)) {
    fmiRefuse(context, kModule,
              "the model description '" + file + "' is " + fmiFileKind(st.st_mode) + ", not a regular file");
    return false;
  }
  const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    if (fd >= 0) ::close(fd);
    fmiLog(context, kModule, jm_log_level_error, "Could not open '" + file + "'");
    return false;
  }
  // From here on every return closes the descriptor.
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  const unsigned long long size = static_cast<unsigned long long>(st.st_size);
  if (size > kMaxDescriptionBytes) {
    fmiRefuse(context, kModule,
              "the model description '" + file + "' has " + std::to_string(size) + " bytes, more than " +
                  std::to_string(kMaxDescriptionBytes >> 20) + " MiB, the limit of a model description");
    return false;
  }
  // Frees the expat parser on every return, after which the pointer kept in p dangles; p serves
  // afterwards only for its results.
  std::unique_ptr<std::remove_pointer_t<XML_Parser>, void (*)(XML_Parser)> xml(XML_ParserCreate(nullptr), XML_ParserFree);
  if (!xml) return false;
  p.xml = xml.get();
  XML_SetUserData(xml.get(), &p);
  XML_SetElementHandler(xml.get(), onStart, onEnd);
  XML_SetStartDoctypeDeclHandler(xml.get(), onDoctype);
  // Expat takes lengths as int, so kMaxDescriptionBytes, checked above, has to stay within the
  // range of int.
  const int length = static_cast<int>(size);
  // Reads straight into expat's own buffer, which saves a copy. An empty file still asks for one
  // byte, so that a null result means a failure, and expat then reports the missing root element.
  char* buffer = static_cast<char*>(XML_GetBuffer(xml.get(), std::max(length, 1)));
  if (buffer == nullptr) {
    fmiLog(context, kModule, jm_log_level_error, "No memory to parse '" + file + "'");
    return false;
  }
  int got = 0;
  // Reads exactly the size taken from the open file. If the file has shrunk since, read returns 0
  // early and the load fails instead of parsing unfilled bytes.
  while (got < length) {
    const ssize_t n = ::read(fd, buffer + got, static_cast<size_t>(length - got));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      fmiLog(context, kModule, jm_log_level_error, "Could not read '" + file + "'");
      return false;
    }
    got += static_cast<int>(n);
  }
  const size_t attributeLimit = p.limits.attributesPerElement;
  const std::string crowded =
      attributeLimitBreach(std::string_view(buffer, static_cast<size_t>(length)), attributeLimit);
  if (!crowded.empty()) {
    fmiRefuse(context, kModule, tooManyAttributes(crowded.c_str(), attributeLimit) + " ('" + file + "')");
    return false;
  }
  // An abort comes from fail or from the version probe, not from bad syntax, so it passes on to
  // the test of p.error. Other codes are syntax or resource errors and are logged with their line.
  if (XML_ParseBuffer(xml.get(), length, XML_TRUE) == XML_STATUS_ERROR &&
      XML_GetErrorCode(xml.get()) != XML_ERROR_ABORTED) {
    fmiLog(context, kModule, jm_log_level_error,
           "XML error in '" + file + "' line " + std::to_string(XML_GetCurrentLineNumber(xml.get())) + ": " +
               XML_ErrorString(XML_GetErrorCode(xml.get())));
    return false;
  }
  if (!p.error.empty()) {
    fmiRefuse(context, kModule, p.error + " ('" + file + "')");
    return false;
  }
  return true;
}

}  // namespace

// Flattens the dependency lists into one array with offsets. Lists {2,5}, {} and {1} give
// dependencyIndex 2,5,1 and startIndex 0,2,2,3, so unknown k owns the positions from startIndex[k]
// up to, but not including, startIndex[k+1]. An incomplete list leaves all three arrays empty.
void FmiStructureList::finish() {
  startIndex.clear();
  dependencyIndex.clear();
  factorKind.clear();
  if (!complete) return;
  startIndex.push_back(0);
  for (const auto& deps : dependencies) {
    dependencyIndex.insert(dependencyIndex.end(), deps.begin(), deps.end());
    startIndex.push_back(dependencyIndex.size());
  }
  // Runs parallel to dependencyIndex, with one zero per dependency.
  factorKind.assign(dependencyIndex.size(), 0);
}

// Parses into a throwaway description and stops at the root element, so errors further on in the
// file go unnoticed here. An empty result means failure.
std::string fmiReadVersionAttribute(fmi_import_context_t* context, const std::string& dir) {
  fmi2_import_t probe;
  Parser p(&probe, true, FmiDescriptionLimits{});
  if (!runParser(context, dir, p)) return {};
  // A missing attribute has already failed in start, so this catches one that is present but
  // empty.
  if (probe.fmiVersion.empty())
    fmiLog(context, kModule, jm_log_level_error, "No fmiVersion found in '" + dir + "/modelDescription.xml'");
  return probe.fmiVersion;
}

// Returns a description that the caller owns, or null on failure. Until the release at the end,
// the unique_ptr frees it on every early return.
fmi2_import_t* fmiParseModelDescription(fmi_import_context_t* context, const std::string& dir,
                                        const FmiDescriptionLimits& limits) {
  auto fmu = std::make_unique<fmi2_import_t>();
  fmu->context = context;
  fmu->dirPath = dir;
  Parser p(fmu.get(), false, limits);
  if (!runParser(context, dir, p)) return nullptr;
  if (fmu->fmiVersion.rfind("2.", 0) != 0) {
    fmiLog(context, kModule, jm_log_level_error,
           "The model description is not FMI 2.0: fmiVersion " + shown(fmu->fmiVersion.c_str()));
    return nullptr;
  }
  if (!fmu->hasME && !fmu->hasCS) {
    fmiRefuse(context, kModule, "the model description declares neither ModelExchange nor CoSimulation");
    return nullptr;
  }
  // Runs after the whole file is read, when an index can be compared with the final number of
  // variables. Zero, for no derivative, passes both tests because indices start at 1.
  for (auto* v : fmu->variables) {
    if (v->derivativeOf > fmu->variables.size()) {
      fmiRefuse(context, kModule,
                "the derivative attribute of " + shown(v->name.c_str()) + " is no index of the " +
                    std::to_string(fmu->variables.size()) + " model variables");
      return nullptr;
    }
    if (v->derivativeOf == v->index) {
      fmiRefuse(context, kModule,
                "the derivative attribute of " + shown(v->name.c_str()) + " names the variable itself (index " +
                    std::to_string(v->index) + ")");
      return nullptr;
    }
  }
  // The states are what the Derivatives are the derivatives of: each state once, and neither an
  // input nor the independent variable, which the environment sets.
  std::unordered_map<size_t, size_t> derivativeOfState;
  // The indices are 1-based and start has checked them against the variables, so u - 1 is in
  // range. The map leads from a state's index to the unknown listed for it.
  for (size_t u : fmu->derivatives.unknowns) {
    const fmi2_import_variable_t* derivative = fmu->variables[u - 1];
    if (derivative->derivativeOf == 0) {
      fmiRefuse(context, kModule,
                "Derivatives lists " + shown(derivative->name.c_str()) + ", which is no state derivative");
      return nullptr;
    }
    // In range as well: zero was refused just above and the upper bound was checked in the loop
    // before.
    const fmi2_import_variable_t* state = fmu->variables[derivative->derivativeOf - 1];
    const bool input = state->causality == fmi2_causality_enu_input;
    if (input || state->causality == fmi2_causality_enu_independent) {
      const std::string role = input ? "input" : "independent variable";
      fmiRefuse(context, kModule,
                "Derivatives lists " + shown(derivative->name.c_str()) + ", the derivative of the " + role + " " +
                    shown(state->name.c_str()) + ": the " + role + " is no state");
      return nullptr;
    }
    // If the state is already present, first->second is the unknown listed earlier. Unknown 4
    // listed again is reported as "twice"; unknowns 4 and 6, both derivatives of variable 2, are
    // reported by their two names.
    const auto [first, isNew] = derivativeOfState.emplace(derivative->derivativeOf, u);
    if (!isNew) {
      std::string listed = shown(derivative->name.c_str()) + " twice";
      if (first->second != u) {
        listed = shown(fmu->variables[first->second - 1]->name.c_str()) + " and " + shown(derivative->name.c_str()) +
                 ", both derivatives of " + shown(state->name.c_str());
      }
      fmiRefuse(context, kModule, "Derivatives lists " + listed + ": each state has one derivative");
      return nullptr;
    }
  }
  // The flat arrays are built last, from lists whose parse and checks have succeeded.
  fmu->outputs.finish();
  fmu->derivatives.finish();
  fmu->initialUnknowns.finish();
  return fmu.release();
}
