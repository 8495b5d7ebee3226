"""The message of an import of ruvopy that fails because a shared library cannot be found.

The dynamic linker names the first library it misses ("libsundials_idas.so.5: cannot open shared
object file: No such file or directory"); explain() turns that into a message that names the library,
the project it belongs to and the Debian packages that ship it. Standard library only: it runs
before anything of ruvopy is loaded.
"""
import re

# Library name (without "lib", ".so" and the version) -> (project, Debian runtime package on Debian 12,
# Debian development package). The runtime package's name carries the library's major version and
# differs between releases; the development package installs the current one.
SYSTEM_LIBRARIES = {
    "sundials_idas": ("SUNDIALS (IDAS)", "libsundials-idas5", "libsundials-dev"),
    "sundials_nvecserial": ("SUNDIALS (serial N_Vector)", "libsundials-nvecserial6", "libsundials-dev"),
    "sundials_sunmatrixdense": ("SUNDIALS (dense SUNMatrix)", "libsundials-sunmatrix4", "libsundials-dev"),
    "sundials_sunmatrixsparse": ("SUNDIALS (sparse SUNMatrix)", "libsundials-sunmatrix4", "libsundials-dev"),
    "sundials_sunlinsoldense": ("SUNDIALS (dense SUNLinearSolver)", "libsundials-sunlinsol3", "libsundials-dev"),
    "sundials_sunlinsolklu": ("SUNDIALS (KLU SUNLinearSolver)", "libsundials-sunlinsol3", "libsundials-dev"),
    "sundials_core": ("SUNDIALS (core)", "libsundials-core7", "libsundials-dev"),
    "nlopt": ("NLopt", "libnlopt0", "libnlopt-dev"),
    "klu": ("SuiteSparse (KLU)", "libklu1", "libsuitesparse-dev"),
    "amd": ("SuiteSparse (AMD)", "libamd2", "libsuitesparse-dev"),
    "colamd": ("SuiteSparse (COLAMD)", "libcolamd2", "libsuitesparse-dev"),
    "btf": ("SuiteSparse (BTF)", "libbtf1", "libsuitesparse-dev"),
    "suitesparseconfig": ("SuiteSparse (config)", "libsuitesparseconfig5", "libsuitesparse-dev"),
    "cxsparse": ("SuiteSparse (CXSparse)", "libcxsparse3", "libsuitesparse-dev"),
    "ColPack": ("ColPack", "libcolpack0v5", "libcolpack-dev"),
    "cminpack": ("cminpack", "libcminpack1", "libcminpack-dev"),
    "openblas": ("OpenBLAS (single-threaded)", "libopenblas0-serial", "libopenblas-dev"),
    "gfortran": ("the GNU Fortran runtime (of OpenBLAS)", "libgfortran5", "libgfortran5"),
    "minizip": ("minizip", "libminizip1", "libminizip-dev"),
    "expat": ("Expat", "libexpat1", "libexpat1-dev"),
    "z": ("zlib", "zlib1g", "zlib1g-dev"),
    "stdc++": ("the GNU C++ runtime", "libstdc++6", "libstdc++6"),
}

# The libraries of the package itself, which lie in its folder.
PACKAGE_LIBRARIES = ("Ruvo", "ModelBase", "FmiLib")

_MISSING = re.compile(r"(lib([A-Za-z0-9_+\-]+?)\.so[^:\s/]*): cannot open shared object file")


def explain(error, folder):
    """The message for the loader error text `error` of the extension in `folder`; None when the
    error is not about a library that cannot be found."""
    match = _MISSING.search(error)
    if match is None:
        return None
    library, stem = match.group(1), match.group(2)
    if stem in SYSTEM_LIBRARIES:
        project, runtime, development = SYSTEM_LIBRARIES[stem]
        return (f"ruvopy cannot be loaded: the system library {library} of {project} is not installed. "
                f"On Debian 12 it comes with the package {runtime} (on another release or distribution: "
                f"the package that ships {library}, e.g. through {development}); "
                f"scripts/install-deps --runtime of the ruvopy sources installs every library ruvopy needs. "
                f"The loader said: {error}")
    if stem in PACKAGE_LIBRARIES:
        return (f"ruvopy cannot be loaded: {library}, which belongs to ruvopy itself, is missing from its "
                f"folder {folder}: the installation is incomplete, install ruvopy again. The loader said: {error}")
    return (f"ruvopy cannot be loaded: the library {library} cannot be found (install the package of your "
            f"system that ships it). The loader said: {error}")
