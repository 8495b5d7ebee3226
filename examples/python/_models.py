"""The model libraries of the Python examples: a folder given on the command line or by
$RUVO_MODELS_DIR (e.g. build/models of the checkout), else compiled here from the sources in
examples/models with the installed package's model kit, as a user compiles a model of their own:

    c++ -std=c++20 -O2 -shared -fPIC -fvisibility=hidden -I <ruvopy.get_include()> <model>.cpp \\
        -L <ruvopy.get_library_dir()> -lModelBase -o lib<model>.so

The compiled libraries go to ruvo_models/ in the working directory and are compiled again only when
their source or the package's libModelBase.so is newer. $CXX names another compiler.
"""
import os
import pathlib
import shlex
import subprocess

import ruvopy

SOURCES = pathlib.Path(__file__).resolve().parents[1] / "models"


def model_library(name, folder=None):
    """The path of lib<name>.so: in `folder`, else in $RUVO_MODELS_DIR, else compiled from
    examples/models/<name>.cpp into ./ruvo_models."""
    if folder is None and os.environ.get("RUVO_MODELS_DIR"):
        folder = os.environ["RUVO_MODELS_DIR"]
    if folder is not None:
        library = pathlib.Path(folder) / f"lib{name}.so"
        if not library.is_file():
            raise SystemExit(f"the model library {library} does not exist (build it, or give no model folder to "
                             f"compile it from {SOURCES})")
        return library.resolve()
    return compile_model(name)


def compile_model(name, output=None):
    source = SOURCES / f"{name}.cpp"
    if not source.is_file():
        raise SystemExit(f"the model source {source} does not exist: give the folder of a built lib{name}.so")
    output = pathlib.Path(output or "ruvo_models").resolve()
    library = output / f"lib{name}.so"
    base = pathlib.Path(ruvopy.get_library_dir()) / "libModelBase.so"
    newest = max(source.stat().st_mtime, base.stat().st_mtime)
    if library.is_file() and library.stat().st_mtime >= newest:
        return library
    output.mkdir(parents=True, exist_ok=True)
    command = [os.environ.get("CXX", "c++"), "-std=c++20", "-O2", "-shared", "-fPIC", "-fvisibility=hidden",
               "-I", ruvopy.get_include(), str(source), "-L", ruvopy.get_library_dir(), "-lModelBase",
               "-o", str(library)]
    print(f"compiling the model {name}: {shlex.join(command)}", flush=True)
    subprocess.run(command, check=True)
    return library
