#!/usr/bin/env python3
"""The standard problems solved side by side by libRuvo (runRuvo: single shooting, Zolt with
forward sensitivities, Ipopt) and by CasADi (single shooting over its IDAS integrator with forward
sensitivities, Ipopt), with the same control grids, start points, tolerances (integrators 1e-8
absolute and relative, Ipopt tol 1e-8) and limited-memory Hessian updates. Prints objective,
Ipopt iterations and CPU time of each, and the time ratio CasADi / libRuvo.

Usage: compare.py <path of bench_optimize_ruvo> [repetitions] [--sensitivity-error-control]
With --sensitivity-error-control both integrators include the sensitivities in their error
control (Zolt's ERROR_CONTROLLED_SENSITIVITIES, IDAS fsens_err_con), otherwise neither does.
CPU time is process time, the best of the repetitions; libRuvo's covers the whole runRuvo call
(input conversion, model loading, metadata assembly and the solve), CasADi's the solver call.
The reference objective is CasADi's at integrator tolerances 1e-12; the error columns are the
distances of both objectives from it.
"""
import json
import subprocess
import sys
import time

import casadi as ca

TOL = 1e-8
INTEGRATOR_TOL = 1e-8
SENSITIVITY_ERROR_CONTROL = False


def ipopt_options():
    return {"ipopt.tol": TOL, "ipopt.hessian_approximation": "limited-memory", "ipopt.print_level": 0,
            "print_time": 0, "ipopt.sb": "yes"}


def single_shooting(rhs, x0, n, horizon, start, lower, upper, objective, constraints=(), z=None, alg=None,
                    free_time=None):
    """Builds min objective(xf) s.t. constraints(xf) = 0 over n piecewise-constant controls.
    With free_time = (start, lower, upper) the horizon is a decision variable too (time scaled)."""
    x = ca.SX.sym("x", len(x0))
    u = ca.SX.sym("u")
    tf = ca.SX.sym("tf")
    p = ca.vertcat(u, tf) if free_time else u
    scale = tf if free_time else 1.0
    dae = {"x": x, "p": p, "ode": scale * rhs(x, z, u)}
    if z is not None:
        dae["z"] = z
        dae["alg"] = alg(x, z, u)
    step = 1.0 / n if free_time else horizon / n
    integrator = ca.integrator("F", "idas", dae, 0, step, {"abstol": INTEGRATOR_TOL, "reltol": INTEGRATOR_TOL,
                                                            "fsens_err_con": SENSITIVITY_ERROR_CONTROL})
    nw = n + (1 if free_time else 0)
    w = ca.MX.sym("w", nw)
    xs = ca.MX(ca.DM(x0))
    for k in range(n):
        pk = ca.vertcat(w[k], w[n]) if free_time else w[k]
        args = {"x0": xs, "p": pk}
        if z is not None:
            args["z0"] = ca.DM.ones(z.shape[0]) * 0.1
        xs = integrator(**args)["xf"]
    f = objective(xs, w)
    g = ca.vertcat(*[c(xs) for c in constraints]) if constraints else ca.MX(0, 1)
    empty = ca.MX.sym("p", 0)
    # Derivatives by forward sensitivities: Jacobians of the shooting function in forward mode.
    shoot = ca.Function("shoot", [w, empty], [f, g], {"ad_weight": 0, "ad_weight_sp": 0})
    fs, gs = shoot(w, empty)
    jacobian = shoot.jacobian()
    jf, _, jg, _ = jacobian(w, empty, fs, gs)
    opts = ipopt_options()
    opts["grad_f"] = ca.Function("grad_f", [w, empty], [fs, jf.T])
    if constraints:
        opts["jac_g"] = ca.Function("jac_g", [w, empty], [gs, jg])
    solver = ca.nlpsol("S", "ipopt", {"x": w, "p": empty, "f": fs, "g": gs}, opts)
    lbx = [lower] * n + ([free_time[1]] if free_time else [])
    ubx = [upper] * n + ([free_time[2]] if free_time else [])
    x_start = [start] * n + ([free_time[0]] if free_time else [])
    return solver, {"x0": x_start, "lbx": lbx, "ubx": ubx, "lbg": 0, "ubg": 0}


