"""The Python example runs to its checked result and leaves its files and plot."""
import pathlib
import shutil
import subprocess
import sys

import pytest

from conftest import python_env

ROOT = pathlib.Path(__file__).resolve().parents[2]


def test_batch_reactor_example(models_dir, tmp_path):
    result = subprocess.run([sys.executable, str(ROOT / "examples/python/batch_reactor.py"), str(models_dir)],
                            cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "Number of Iterations" in result.stdout
    assert "yield cB(1) = 0.6104537" in result.stdout
    for name in ["batch_reactor_input.json", "batch_reactor_output.json"]:
        assert (tmp_path / name).stat().st_size > 0, name
    png = tmp_path / "batch_reactor.png"
    assert png.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"


def test_adaptive_example(models_dir, tmp_path):
    result = subprocess.run([sys.executable, str(ROOT / "examples/python/adaptive_switch.py"), str(models_dir)],
                            cwd=tmp_path, capture_output=True, text=True, timeout=600)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    assert "grid adaptation: 4 runs" in result.stdout
    assert "structure detection: 2 runs, 2 arcs" in result.stdout


@pytest.mark.skipif(shutil.which("c++") is None, reason="no C++ compiler")
def test_an_example_given_no_model_folder_compiles_its_model_with_the_package_kit(tmp_path):
    environment = python_env({"HOME": str(tmp_path)})
    environment.pop("RUVO_MODELS_DIR", None)
    script = ROOT / "examples/python/adaptive_switch.py"
    first = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=environment, capture_output=True,
                           text=True, timeout=600)
    assert first.returncode == 0, first.stdout[-3000:] + first.stderr[-3000:]
    library = tmp_path / "ruvo_models" / "libswitch_time.so"
    assert "compiling the model switch_time: c++ -std=c++20" in first.stdout
    assert f"-o {library}" in first.stdout and library.is_file()
    assert "structure detection: 2 runs, 2 arcs" in first.stdout
    # The library is newer than its source and libModelBase.so: the next run takes it as it is.
    again = subprocess.run([sys.executable, str(script)], cwd=tmp_path, env=environment, capture_output=True,
                           text=True, timeout=600)
    assert again.returncode == 0, again.stdout[-3000:] + again.stderr[-3000:]
    assert "compiling" not in again.stdout and "grid adaptation: 4 runs" in again.stdout
