#!/usr/bin/env python3
"""The multiple-shooting Hessian benchmark (bench_ms_hessian) with an independent objective: the
same Van der Pol problem (N nodes on [0, 10], one constant u in [-1, 1] per node, x1(0) = 0,
x2(0) = 1) solved by CasADi, multiple shooting over CVODES at integrator tolerance 1e-12 with
Ipopt at tol 1e-10 (its exact Hessian, CasADi's default). Prints libRuvo's rows (limited memory
and exact Hessian: CPU, iterations, per iteration, ratios) and the relative distances of both
objectives from CasADi's, and the iterations of CasADi's exact-Hessian solve from the start that
libRuvo's multiple shooting takes (the node states simulated with the start controls).

Usage: compare.py <path of bench_ms_hessian> [repetitions] [--nodes 10,25,50,100]
"""
import argparse
import json
import subprocess

import casadi as ca


def casadi_solve(nodes, integrator_tol, ipopt_tol, simulated_start):
    """Objective, return status and iterations of CasADi's exact-Hessian solve. The node states
    start at zero, or (simulated_start) where the start controls u = 0 take them, as libRuvo's
    multiple shooting starts them."""
    x = ca.SX.sym("x", 3)
    u = ca.SX.sym("u")
    ode = ca.vertcat((1 - x[1] ** 2) * x[0] - x[1] + u, x[0], x[0] ** 2 + x[1] ** 2 + u ** 2)
    step = ca.integrator("F", "cvodes", {"x": x, "p": u, "ode": ode}, 0, 10.0 / nodes,
                         {"abstol": integrator_tol, "reltol": integrator_tol})
    w, lbw, ubw, w0, g = [], [], [], [], []
    xk = ca.DM([0, 1, 0])
    simulated = ca.DM([0, 1, 0])
    for k in range(nodes):
        uk = ca.MX.sym(f"u{k}")
        w.append(uk)
        lbw.append(-1.0)
        ubw.append(1.0)
        w0.append(0.0)
        xend = step(x0=xk, p=uk)["xf"]
        simulated = step(x0=simulated, p=0.0)["xf"]
        if k + 1 < nodes:
            xk = ca.MX.sym(f"x{k + 1}", 3)
            w.append(xk)
            lbw += [-ca.inf] * 3
            ubw += [ca.inf] * 3
            w0 += [float(v) for v in simulated.full().ravel()] if simulated_start else [0.0] * 3
            g.append(xend - xk)
    solver = ca.nlpsol("S", "ipopt", {"x": ca.vertcat(*w), "f": xend[2], "g": ca.vertcat(*g)},
                       {"ipopt.tol": ipopt_tol, "ipopt.print_level": 0, "print_time": 0, "ipopt.sb": "yes"})
    result = solver(x0=w0, lbx=lbw, ubx=ubw, lbg=0, ubg=0)
    stats = solver.stats()
    return float(result["f"]), stats["return_status"], stats["iter_count"]


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("runner")
    parser.add_argument("repetitions", nargs="?", default="3")
    parser.add_argument("--nodes", default="10,25,50,100")
    args = parser.parse_args()
    out = subprocess.run([args.runner, args.repetitions, "nodes=" + args.nodes, "json"], check=True,
                         capture_output=True, text=True).stdout
    print("Van der Pol, multiple shooting: libRuvo FIRST_FORWARD + limited memory (LM) against SECOND_REVERSE + "
          "exact Hessian; objectives against CasADi (CVODES 1e-12, Ipopt tol 1e-10, exact Hessian); C it: the "
          "iterations of CasADi's exact Hessian from libRuvo's start (node states simulated with u = 0), "
          "CVODES 1e-8, Ipopt tol 1e-8")
    header = (f"{'nodes':>5} {'LM [s]':>8} {'it':>4} {'LM/it':>8} {'exact':>8} {'it':>4} {'ex/it':>8} "
              f"{'total':>6} {'per it':>6} {'C it':>5} {'CasADi objective':>17} {'LM-C':>8} {'exact-C':>8} "
              f"{'LM-ex':>8}")
    print(header)
    print("-" * len(header))
    for line in out.splitlines():
        if not line.startswith("{"):
            continue
        r = json.loads(line)
        lm, ex = r["lm"], r["exact"]
        ref, status, _ = casadi_solve(r["nodes"], 1e-12, 1e-10, False)
        _, _, casadi_iterations = casadi_solve(r["nodes"], 1e-8, 1e-8, True)
        per_lm = lm["cpu"] / max(lm["iterations"], 1)
        per_ex = ex["cpu"] / max(ex["iterations"], 1)
        rel = lambda a, b: abs(a - b) / abs(b)
        note = "" if status == "Solve_Succeeded" and lm["flag"] == 0 and ex["flag"] == 0 else \
            f"  ({status}, flags {lm['flag']} {ex['flag']})"
        print(f"{r['nodes']:5d} {lm['cpu']:8.4f} {lm['iterations']:4d} {per_lm:8.5f} {ex['cpu']:8.4f} "
              f"{ex['iterations']:4d} {per_ex:8.5f} {ex['cpu'] / lm['cpu']:6.2f} {per_ex / per_lm:6.2f} "
              f"{casadi_iterations:5d} {ref:17.12f} {rel(lm['objective'], ref):8.1e} {rel(ex['objective'], ref):8.1e} "
              f"{rel(lm['objective'], ex['objective']):8.1e}{note}")


if __name__ == "__main__":
    main()
