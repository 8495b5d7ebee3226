"""The Python example runs to its checked result and leaves its files and plot."""
import pathlib
import subprocess
import sys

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
