#!/usr/bin/env python3
"""The standard problems solved side by side by libRuvo (runRuvo: single shooting, Zolt, Ipopt or
SLSQP) and by CasADi, with the same control grids and start points. Two tables:

users: CasADi as its users run it, the reference peer: single shooting over CVODES for an ODE and
  IDAS for a DAE, CasADi's own choice of derivative modes, Ipopt with limited-memory Hessian updates
  and tol 1e-7. libRuvo: Zolt at 1e-9 with forward sensitivities (FAST_SENSITIVITIES unless
  --sensitivity-error-control), Ipopt at tol 1e-7 (limited memory) and SLSQP with its defaults.
  CasADi runs once at the same integrator tolerance and then with its integrator tolerance
  tightened step by step; the equal-error column takes the loosest CasADi tolerance whose objective
  error is at most libRuvo's (per solver), and the ratios R/C are libRuvo's time over CasADi's at
  equal error (">" marks a CasADi that never got as close as libRuvo).
forward: the forward-only configuration: both with forward sensitivities (CasADi over IDAS, its
  Jacobians forced to forward mode), integrators at 1e-8, Ipopt tol 1e-8, limited memory.
collocation: the fastest peer on small problems, CasADi's direct collocation (Radau, degree 3, on
  the control grid with e finite elements per control interval, Ipopt with the exact Hessian and
  its defaults otherwise, started from the trajectory of the start controls), against libRuvo's best
  configuration: the fastest of FIRST_FORWARD / FIRST_REVERSE / SECOND_REVERSE, single or multiple
  shooting, Zolt tolerance 1e-6 .. 1e-9 (Ipopt tol 1e-8), Zolt's "initial stepsize" at its default
  (1e-3) or at the length of a control interval (label suffix "/h"). Every column is judged by its
  resimulated objective: the solver's controls integrated again at 1e-12; a run counts when that
  lies within 1e-6 of the reference (here the resimulated objective of collocation with 4 elements
  per interval). Collocation takes the fewest elements that reach it; the ratio R/coll is
  libRuvo's best time over collocation's (">" marks a libRuvo that never got close enough). A
  second row per problem gives the best SECOND_REVERSE configuration; "calls" are libRuvo's model
  calls of one optimization (residual and Jacobian evaluations).

Usage: compare.py <path of bench_optimize_ruvo> [repetitions]
                  [--table users|forward|collocation|both|all] [--sensitivity-error-control]
                  [--problems=a,b] [--verbose] [--orders=forward,reverse,second]
                  [--zolt-tols=1e-6,1e-7,1e-8,1e-9]
"both" is users and forward; the collocation table runs van_der_pol_50, batch_reactor and
lotka_volterra_48 unless --problems names others; --verbose lists every libRuvo configuration;
--orders and --zolt-tols narrow the configurations tried. Options with a value take it after "=" or as
the next argument; an unknown option, table or argument is an error.
CPU time is process time, the best of the repetitions; libRuvo's covers the whole runRuvo call
(input conversion, model loading, metadata assembly and the solve), CasADi's the solver call.
The reference objective of each problem is CasADi's at integrator tolerances 1e-12 with Ipopt at
tol 1e-10 (the car's: its closed form); the error columns are the distances of the objectives from it.
"""
import json
import subprocess
import sys
import time

import casadi as ca
import numpy as np

# Tolerance ladder of the equal-error search, loosest first.
LADDER = [1e-9, 3e-10, 1e-10, 3e-11, 1e-11, 3e-12, 1e-12]


def ipopt_options(tol):
    return {"ipopt.tol": tol, "ipopt.hessian_approximation": "limited-memory", "ipopt.print_level": 0,
            "print_time": 0, "ipopt.sb": "yes", "ipopt.max_iter": 3000}


