#!/usr/bin/env python3
"""Exact Hessians at scale against CasADi. The reaction-diffusion model of
bench/models/reaction_diffusion_control.cpp (100 cells and a cost state, u in [0, 1] piecewise
constant on 20 intervals of [0, 2] from u = 0.5, minimise cost(2)), written in CasADi and solved by
single shooting over CVODES with CasADi's defaults as its users run it (integrator tolerances,
derivative modes), Ipopt with its exact Hessian (CasADi's default) at the same tol. libRuvo's rows
come from bench_exact_hessian_scale (FIRST_FORWARD with limited memory, SECOND_REVERSE with the
exact Hessian). Prints CPU time, iterations, time per iteration and the ratios libRuvo / CasADi
per iteration and in total, for the dense and the last-cell cost rows.

Usage: compare.py <path of bench_exact_hessian_scale> [repetitions] [--models dense,last]
                  [--zolt-tol 1e-6] [--casadi-repetitions 1]
"""
import argparse
import json
import subprocess
import time

import casadi as ca

CELLS = 100
INTERVALS = 20


def rhs(x, u, dense):
    y = [x[i] for i in range(CELLS)]
    diffusion = 0.1 * CELLS * CELLS
    out = []
    for i in range(CELLS):
        left = y[i - 1] if i > 0 else u
        right = y[i + 1] if i + 1 < CELLS else y[i]
        out.append(diffusion * (left - 2 * y[i] + right) + 2 * y[i] * (1 - y[i]))
    if dense:
        cost = sum((yi - 0.6) ** 2 for yi in y) / CELLS + 0.1 * u ** 2
    else:
        cost = (y[-1] - 0.6) ** 2 + 0.1 * u ** 2
    out.append(cost)
    return ca.vertcat(*out)


def casadi_run(dense, tol, repetitions):
    x = ca.SX.sym("x", CELLS + 1)
    u = ca.SX.sym("u")
    step = ca.integrator("F", "cvodes", {"x": x, "p": u, "ode": rhs(x, u, dense)}, 0, 2.0 / INTERVALS)
    w = ca.MX.sym("w", INTERVALS)
    xs = ca.MX(ca.DM.zeros(CELLS + 1))
    for k in range(INTERVALS):
        xs = step(x0=xs, p=w[k])["xf"]
    solver = ca.nlpsol("S", "ipopt", {"x": w, "f": xs[CELLS]},
                       {"ipopt.tol": tol, "ipopt.print_level": 0, "print_time": 0, "ipopt.sb": "yes"})
    best = None
    for _ in range(repetitions):
        start = time.process_time()
        result = solver(x0=[0.5] * INTERVALS, lbx=0.0, ubx=1.0)
        elapsed = time.process_time() - start
        best = elapsed if best is None else min(best, elapsed)
    stats = solver.stats()
    return {"cpu": best, "iterations": stats["iter_count"], "objective": float(result["f"]),
            "status": stats["return_status"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runner")
    parser.add_argument("repetitions", nargs="?", default="3")
    parser.add_argument("--models", default="dense,last")
    parser.add_argument("--zolt-tol", default="1e-6")
    parser.add_argument("--tol", default="1e-8")
    parser.add_argument("--casadi-repetitions", type=int, default=1)
    args = parser.parse_args()
    out = subprocess.run([args.runner, args.repetitions, "models=" + args.models, "zolt_tol=" + args.zolt_tol,
                          "tol=" + args.tol, "json"], check=True, capture_output=True, text=True).stdout
    runs = {}
    for line in out.splitlines():
        if line.startswith("{"):
            r = json.loads(line)
            runs[(r["model"], r["order"])] = r
    print(f"Reaction-diffusion, {CELLS + 1} states, {INTERVALS} controls, single shooting; libRuvo Zolt "
          f"{args.zolt_tol}; CasADi CVODES with its defaults, exact Hessian; Ipopt tol {args.tol}. CPU seconds.")
    header = (f"{'cost':6} {'run':18} {'total':>9} {'it':>4} {'per it':>9} {'objective':>16} "
              f"{'R/C it':>7} {'R/C total':>9}")
    print(header)
    print("-" * len(header))
    for model in args.models.split(","):
        c = casadi_run(model == "dense", float(args.tol), args.casadi_repetitions)
        c_it = c["cpu"] / max(c["iterations"], 1)
        rows = [("libRuvo LM", runs.get((model, "lm"))), ("libRuvo exact", runs.get((model, "exact")))]
        for name, r in rows:
            if r is None:
                continue
            per = r["cpu"] / max(r["iterations"], 1)
            print(f"{model:6} {name:18} {r['cpu']:9.3f} {r['iterations']:4d} {per:9.4f} {r['objective']:16.10f} "
                  f"{per / c_it:7.2f} {r['cpu'] / c['cpu']:9.2f}" + ("" if r["flag"] == 0 else f"  (flag {r['flag']})"))
        print(f"{model:6} {'CasADi exact':18} {c['cpu']:9.3f} {c['iterations']:4d} {c_it:9.4f} {c['objective']:16.10f}"
              + ("" if c["status"] == "Solve_Succeeded" else f"  ({c['status']})"))


if __name__ == "__main__":
    main()
