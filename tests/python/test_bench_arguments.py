"""The CasADi comparison's command line: each option in its "--key=value" and "--key value" forms,
and a clear error for anything it does not know (never a silent fall-back to the default tables)."""
import importlib.util
import pathlib

import pytest

pytest.importorskip("casadi")
pytest.importorskip("numpy")

ROOT = pathlib.Path(__file__).resolve().parents[2]


@pytest.fixture(scope="module")
def compare():
    spec = importlib.util.spec_from_file_location("compare", ROOT / "bench/optimize_vs_casadi/compare.py")
    module = importlib.util.module_from_spec(spec)
    spec.loader.exec_module(module)
    return module


@pytest.mark.parametrize("argv, args, options", [
    (["run", "3", "--table", "collocation"], ["run", "3"], {"table": "collocation"}),
    (["run", "--table=collocation", "5"], ["run", "5"], {"table": "collocation"}),
    (["run", "--problems", "van_der_pol_50,batch_reactor", "--verbose", "--orders=second"], ["run"],
     {"problems": "van_der_pol_50,batch_reactor", "verbose": "", "orders": "second"}),
    (["run", "--zolt-tols", "1e-6,1e-8", "--sensitivity-error-control"], ["run"],
     {"zolt-tols": "1e-6,1e-8", "sensitivity-error-control": ""}),
])
def test_options_in_both_forms(compare, argv, args, options):
    assert compare.parse_arguments(argv) == (args, options)


@pytest.mark.parametrize("argv, message", [
    (["run", "3", "collocation"], "unexpected argument 'collocation'"),
    (["run", "--table", "colocation"], "unknown table 'colocation'"),
    (["run", "--table"], "--table needs a value"),
    (["run", "--table", "--verbose"], "--table needs a value"),
    (["run", "--table="], "--table needs a value"),
    (["run", "--tabel=all"], "unknown option '--tabel'"),
    (["run", "--verbose=yes"], "--verbose takes no value"),
    (["run", "three"], "repetitions must be a positive integer (got 'three')"),
    (["run", "0"], "repetitions must be a positive integer (got '0')"),
])
def test_bad_arguments_are_named(compare, argv, message):
    with pytest.raises(ValueError) as error:
        compare.parse_arguments(argv)
    assert message in str(error.value)


def test_main_refuses_a_bad_table_before_running_anything(compare, monkeypatch, capsys):
    monkeypatch.setattr(compare.sys, "argv", ["compare.py", "/nonexistent/runner", "--table", "colocation"])
    assert compare.main() == 2
    assert "unknown table 'colocation'" in capsys.readouterr().err