def single_shooting(problem, config):
    """min objective(xf) s.t. constraints(xf) = 0 over n piecewise-constant controls.
    config: integrator (cvodes/idas), tol (integrator), ipopt_tol, forward_only, fsens_err_con."""
    rhs, x0, n, horizon, start, lower, upper, objective = (problem[k] for k in (
        "rhs", "x0", "n", "horizon", "start", "lower", "upper", "objective"))
    constraints = problem.get("constraints", ())
    nz = problem.get("nz", 0)
    x = ca.SX.sym("x", len(x0))
    z = ca.SX.sym("z", nz) if nz else None
    u = ca.SX.sym("u")
    dae = {"x": x, "p": u, "ode": rhs(x, z, u)}
    if z is not None:
        dae["z"] = z
        dae["alg"] = problem["alg"](x, z, u)
    plugin = "idas" if z is not None or config.get("integrator") == "idas" else "cvodes"
    options = {"abstol": config["tol"], "reltol": config["tol"]}
    if config.get("forward_only"):
        options["fsens_err_con"] = config.get("fsens_err_con", False)
    integrator = ca.integrator("F", plugin, dae, 0, horizon / n, options)
    w = ca.MX.sym("w", n)
    xs = ca.MX(ca.DM(x0))
    for k in range(n):
        args = {"x0": xs, "p": w[k]}
        if z is not None:
            args["z0"] = ca.DM.ones(nz) * 0.1
        xs = integrator(**args)["xf"]
    f = objective(xs)
    g = ca.vertcat(*[c(xs) for c in constraints]) if constraints else ca.MX(0, 1)
    opts = ipopt_options(config["ipopt_tol"])
    nlp = {"x": w, "f": f, "g": g}
    if config.get("forward_only"):
        # Derivatives by forward sensitivities: Jacobians of the shooting function in forward mode.
        empty = ca.MX.sym("p", 0)
        shoot = ca.Function("shoot", [w, empty], [f, g], {"ad_weight": 0, "ad_weight_sp": 0})
        fs, gs = shoot(w, empty)
        jf, _, jg, _ = shoot.jacobian()(w, empty, fs, gs)
        opts["grad_f"] = ca.Function("grad_f", [w, empty], [fs, jf.T])
        if constraints:
            opts["jac_g"] = ca.Function("jac_g", [w, empty], [gs, jg])
        nlp = {"x": w, "p": empty, "f": fs, "g": gs}
    solver = ca.nlpsol("S", "ipopt", nlp, opts)
    args = {"x0": [start] * n, "lbx": [lower] * n, "ubx": [upper] * n, "lbg": 0, "ubg": 0}
    return solver, args


def batch_reactor(n=20):
    return {"rhs": lambda x, z, T: ca.vertcat(-z[0] * x[0] ** 2, z[0] * x[0] ** 2 - z[1] * x[1], z[1] * x[1]),
            "alg": lambda x, z, T: ca.vertcat(z[0] - 4000 * ca.exp(-2500 / T), z[1] - 620000 * ca.exp(-5000 / T)),
            "nz": 2, "x0": [1, 0, 0], "n": n, "horizon": 1.0, "start": 350.0, "lower": 298.0, "upper": 398.0,
            "objective": lambda xf: -xf[1], "sign": -1.0}


def car_least_energy():
    return {"rhs": lambda x, z, a: ca.vertcat(x[1], a, a ** 2), "x0": [0, 0, 0], "n": 20, "horizon": 30.0,
            "start": 0.0, "lower": -3.0, "upper": 3.0, "objective": lambda xf: xf[2],
            "constraints": (lambda xf: xf[0] - 300, lambda xf: xf[1]), "sign": 1.0}


def van_der_pol(n=20):
    return {"rhs": lambda x, z, u: ca.vertcat((1 - x[1] ** 2) * x[0] - x[1] + u, x[0], x[0] ** 2 + x[1] ** 2 + u ** 2),
            "x0": [0, 1, 0], "n": n, "horizon": 5.0, "start": 0.0, "lower": -0.3, "upper": 1.0,
            "objective": lambda xf: xf[2], "sign": 1.0}


def lotka_volterra(n=48):
    return {"rhs": lambda x, z, u: ca.vertcat(x[0] - x[0] * x[1] - 0.4 * x[0] * u, -x[1] + x[0] * x[1] - 0.2 * x[1] * u,
                                              (x[0] - 1) ** 2 + (x[1] - 1) ** 2),
            "x0": [0.5, 0.7, 0], "n": n, "horizon": 12.0, "start": 0.0, "lower": 0.0, "upper": 1.0,
            "objective": lambda xf: xf[2], "sign": 1.0}


