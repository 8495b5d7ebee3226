// Parse time of a model description with one huge token, by size of the token. The import
// layer parses the description in one piece, so its time grows linearly with the size: the
// column "x 8 MB" (the time over that of the 8 MB row) follows the size ratio 1, 2, 4, 8, and
// "parse / peer" (against reading the file's bytes into fresh memory and scanning them once,
// measured in the same run) stays level. The last columns feed the same file to expat in 64 KiB
// pieces, as an incremental parse does: expat then scans the token again with every piece and
// its time grows with the square of the size (only up to --pieces-up-to MB, 16 by default).
//
// The second table times the refusal of descriptions beyond the parser's limits: a root element
// with millions of attributes (8 bytes each) and elements nested 1000 times deeper than allowed.
// "refuse s" is the import layer's time until it refuses the description; "expat s" is expat's
// own time over the same bytes in one piece with an empty start handler, which is what a parser
// that could only refuse in its handlers would spend (only up to --expat-up-to MB, 32 by default).
//
//   bench_fmu_parse [--repeat N] [--pieces-up-to MB] [--expat-up-to MB]
#include <expat.h>
#include <malloc.h>
#include <fmilib.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <stdexcept>
#include <string>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;

namespace {

const char* kHead =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
    "<fmiModelDescription fmiVersion=\"2.0\" modelName=\"bench\" guid=\"{bench}\" numberOfEventIndicators=\"0\"";
const char* kBody =
    ">\n"
    "  <ModelExchange modelIdentifier=\"bench\" providesDirectionalDerivative=\"true\"/>\n"
    "  <ModelVariables>\n"
    "    <ScalarVariable name=\"x\" valueReference=\"0\" causality=\"local\" variability=\"continuous\" "
    "initial=\"exact\"><Real start=\"1.0\"/></ScalarVariable>\n"
    "    <ScalarVariable name=\"der(x)\" valueReference=\"1\" causality=\"local\" variability=\"continuous\"><Real "
    "derivative=\"1\"/></ScalarVariable>\n"
    "    <ScalarVariable name=\"u\" valueReference=\"2\" causality=\"input\" variability=\"continuous\"><Real "
    "start=\"0\"/></ScalarVariable>\n"
    "    <ScalarVariable name=\"y\" valueReference=\"3\" causality=\"output\" variability=\"continuous\"><Real/>"
    "</ScalarVariable>\n"
    "  </ModelVariables>\n"
    "  <ModelStructure>\n"
    "    <Outputs><Unknown index=\"4\" dependencies=\"1\"/></Outputs>\n"
    "    <Derivatives><Unknown index=\"2\" dependencies=\"1 3\"/></Derivatives>\n"
    "  </ModelStructure>\n";

// A description whose huge token is a comment before the variables, or the value of an
// attribute of the root element.
void writeDescription(const fs::path& file, size_t tokenBytes, bool attribute)
{
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << kHead;
  const std::string filler(tokenBytes, 'a');
  if (attribute) {
    out << " description=\"" << filler << "\"" << kBody;
  } else {
    out << kBody << "  <!--" << filler << "-->\n";
  }
  out << "</fmiModelDescription>\n";
  if (!out) {
    throw std::runtime_error("could not write " + file.string());
  }
}

double seconds(const std::function<void()>& f)
{
  const auto start = std::chrono::steady_clock::now();
  f();
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double best(int repeat, const std::function<void()>& f)
{
  double t = 1e300;
  for (int k = 0; k < repeat; ++k) {
    t = std::min(t, seconds(f));
  }
  return t;
}

// The peer: the file's bytes read into fresh memory and scanned once, as any parse must.
size_t readAndScan(const fs::path& file)
{
  std::ifstream in(file, std::ios::binary);
  std::vector<char> buffer(fs::file_size(file));
  in.read(buffer.data(), static_cast<std::streamsize>(buffer.size()));
  if (in.gcount() != static_cast<std::streamsize>(buffer.size())) {
    throw std::runtime_error("short read of " + file.string());
  }
  return static_cast<size_t>(std::count(buffer.begin(), buffer.end(), '<'));
}

void parseWithImportLayer(fmi_import_context_t* context, const fs::path& dir)
{
  fmi2_import_t* fmu = fmi2_import_parse_xml(context, dir.c_str(), nullptr);
  if (fmu == nullptr) {
    throw std::runtime_error("the import layer did not parse " + dir.string());
  }
  fmi2_import_free(fmu);
}

// A description beyond the limits: its root element with attributes filling `bytes`, or elements
// nested `bytes` / 26 deep.
void writeHostileDescription(const fs::path& file, size_t bytes, bool nested)
{
  std::ofstream out(file, std::ios::binary | std::ios::trunc);
  out << kHead;
  if (nested) {
    const size_t depth = bytes / 26;
    out << kBody;
    for (size_t k = 0; k < depth; ++k) out << "<Annotations>";
    for (size_t k = 0; k < depth; ++k) out << "</Annotations>";
  } else {
    char name[32];
    for (size_t k = 0, written = 0; written < bytes; ++k) {
      const int n = std::snprintf(name, sizeof name, " a%zx=\"\"", k);
      out.write(name, n);
      written += static_cast<size_t>(n);
    }
    out << kBody;
  }
  out << "</fmiModelDescription>\n";
  if (!out) {
    throw std::runtime_error("could not write " + file.string());
  }
}

void refuseWithImportLayer(fmi_import_context_t* context, const fs::path& dir)
{
  fmi2_import_t* fmu = fmi2_import_parse_xml(context, dir.c_str(), nullptr);
  if (fmu != nullptr) {
    fmi2_import_free(fmu);
    throw std::runtime_error("the import layer accepted " + dir.string());
  }
  if (*fmi_import_get_refusal(context) == '\0') {
    throw std::runtime_error("the import layer failed on " + dir.string() + " without refusing it");
  }
}

void XMLCALL ignoreStart(void*, const XML_Char*, const XML_Char**) {}

void expatInOnePiece(const fs::path& file)
{
  std::ifstream in(file, std::ios::binary);
  std::vector<char> bytes(fs::file_size(file));
  in.read(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  XML_Parser parser = XML_ParserCreate(nullptr);
  XML_SetStartElementHandler(parser, ignoreStart);
  const bool ok = XML_Parse(parser, bytes.data(), static_cast<int>(bytes.size()), 1) == XML_STATUS_OK;
  XML_ParserFree(parser);
  if (!ok) {
    throw std::runtime_error("expat failed on " + file.string());
  }
}

void parseInPieces(const fs::path& file)
{
  XML_Parser parser = XML_ParserCreate(nullptr);
  std::ifstream in(file, std::ios::binary);
  std::vector<char> piece(65536);
  bool ok = true;
  while (ok) {
    in.read(piece.data(), static_cast<std::streamsize>(piece.size()));
    const auto n = in.gcount();
    const bool last = n < static_cast<std::streamsize>(piece.size());
    ok = XML_Parse(parser, piece.data(), static_cast<int>(n), last) == XML_STATUS_OK;
    if (last) {
      break;
    }
  }
  XML_ParserFree(parser);
  if (!ok) {
    throw std::runtime_error("expat failed on " + file.string());
  }
}

} // namespace

int main(int argc, char** argv)
{
  int repeat = 3;
  size_t piecesUpTo = 16;
  size_t expatUpTo = 32;
  for (int i = 1; i + 1 < argc; i += 2) {
    if (std::strcmp(argv[i], "--repeat") == 0) {
      repeat = std::max(1, std::atoi(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--pieces-up-to") == 0) {
      piecesUpTo = static_cast<size_t>(std::atol(argv[i + 1]));
    } else if (std::strcmp(argv[i], "--expat-up-to") == 0) {
      expatUpTo = static_cast<size_t>(std::atol(argv[i + 1]));
    }
  }
  // Every large block comes fresh from the system, whatever its size: glibc would otherwise keep
  // blocks up to a threshold that it moves as blocks come and go, which makes the small rows cheap.
  mallopt(M_MMAP_THRESHOLD, 1 << 20);
  jm_callbacks callbacks{};
  callbacks.malloc = std::malloc;
  callbacks.calloc = std::calloc;
  callbacks.realloc = std::realloc;
  callbacks.free = std::free;
  callbacks.logger = jm_default_logger;
  callbacks.log_level = jm_log_level_warning;
  fmi_import_context_t* context = fmi_import_allocate_context(&callbacks);
  const fs::path dir = fs::temp_directory_path() / ("ruvo_bench_fmu_parse_" + std::to_string(::getpid()));
  fs::create_directories(dir);
  const fs::path file = dir / "modelDescription.xml";

  std::printf("%-10s %4s %9s %9s %11s %12s %9s %11s\n", "token", "MB", "parse s", "x 8 MB", "read+scan s",
              "parse / peer", "pieces s", "x 8 MB");
  for (bool attribute : {false, true}) {
    double parse8 = 0.0, pieces8 = 0.0;
    for (size_t mb : {8, 16, 32, 64}) {
      writeDescription(file, mb << 20, attribute);
      size_t tags = 0;
      const double peer = best(repeat, [&] { tags += readAndScan(file); });
      const double parse = best(repeat, [&] { parseWithImportLayer(context, dir); });
      if (mb == 8) {
        parse8 = parse;
      }
      std::printf("%-10s %4zu %9.3f %9.1f %11.3f %12.1f", attribute ? "attribute" : "comment", mb, parse,
                  parse / parse8, peer, parse / peer);
      if (mb <= piecesUpTo) {
        const double pieces = seconds([&] { parseInPieces(file); });
        if (mb == 8) {
          pieces8 = pieces;
        }
        std::printf(" %9.3f %11.1f\n", pieces, pieces / pieces8);
      } else {
        std::printf(" %9s %11s\n", "-", "-");
      }
      std::fflush(stdout);
      if (tags == 0) {
        throw std::runtime_error("the peer found no tags");
      }
    }
  }

  std::printf("\n%-10s %4s %9s %9s %11s %12s\n", "refused", "MB", "refuse s", "expat s", "read+scan s",
              "refuse / peer");
  callbacks.log_level = jm_log_level_nothing;
  for (bool nested : {false, true}) {
    for (size_t mb : {8, 16, 32, 64, 128}) {
      writeHostileDescription(file, mb << 20, nested);
      size_t tags = 0;
      const double peer = best(repeat, [&] { tags += readAndScan(file); });
      const double refuse = best(repeat, [&] { refuseWithImportLayer(context, dir); });
      std::printf("%-10s %4zu %9.3f", nested ? "nested" : "attributes", mb, refuse);
      if (mb <= expatUpTo) {
        std::printf(" %9.3f", seconds([&] { expatInOnePiece(file); }));
      } else {
        std::printf(" %9s", "-");
      }
      std::printf(" %11.3f %12.2f\n", peer, refuse / peer);
      std::fflush(stdout);
      if (tags == 0) {
        throw std::runtime_error("the peer found no tags");
      }
    }
  }
  fs::remove_all(dir);
  fmi_import_free_context(context);
  return 0;
}
