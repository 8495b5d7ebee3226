"""The Dask example: a sweep on a local cluster of 2 worker processes equals the serial sweep."""
import pathlib
import subprocess
import sys

import pytest

from conftest import python_env

ROOT = pathlib.Path(__file__).resolve().parents[2]

pytest.importorskip("dask.distributed")


def test_sweep_on_two_workers_equals_the_serial_sweep(models_dir, tmp_path):
    result = subprocess.run([sys.executable, str(ROOT / "examples/python/sweep_dask.py"), str(models_dir),
                             "--workers", "2", "--points", "6"],
                            cwd=tmp_path, env=python_env({"HOME": str(tmp_path)}), capture_output=True, text=True,
                            timeout=300)
    assert result.returncode == 0, result.stdout[-3000:] + result.stderr[-3000:]
    lines = result.stdout.splitlines()
    rows = [line.split() for line in lines[1:7]]
    bounds = [float(row[0]) for row in rows]
    yields = [float(row[1]) for row in rows]
    peaks = [float(row[2]) for row in rows]
    assert bounds == pytest.approx([338.0, 350.0, 362.0, 374.0, 386.0, 398.0])
    assert all(row[3] == "OK" for row in rows)
    active = [peak > bound - 1e-6 for peak, bound in zip(peaks, bounds)]
    assert active[0] and not active[-1]
    for k, (bound, value) in enumerate(zip(bounds, yields)):
        if active[k]:
            # A bound that binds costs yield: raising it gains some.
            assert yields[k + 1] > value + 1e-6, (bound, yields)
        else:
            # One that does not bind leaves the optimum of CasADi's solution at 398 K.
            assert value == pytest.approx(0.61045377, abs=1e-7), (bound, value)
    assert any(line.split()[:2] == ["2", "workers"] and line.split()[-1] == "yes" for line in lines), result.stdout