PROBLEMS = {"batch_reactor": batch_reactor, "batch_reactor_60": lambda: batch_reactor(60),
            "car_least_energy": car_least_energy, "van_der_pol": van_der_pol,
            "van_der_pol_50": lambda: van_der_pol(50), "lotka_volterra_48": lambda: lotka_volterra(48)}


def casadi_run(name, config, repetitions):
    problem = PROBLEMS[name]()
    solver, args = single_shooting(problem, config)
    best = None
    for _ in range(repetitions):
        start = time.process_time()
        result = solver(**args)
        elapsed = time.process_time() - start
        best = elapsed if best is None else min(best, elapsed)
    stats = solver.stats()
    return {"objective": problem["sign"] * float(result["f"]), "iterations": stats["iter_count"],
            "evaluations": stats.get("n_call_nlp_f", -1), "cpu": best, "status": stats["return_status"]}


REFERENCES = {}


def reference(name):
    if name == "car_least_energy":
        # Closed form, exact for piecewise-constant accelerations: 12 D^2 N^2 / (T^3 (N^2 - 1)).
        return 12 * 300.0 ** 2 * 20 ** 2 / (30.0 ** 3 * (20 ** 2 - 1))
    if name not in REFERENCES:
        REFERENCES[name] = casadi_run(name, {"tol": 1e-12, "ipopt_tol": 1e-10}, 1)["objective"]
    return REFERENCES[name]


def ruvo_runs(runner, repetitions, *settings, check=True):
    command = [runner, str(repetitions)] + list(settings)
    done = subprocess.run(command, check=check, capture_output=True, text=True)
    out = done.stdout
    runs = {}
    for line in out.splitlines():
        if line.startswith("{"):
            record = json.loads(line)
            runs[record["problem"]] = record
    return runs


def flag_note(*statuses):
    bad = [s for s in statuses if s not in ("OK", "Solve_Succeeded")]
    return f"  ({', '.join(statuses)})" if bad else ""


def equal_error(ladder_runs, ref, error):
    """The loosest CasADi run whose objective error is at most `error`; else the most accurate."""
    for tol, run in ladder_runs:
        if abs(run["objective"] - ref) <= error:
            return tol, run, ""
    tol, run = min(ladder_runs, key=lambda item: abs(item[1]["objective"] - ref))
    return tol, run, ">"


def users_table(runner, repetitions, names, strategy):
    ruvo_tol, ipopt_tol = 1e-9, 1e-7
    common = [f"zolt_tol={ruvo_tol:g}", f"tol={ipopt_tol:g}", f"strategy={strategy}", "problems=" + ",".join(names)]
    ipopt = ruvo_runs(runner, repetitions, "optimizer=ipopt", *common)
    slsqp = ruvo_runs(runner, repetitions, "optimizer=slsqp", *common)
    print(f"CasADi as its users run it (CVODES/IDAS, default derivative modes, Ipopt limited-memory tol 1e-7); "
          f"libRuvo Zolt {ruvo_tol:g} ({strategy} sensitivities), Ipopt tol 1e-7 / SLSQP defaults")
    header = (f"{'problem':17} {'err R ip':>8} {'err R sq':>8} {'err C':>8} {'tol Ceq':>8} {'err Ceq':>8} "
              f"{'it R':>4} {'it C':>4} {'ev R':>4} {'ev C':>4} {'CPU R ip':>8} {'CPU R sq':>8} {'CPU C':>8} "
              f"{'CPU Ceq':>8} {'ip/Ceq':>7} {'sq/Ceq':>7}")
    print(header)
    print("-" * len(header))
    for name in names:
        ref = reference(name)
        ladder = [(tol, casadi_run(name, {"tol": tol, "ipopt_tol": ipopt_tol}, repetitions)) for tol in LADDER]
        same = ladder[0][1]
        r, s = ipopt[name], slsqp[name]
        err_r, err_s = abs(r["objective"] - ref), abs(s["objective"] - ref)
        tol_ip, eq_ip, mark_ip = equal_error(ladder, ref, err_r)
        tol_sq, eq_sq, mark_sq = equal_error(ladder, ref, err_s)
        print(f"{name:17} {err_r:8.1e} {err_s:8.1e} {abs(same['objective'] - ref):8.1e} {tol_ip:8.0e} "
              f"{abs(eq_ip['objective'] - ref):8.1e} {r['iterations']:4d} {same['iterations']:4d} "
              f"{r['evaluations']:4d} {same['evaluations']:4d} {r['cpu']:8.4f} {s['cpu']:8.4f} {same['cpu']:8.4f} "
              f"{eq_ip['cpu']:8.4f} {mark_ip:>1}{r['cpu'] / eq_ip['cpu']:6.2f} {mark_sq:>1}{s['cpu'] / eq_sq['cpu']:6.2f}"
              f"{flag_note(r['flag'], s['flag'], same['status'], eq_ip['status'])}"
              + (f"  [SLSQP peer at {tol_sq:.0e}]" if tol_sq != tol_ip else ""))
    print()


