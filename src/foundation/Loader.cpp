#include "foundation/Loader.hpp"

#include "foundation/SolverLibraryPathScope.hpp"

#include <cstdlib>
#include <dlfcn.h>
#include <system_error>

namespace utils {

Loader::Loader()
{
  init();
}

Loader::Loader(const std::string& name)
{
  init();
  loadDLL(name);
}

Loader::Loader(const std::string& key, const std::string& defaultName) : m_searchWorkingDirectory(false)
{
  init();
  loadDLL(configuredSolverLibraryPath(key, defaultName));
}

Loader::Loader(const Loader& other) : m_searchWorkingDirectory(other.m_searchWorkingDirectory)
{
  init();
  if (other.isLoaded()) {
    m_name = other.m_name;
    m_file = other.m_file;
    m_flags = other.m_flags;
    m_handle = dlopen(m_file.c_str(), m_flags);
    if (m_handle == nullptr) {
      const char* error = dlerror();
      throw DllLoaderException("Unable to load " + m_name + " again from " + m_file +
                               ". Errorcode: " + (error != nullptr ? error : ""));
    }
  } else if (!other.m_name.empty()) {
    loadDLL(other.m_name);
  }
}

Loader::~Loader()
{
  unloadDLL();
}

void Loader::init()
{
  m_handle = nullptr;
}

void Loader::loadDLL(const std::string& name)
{
  openLibrary(name, RTLD_NOW | RTLD_LOCAL);
}

namespace {

// A name that already is a library's file name ("libipopt.so", "libipopt.so.3") gets no second
// "lib" and ".so".
bool isLibraryFileName(const std::string& name)
{
  const std::size_t suffix = name.rfind(".so");
  return suffix != std::string::npos && (suffix + 3 == name.size() || name[suffix + 3] == '.');
}

} // namespace

void Loader::openLibrary(const std::string& name, int flags)
{
  unloadDLL();
  m_name = name;

  std::string lastError;
  const auto attempt = [&](const std::string& file) {
    m_handle = dlopen(file.c_str(), flags);
    if (m_handle == nullptr) {
      const char* error = dlerror();
      lastError = error != nullptr ? error : "";
      return false;
    }
    // A name with a folder is kept absolute, so that opening it again does not depend on the
    // working directory; a bare name is the dynamic loader's, which knows the library it loaded.
    std::error_code ec;
    const std::filesystem::path absolute =
        file.find('/') != std::string::npos ? std::filesystem::absolute(file, ec) : std::filesystem::path();
    m_file = !ec && !absolute.empty() ? absolute.lexically_normal().string() : file;
    m_flags = flags;
    return true;
  };

  // A name with a folder is that file alone; an empty name would open the main program.
  if (name.find('/') != std::string::npos) {
    if (attempt(name)) {
      return;
    }
  } else if (!name.empty()) {
    const std::string fileName = isLibraryFileName(name) ? name : "lib" + name + ".so";
    // A solver library beside this library is opened by its absolute path first: the dynamic
    // linker would find it through this library's run path, but interposers of dlopen (the
    // sanitizers' runtimes) search on behalf of another object and miss it.
    if (!m_searchWorkingDirectory) {
      const std::filesystem::path beside = libraryDirectory();
      std::error_code ec;
      if (!beside.empty() && std::filesystem::is_regular_file(beside / fileName, ec) &&
          attempt((beside / fileName).string())) {
        return;
      }
    }
    if (attempt(name) || (fileName != name && attempt(fileName))) {
      return;
    }
    std::error_code ec;
    const std::filesystem::path cwd = std::filesystem::current_path(ec);
    if (m_searchWorkingDirectory && !ec && attempt(cwd.string() + "/" + fileName)) {
      return;
    }
    for (const auto& directory : solverDependencyDirectories()) {
      if (attempt((directory / fileName).string())) {
        return;
      }
    }
  }
  throw DllLoaderException("Unable to load " + name + ". Errorcode: " + lastError +
                           ". Please check for unsolved dependecies.");
}

void Loader::unloadDLL()
{
  if (m_handle != nullptr) {
    dlclose(m_handle);
  }
  init();
  m_file.clear();
}

bool Loader::isLoaded() const
{
  return m_handle != nullptr;
}

std::filesystem::path libraryDirectory()
{
  Dl_info info;
  if (dladdr(reinterpret_cast<const void*>(&libraryDirectory), &info) != 0 && info.dli_fname != nullptr &&
      info.dli_fname[0] == '/') {
    return std::filesystem::path(info.dli_fname).parent_path();
  }
  return {};
}

std::vector<std::filesystem::path> solverDependencyDirectories()
{
  std::vector<std::filesystem::path> directories;
  const char* prefix = std::getenv("CONDA_PREFIX");
  if (prefix == nullptr) {
    return directories;
  }
  const std::filesystem::path lib = std::filesystem::path(prefix) / "lib";
  std::error_code ec;
  std::filesystem::directory_iterator it(lib, ec);
  const std::filesystem::directory_iterator end;
  for (; !ec && it != end; it.increment(ec)) {
    std::error_code statusError;
    if (!it->is_directory(statusError)) {
      continue;
    }
    if (it->path().filename().string().rfind("python", 0) != 0) {
      continue;
    }
    directories.push_back(it->path() / "site-packages" / "ruvo_solver_dependencies" / "lib");
  }
  return directories;
}

} // namespace utils

