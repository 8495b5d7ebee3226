#pragma once

// FMUs whose model description sets canBeInstantiatedOnlyOncePerProcess keep their state in the
// memory of the process. The process holds at most one instance of each such binary, known by the
// SHA-256 digest of its bytes, however it is reached: an FMU's archive through a link, a byte copy
// of its archive or of its folder. Every model object of the same FMU (the same folder, or an
// archive of the same bytes) evaluates on that instance: the objects share its loader, and
// GenericEso::modelInstance names it, so that runs and shooting nodes take it in turn.

#include <memory>
#include <stdexcept>
#include <string>
#include <utility>

class FMILoader;

namespace SingleInstanceFmus
{
// A binary: the SHA-256 digest of its bytes.
using Binary = std::string;

// The instance of a binary, claimed by the loader that makes it before it instantiates the FMU and
// given back when the claim goes (after the instance is freed), unless it was abandoned.
class Claim
{
public:
  Claim() = default;
  ~Claim();
  Claim(Claim&& other) noexcept;
  Claim& operator=(Claim&& other) noexcept;
  Claim(const Claim&) = delete;
  Claim& operator=(const Claim&) = delete;

  explicit operator bool() const { return m_held; }
  // The instance stays in the process for good (after a fatal status nothing may be called, not
  // even fmi2FreeInstance): the binary is not instantiated again in this process.
  void abandon();

private:
  friend Claim claim(const std::string& binaryPath, const std::string& folder, const std::string& marker);
  void giveBack() noexcept;
  Binary m_binary{};
  bool m_held = false;
};

// The binary's instance exists already.
class Taken : public std::runtime_error
{
public:
  Taken(const std::string& text, Binary binary, std::string folder, std::string marker)
      : std::runtime_error(text), m_binary(std::move(binary)), m_folder(std::move(folder)), m_marker(std::move(marker))
  {
  }
  const Binary& binary() const { return m_binary; }
  // The folder of the FMU that asked for an instance, and the marker of the archive it was
  // unpacked from (empty for an FMU given as a folder).
  const std::string& folder() const { return m_folder; }
  const std::string& marker() const { return m_marker; }

private:
  Binary m_binary;
  std::string m_folder;
  std::string m_marker;
};

// Claims the instance of the binary at binaryPath for the FMU unpacked in folder (from the
// archive of the given extraction marker, empty for an FMU given as a folder); Taken, naming the
// FMU, when the instance exists.
Claim claim(const std::string& binaryPath, const std::string& folder, const std::string& marker);

// A loader of the FMU at path (the arguments of FMILoader): a new one, or, for an FMU that can be
// instantiated only once per process, the loader that holds its instance, once that loader is
// complete. Taken when the instance cannot be shared: it belongs to another FMU with a binary of
// the same bytes (neither the same folder nor an archive of the same bytes), to a loader made on
// its own, or it was abandoned.
std::shared_ptr<FMILoader> loader(const std::string& path, double relativeTolerance,
                                  const std::string& extractionMarker = std::string());
} // namespace SingleInstanceFmus