def forward_table(runner, repetitions, names, error_control):
    tol = 1e-8
    strategy = "errorcontrol" if error_control else "fast"
    ruvo = ruvo_runs(runner, repetitions, f"zolt_tol={tol:g}", f"tol={tol:g}", f"strategy={strategy}",
                     "problems=" + ",".join(names))
    print(f"forward only: both with forward sensitivities at 1e-8, Ipopt tol 1e-8 limited-memory; "
          f"sensitivities in the error control: {'yes' if error_control else 'no'}")
    header = (f"{'problem':17} {'reference':>15} {'libRuvo':>15} {'err R':>8} {'CasADi':>15} {'err C':>8} "
              f"{'it R':>4} {'it C':>4} {'CPU R [s]':>9} {'CPU C [s]':>9} {'C/R':>6}")
    print(header)
    print("-" * len(header))
    for name in names:
        r = ruvo[name]
        c = casadi_run(name, {"integrator": "idas", "tol": tol, "ipopt_tol": tol, "forward_only": True,
                              "fsens_err_con": error_control}, repetitions)
        ref = reference(name)
        print(f"{name:17} {ref:15.10f} {r['objective']:15.10f} {abs(r['objective'] - ref):8.1e} "
              f"{c['objective']:15.10f} {abs(c['objective'] - ref):8.1e} {r['iterations']:4d} {c['iterations']:4d} "
              f"{r['cpu']:9.4f} {c['cpu']:9.4f} {c['cpu'] / r['cpu']:6.2f}{flag_note(r['flag'], c['status'])}")
    print()


# Tolerance of the equal-accuracy check on the resimulated objectives.
ACCURACY = 1e-6
COLLOCATION_PROBLEMS = ["van_der_pol_50", "batch_reactor", "lotka_volterra_48"]
# Shooting nodes of libRuvo's multiple-shooting configurations (they divide the control intervals).
NODES = {"van_der_pol_50": 10, "van_der_pol": 10, "batch_reactor": 10, "batch_reactor_60": 10,
         "car_least_energy": 10, "lotka_volterra_48": 12}


def dae_function(problem):
    """(x, z, u) -> (ode, alg) as a CasADi function, with the sizes of x and z."""
    nx, nz = len(problem["x0"]), problem.get("nz", 0)
    x, z, u = ca.SX.sym("x", nx), ca.SX.sym("z", nz), ca.SX.sym("u")
    alg = problem["alg"](x, z, u) if nz else ca.SX(0, 1)
    return ca.Function("dae", [x, z, u], [problem["rhs"](x, z if nz else None, u), alg]), nx, nz


