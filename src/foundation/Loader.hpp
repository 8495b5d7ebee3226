#pragma once

#include <dlfcn.h>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <vector>

namespace utils {

// Failure to open a library or to bind one of its functions.
class DllLoaderException : public std::runtime_error
{
public:
  explicit DllLoaderException(const std::string& message) : std::runtime_error(message) {}
};

// Owns one run-time loaded shared library. A name with a folder is opened as that file only.
// Otherwise the library is searched for, in this order, as
//   name, "lib" + name + ".so", <cwd> + "/lib" + name + ".so",
//   and "lib" + name + ".so" in every directory of solverDependencyDirectories(),
// where a name that already is a library file name ("libx.so", "libx.so.3") is used as it is.
// Solver libraries (the key constructor) are first looked for beside this library (in
// libraryDirectory(), by absolute path) and never in the working directory: a library planted
// there must not run. Each attempt binds all symbols at once and keeps them local.
// Derived loaders bind functions through m_handle and name the library in their messages by
// m_name.
class Loader
{
public:
  Loader();
  explicit Loader(const std::string& name);
  // Opens the library configured for `key` on this thread, else `defaultName`.
  // Never searches the working directory.
  Loader(const std::string& key, const std::string& defaultName);
  // Opens the file the other loader opened again, with a handle of its own (the dynamic loader
  // hands out the library it already has loaded; nothing is searched). A copy of a loader that was
  // never asked for a library holds nothing either; one whose search failed searches again.
  Loader(const Loader& other);
  Loader& operator=(const Loader&) = delete;
  virtual ~Loader();

  virtual void init();

  // Closes what is held, records `name`, and searches. On failure the loader holds nothing and
  // DllLoaderException names `name` and the loader's error text of the last attempt.
  void loadDLL(const std::string& name);
  void unloadDLL();
  bool isLoaded() const;

  // Binds `function` to `symbol` of the open library; a pointer already set is left alone.
  template <typename F>
  void loadFcn(F& function, const std::string& symbol)
  {
    if (!isLoaded()) {
      throw DllLoaderException("dll " + m_name + " not loaded!");
    }
    if (function) {
      return;
    }
    dlerror();
    function = reinterpret_cast<F>(dlsym(m_handle, symbol.c_str()));
    if (!function) {
      const char* error = dlerror();
      throw DllLoaderException("could not load function " + symbol + " from " + m_name + "\n" +
                               "Errorcode: " + (error != nullptr ? error : ""));
    }
  }

protected:
  // The search of loadDLL with the given dlopen flags.
  void openLibrary(const std::string& name, int flags);

  void* m_handle = nullptr;
  std::string m_name;
  // The file that was opened (absolute when it was named with a folder), and the dlopen flags.
  std::string m_file;
  int m_flags = 0;
  bool m_searchWorkingDirectory = true;
};

// The absolute folder of the shared library that holds this code (libRuvo.so); empty when it
// cannot be told.
std::filesystem::path libraryDirectory();

// "lib" directories of the "ruvo_solver_dependencies" package in every python* directory under
// $CONDA_PREFIX/lib, in listing order; empty when there is nothing to list.
std::vector<std::filesystem::path> solverDependencyDirectories();

} // namespace utils