def batch_reactor(n=20):
    z = ca.SX.sym("z", 2)

    def rhs(x, z, T):
        return ca.vertcat(-z[0] * x[0] ** 2, z[0] * x[0] ** 2 - z[1] * x[1], z[1] * x[1])

    def alg(x, z, T):
        return ca.vertcat(z[0] - 4000 * ca.exp(-2500 / T), z[1] - 620000 * ca.exp(-5000 / T))

    solver, args = single_shooting(rhs, [1, 0, 0], n, 1.0, 350.0, 298.0, 398.0, lambda xf, w: -xf[1], z=z, alg=alg)
    return solver, args, -1.0


def car_least_energy():
    def rhs(x, z, a):
        return ca.vertcat(x[1], a, a ** 2)

    solver, args = single_shooting(rhs, [0, 0, 0], 20, 30.0, 0.0, -3.0, 3.0, lambda xf, w: xf[2],
                                   constraints=(lambda xf: xf[0] - 300, lambda xf: xf[1]))
    return solver, args, 1.0


def van_der_pol():
    def rhs(x, z, u):
        return ca.vertcat((1 - x[1] ** 2) * x[0] - x[1] + u, x[0], x[0] ** 2 + x[1] ** 2 + u ** 2)

    solver, args = single_shooting(rhs, [0, 1, 0], 20, 5.0, 0.0, -0.3, 1.0, lambda xf, w: xf[2])
    return solver, args, 1.0


PROBLEMS = {"batch_reactor": batch_reactor, "batch_reactor_60": lambda: batch_reactor(60),
            "car_least_energy": car_least_energy, "van_der_pol": van_der_pol}


def casadi_run(name, repetitions):
    solver, args, sign = PROBLEMS[name]()
    best = None
    for _ in range(repetitions):
        start = time.process_time()
        result = solver(**args)
        elapsed = time.process_time() - start
        best = elapsed if best is None else min(best, elapsed)
    stats = solver.stats()
    return {"objective": sign * float(result["f"]), "iterations": stats["iter_count"], "cpu": best,
            "status": stats["return_status"]}


def reference(name):
    global INTEGRATOR_TOL
    saved, INTEGRATOR_TOL = INTEGRATOR_TOL, 1e-12
    try:
        return casadi_run(name, 1)["objective"]
    finally:
        INTEGRATOR_TOL = saved


def ruvo_runs(runner, repetitions):
    command = [runner, str(repetitions)] + (["errorcontrol"] if SENSITIVITY_ERROR_CONTROL else [])
    out = subprocess.run(command, check=True, capture_output=True, text=True).stdout
    runs = {}
    for line in out.splitlines():
        if line.startswith("{"):
            record = json.loads(line)
            runs[record["problem"]] = record
    return runs


def main():
    global SENSITIVITY_ERROR_CONTROL
    args = [a for a in sys.argv[1:] if not a.startswith("--")]
    SENSITIVITY_ERROR_CONTROL = "--sensitivity-error-control" in sys.argv
    if not args:
        print(__doc__)
        return 2
    repetitions = int(args[1]) if len(args) > 1 else 3
    ruvo = ruvo_runs(args[0], repetitions)
    print(f"sensitivities in the error control: {'yes' if SENSITIVITY_ERROR_CONTROL else 'no'}")
    header = (f"{'problem':17} {'reference':>15} {'libRuvo':>15} {'err R':>8} {'CasADi':>15} {'err C':>8} "
              f"{'it R':>4} {'it C':>4} {'CPU R [s]':>9} {'CPU C [s]':>9} {'C/R':>6}")
    print(header)
    print("-" * len(header))
    for name in PROBLEMS:
        r = ruvo[name]
        c = casadi_run(name, repetitions)
        ref = reference(name)
        note = "" if r["flag"] == "OK" and c["status"] == "Solve_Succeeded" else f"  ({r['flag']}, {c['status']})"
        print(f"{name:17} {ref:15.10f} {r['objective']:15.10f} {abs(r['objective'] - ref):8.1e} "
              f"{c['objective']:15.10f} {abs(c['objective'] - ref):8.1e} {r['iterations']:4d} {c['iterations']:4d} "
              f"{r['cpu']:9.4f} {c['cpu']:9.4f} {c['cpu'] / r['cpu']:6.2f}{note}")
    return 0


if __name__ == "__main__":
    sys.exit(main())