def simulate(problem, controls, tol=1e-12):
    """States at the control grid points (x and, for a DAE, z at each interval's end) for the
    piecewise-constant controls; the objective and constraint values at the end."""
    nx, nz = len(problem["x0"]), problem.get("nz", 0)
    x, z, u = ca.SX.sym("x", nx), ca.SX.sym("z", nz), ca.SX.sym("u")
    dae = {"x": x, "p": u, "ode": problem["rhs"](x, z if nz else None, u)}
    if nz:
        dae["z"], dae["alg"] = z, problem["alg"](x, z, u)
    n, horizon = problem["n"], problem["horizon"]
    integrator = ca.integrator("R", "idas" if nz else "cvodes", dae, 0, horizon / n,
                               {"abstol": tol, "reltol": tol, "max_num_steps": 100000})
    xs, zs, states, algebraics = ca.DM(problem["x0"]), ca.DM.ones(nz) * 0.1, [], []
    for k in range(n):
        result = integrator(x0=xs, p=controls[k], **({"z0": zs} if nz else {}))
        states.append(xs)
        xs = result["xf"]
        if nz:
            zs = result["zf"]
            algebraics.append(zs)
    states.append(xs)
    return states, algebraics, float(problem["objective"](xs))


def resimulated_objective(name, controls):
    """The objective of the controls integrated again at 1e-12, with the solver's sign."""
    problem = PROBLEMS[name]()
    return simulate(problem, list(controls))[2]


def collocation(problem, elements, repetitions):
    """Direct collocation on Radau points of degree 3, `elements` finite elements per control
    interval, Ipopt with the exact Hessian; the guess is the trajectory of the start controls."""
    degree = 3
    tau = [0.0] + ca.collocation_points(degree, "radau")
    # C[j][r]: derivative of the Lagrange basis polynomial j at tau_r; D[j]: its value at 1.
    C = [[0.0] * (degree + 1) for _ in range(degree + 1)]
    D = [0.0] * (degree + 1)
    for j in range(degree + 1):
        basis = np.poly1d([1.0])
        for r in range(degree + 1):
            if r != j:
                basis *= np.poly1d([1.0, -tau[r]]) / (tau[j] - tau[r])
        D[j] = basis(1.0)
        slope = np.polyder(basis)
        for r in range(degree + 1):
            C[j][r] = slope(tau[r])
    f, nx, nz = dae_function(problem)
    n, horizon = problem["n"], problem["horizon"]
    h = horizon / (n * elements)
    guess_x, guess_z, _ = simulate(problem, [problem["start"]] * n, 1e-8)
    w, w0, lbw, ubw, g = [], [], [], [], []
    U = ca.SX.sym("U", n)
    w.append(U)
    w0 += [problem["start"]] * n
    lbw += [problem["lower"]] * n
    ubw += [problem["upper"]] * n
    Xk = ca.SX(ca.DM(problem["x0"]))
    for k in range(n):
        for e in range(elements):
            start = [float(v) for v in guess_x[k].full().ravel()]
            Xc = ca.SX.sym(f"X_{k}_{e}", nx * degree)
            Zc = ca.SX.sym(f"Z_{k}_{e}", nz * degree) if nz else None
            w.append(Xc)
            w0 += start * degree
            lbw += [-ca.inf] * (nx * degree)
            ubw += [ca.inf] * (nx * degree)
            if nz:
                w.append(Zc)
                w0 += [float(v) for v in guess_z[k].full().ravel()] * degree
                lbw += [-ca.inf] * (nz * degree)
                ubw += [ca.inf] * (nz * degree)
            points = [Xk] + [Xc[j * nx:(j + 1) * nx] for j in range(degree)]
            for j in range(1, degree + 1):
                slope = sum(C[r][j] * points[r] for r in range(degree + 1))
                zj = Zc[(j - 1) * nz:j * nz] if nz else ca.SX(0, 1)
                ode, alg = f(points[j], zj, U[k])
                g.append(h * ode - slope)
                if nz:
                    g.append(alg)
            end = sum(D[r] * points[r] for r in range(degree + 1))
            Xk = ca.SX.sym(f"X_{k}_{e}_end", nx)
            w.append(Xk)
            w0 += [float(v) for v in guess_x[k + 1].full().ravel()] if e + 1 == elements else start
            lbw += [-ca.inf] * nx
            ubw += [ca.inf] * nx
            g.append(end - Xk)
    constraints = problem.get("constraints", ())
    g += [c(Xk) for c in constraints]
    nlp = {"x": ca.vertcat(*w), "f": problem["objective"](Xk), "g": ca.vertcat(*g)}
    solver = ca.nlpsol("S", "ipopt", nlp, {"ipopt.print_level": 0, "print_time": 0, "ipopt.sb": "yes"})
    best = None
    for _ in range(repetitions):
        started = time.process_time()
        result = solver(x0=w0, lbx=lbw, ubx=ubw, lbg=0, ubg=0)
        elapsed = time.process_time() - started
        best = elapsed if best is None else min(best, elapsed)
    controls = [float(v) for v in result["x"][:n].full().ravel()]
    stats = solver.stats()
    return {"controls": controls, "cpu": best, "iterations": stats["iter_count"], "status": stats["return_status"]}


