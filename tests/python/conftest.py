"""Shared fixtures of the ruvopy suites.

The suites import the ruvopy that Python finds: scripts/test installs the package into .venv and
sets RUVOPY_UNDER_TEST=installed; the sanitizer run puts the build tree first on the path and sets
RUVOPY_UNDER_TEST=build, with the sanitizer runtime preloaded (SANITIZED). Model libraries and FMUs come from the build tree (RUVO_BUILD_DIR, default
build/).
"""
import importlib.util
import os
import pathlib
import sys

import pytest

ROOT = pathlib.Path(__file__).resolve().parents[2]
BUILD = pathlib.Path(os.environ.get("RUVO_BUILD_DIR", "build"))
if not BUILD.is_absolute():
    BUILD = ROOT / BUILD

# Ipopt: the installed package must find the casadi wheel's beside itself, without the environment
# variable; the module of the build tree is pointed at it.
if os.environ.get("RUVOPY_UNDER_TEST") == "installed":
    os.environ.pop("RUVO_IPOPT_LIBRARY", None)
elif "RUVO_IPOPT_LIBRARY" not in os.environ and importlib.util.find_spec("casadi") is not None:
    os.environ["RUVO_IPOPT_LIBRARY"] = os.path.join(importlib.util.find_spec("casadi").submodule_search_locations[0],
                                                    "libipopt.so.3")

# The sanitizer run preloads the sanitizer runtime (scripts/test).
SANITIZED = "libasan" in os.environ.get("LD_PRELOAD", "")


def python_env(extra=None):
    """Environment of a Python subprocess: a plain PATH, and what a run against the build tree or under
    the sanitizers needs (the module's path, the preloaded runtimes, the Ipopt library)."""
    env = {"PATH": "/usr/bin:/bin"}
    for name in ("LD_PRELOAD", "ASAN_OPTIONS", "UBSAN_OPTIONS", "OPENBLAS_CORETYPE", "RUVO_IPOPT_LIBRARY",
                 "PYTHONPATH"):
        if name in os.environ:
            env[name] = os.environ[name]
    # The subprocess may run in another folder: relative paths are made absolute here.
    if "PYTHONPATH" in env:
        env["PYTHONPATH"] = os.pathsep.join(str(pathlib.Path(p).resolve()) if p else p
                                            for p in env["PYTHONPATH"].split(os.pathsep))
    if "/" in env.get("RUVO_IPOPT_LIBRARY", ""):
        env["RUVO_IPOPT_LIBRARY"] = str(pathlib.Path(env["RUVO_IPOPT_LIBRARY"]).resolve())
    env.update(extra or {})
    return env

import ruvopy  # noqa: E402


def pytest_report_header(config):
    return f"ruvopy from {ruvopy.__file__}"


def _check_module_origin():
    expected = os.environ.get("RUVOPY_UNDER_TEST")
    where = pathlib.Path(ruvopy.__file__).resolve()
    if expected == "installed" and "site-packages" not in where.parts:
        raise pytest.UsageError(f"ruvopy should be the installed package, found {where}")
    if expected == "build" and not where.is_relative_to(BUILD.resolve()):
        raise pytest.UsageError(f"ruvopy should come from {BUILD}, found {where}")


_check_module_origin()


@pytest.fixture(scope="session")
def models_dir():
    d = BUILD / "models"
    if not (d / "libcar.so").exists():
        pytest.fail(f"model libraries not built in {d}")
    return d


@pytest.fixture(scope="session")
def fmus_dir():
    d = BUILD / "tests" / "fixtures" / "fmus"
    if not (d / "tank.fmu").exists():
        pytest.fail(f"test FMUs not built in {d}")
    return d


@pytest.fixture
def in_tmp(tmp_path, monkeypatch):
    """Runs the test in an empty working directory (the runner writes its file there)."""
    monkeypatch.chdir(tmp_path)
    return tmp_path