ORDERS = ("forward", "reverse", "second")
ZOLT_TOLERANCES = (1e-6, 1e-7, 1e-8, 1e-9)


def interval_length(name, shooting):
    """A control interval in the normalized time (0 .. 1) of a stage: single shooting integrates the
    whole horizon as one stage, multiple shooting each node's share of the intervals."""
    stages = NODES[name] if shooting == "multiple" else 1
    return stages / PROBLEMS[name]()["n"]


def ruvo_configurations(runner, repetitions, name, orders=ORDERS, tolerances=ZOLT_TOLERANCES):
    """Every libRuvo configuration on one problem, each with its resimulated objective."""
    rows = []
    for order in orders:
        for shooting in ("single", "multiple"):
            for zolt_tol in tolerances:
                for step in (None, interval_length(name, shooting)):
                    settings = [f"zolt_tol={zolt_tol:g}", "tol=1e-8", f"order={order}", f"problems={name}"]
                    if shooting == "multiple":
                        settings += ["shooting=multiple", f"stages={NODES[name]}"]
                    if step is not None:
                        settings.append(f"initial_stepsize={step!r}")
                    run = ruvo_runs(runner, repetitions, *settings, check=False).get(name)
                    label = f"{order}/{shooting}/{zolt_tol:g}" + ("" if step is None else "/h")
                    if run is None:
                        rows.append({"label": label, "failed": True})
                        continue
                    run["label"] = label
                    run["order"] = order
                    run["resimulated"] = resimulated_objective(name, run["controls"])
                    rows.append(run)
    return rows


def best_configuration(rows, ref):
    """The fastest row within the accuracy, else the most accurate one (marked)."""
    done = [r for r in rows if not r.get("failed")]
    good = [r for r in done if abs(r["resimulated"] - ref) <= ACCURACY]
    if not done:
        return None, ">"
    if good:
        return min(good, key=lambda r: r["cpu"]), ""
    return min(done, key=lambda r: abs(r["resimulated"] - ref)), ">"


def fine_reference(name):
    """The resimulated objective of collocation with 4 elements per control interval: the
    objective of the discretized problem's optimal controls, free of discretization error."""
    key = name + "/fine"
    if key not in REFERENCES:
        REFERENCES[key] = resimulated_objective(name, collocation(PROBLEMS[name](), 4, 1)["controls"])
    return REFERENCES[key]


def collocation_table(runner, repetitions, names, verbose, orders=ORDERS, tolerances=ZOLT_TOLERANCES):
    print(f"CasADi direct collocation (Radau 3, e elements per control interval, Ipopt exact Hessian) "
          f"against libRuvo's best configuration; accuracy: resimulated objective within {ACCURACY:g}")
    header = (f"{'problem':17} {'reference':>14} {'e':>2} {'err coll':>8} {'it':>3} {'CPU coll':>8} "
              f"{'libRuvo best':>26} {'err R':>8} {'it':>3} {'calls':>8} {'CPU R':>8} {'R/coll':>7}")
    print(header)
    print("-" * len(header))
    listing = []
    for name in names:
        ref = fine_reference(name)
        problem = PROBLEMS[name]()
        coll, err_c, used = None, None, None
        for elements in (1, 2, 3, 4, 6, 8):
            run = collocation(problem, elements, repetitions)
            err = abs(resimulated_objective(name, run["controls"]) - ref)
            if coll is None or err < err_c:
                coll, err_c, used = run, err, elements
            if err <= ACCURACY:
                coll, err_c, used = run, err, elements
                break
        rows = ruvo_configurations(runner, repetitions, name, orders, tolerances)
        lead = f"{name:17} {ref:14.9f} {used:2d} {err_c:8.1e} {coll['iterations']:3d} {coll['cpu']:8.4f} "
        second = [r for r in rows if r.get("order") == "second" or (r.get("failed") and r["label"].startswith("second/"))]
        for pool, head in ((rows, lead), (second if second else None, f"{'':17} {'(SECOND_REVERSE)':>43} ")):
            if pool is None:
                continue
            best, mark = best_configuration(pool, ref)
            if best is None:
                print(f"{head}{'every configuration failed':>26}")
                continue
            err_r = abs(best["resimulated"] - ref)
            print(f"{head}{best['label']:>26} {err_r:8.1e} {best['iterations']:3d} {best['calls']:8d} "
                  f"{best['cpu']:8.4f} {mark:>1}{best['cpu'] / coll['cpu']:6.2f}"
                  f"{flag_note(best['flag'], coll['status'])}")
        listing.append((name, ref, rows))
    print()
    if verbose:
        for name, ref, rows in listing:
            print(f"{name}: every libRuvo configuration (err of the resimulated objective, iterations, model calls, CPU)")
            for r in rows:
                if r.get("failed"):
                    print(f"  {r['label']:26} failed")
                else:
                    print(f"  {r['label']:26} {abs(r['resimulated'] - ref):8.1e} {r['iterations']:4d} {r['calls']:8d} "
                          f"{r['cpu']:8.4f}{flag_note(r['flag'])}")
            print()


# Options that take a value ("--table=all" or "--table all") and the flags that take none.
VALUED = ("table", "problems", "orders", "zolt-tols")
FLAGS = ("sensitivity-error-control", "verbose")
TABLES = ("users", "forward", "collocation", "both", "all")


def parse_arguments(argv):
    """(positional arguments, options); raises ValueError naming an unknown or malformed argument."""
    args, options = [], {}
    i = 0
    while i < len(argv):
        a = argv[i]
        i += 1
        if not a.startswith("--"):
            args.append(a)
            continue
        key, eq, value = a[2:].partition("=")
        if key in FLAGS:
            if eq:
                raise ValueError(f"--{key} takes no value (got '{a}')")
        elif key in VALUED:
            if not eq:
                if i == len(argv) or argv[i].startswith("--"):
                    raise ValueError(f"--{key} needs a value")
                value = argv[i]
                i += 1
            if not value:
                raise ValueError(f"--{key} needs a value")
        else:
            raise ValueError(f"unknown option '--{key}' (known: "
                             + ", ".join("--" + k for k in VALUED + FLAGS) + ")")
        options[key] = value
    if len(args) > 2:
        raise ValueError(f"unexpected argument '{args[2]}' (usage: compare.py runner [repetitions] [--options])")
    if "table" in options and options["table"] not in TABLES:
        raise ValueError(f"unknown table '{options['table']}' (known: {', '.join(TABLES)})")
    if len(args) > 1 and (not args[1].isdigit() or int(args[1]) < 1):
        raise ValueError(f"repetitions must be a positive integer (got '{args[1]}')")
    return args, options


def main():
    try:
        args, options = parse_arguments(sys.argv[1:])
    except ValueError as error:
        print(f"compare.py: {error}", file=sys.stderr)
        return 2
    if not args:
        print(__doc__)
        return 2
    repetitions = int(args[1]) if len(args) > 1 else 3
    error_control = "sensitivity-error-control" in options
    names = options["problems"].split(",") if options.get("problems") else list(PROBLEMS)
    table = options.get("table") or "both"
    if table in ("users", "both", "all"):
        users_table(args[0], repetitions, names, "errorcontrol" if error_control else "fast")
    if table in ("forward", "both", "all"):
        forward_table(args[0], repetitions, names, error_control)
    if table in ("collocation", "all"):
        chosen = names if options.get("problems") else COLLOCATION_PROBLEMS
        orders = options["orders"].split(",") if options.get("orders") else ORDERS
        tolerances = [float(t) for t in options["zolt-tols"].split(",")] if options.get("zolt-tols") else ZOLT_TOLERANCES
        collocation_table(args[0], repetitions, chosen, "verbose" in options, orders, tolerances)
    return 0


if __name__ == "__main__":
    sys.exit(main())
