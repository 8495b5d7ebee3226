#!/usr/bin/env bash
# Records the output documents of the collocation table's problems (van_der_pol_50, batch_reactor,
# lotka_volterra_48) over the configurations that speed work must leave bit-identical: every order by
# single and multiple shooting with Zolt, IDAS with forward sensitivities, several stages, the
# error-controlled sensitivities, SLSQP and a Zolt initial step size. Each run is repeated and must give
# the same document twice (bench_optimize_ruvo checks that); two records compare with
# `diff -r -x summary.txt A B` (the summaries list CPU times and model calls).
#
# Usage: record_outputs.sh <path of bench_optimize_ruvo> <folder>   (RUVO_IPOPT_LIBRARY set; run it
# with RUVO_THREADS=1 and =4 into two folders, both must equal the record of the build before).
set -euo pipefail
runner=$1
out=$2
all=van_der_pol_50,batch_reactor,lotka_volterra_48
mkdir -p "$out"
# run NAME PROBLEMS SETTINGS...: the documents of PROBLEMS into $out/NAME.
run() {
  local name=$1 problems=$2
  shift 2
  mkdir -p "$out/$name"
  "$runner" 2 final zolt_tol=1e-7 tol=1e-8 "problems=$problems" "dump=$out/$name" "$@" >>"$out/$name/summary.txt"
}
# Multiple shooting on the benchmark's nodes: 10 for the 50 and 20 intervals, 12 for the 48.
multiple() {
  local name=$1
  shift
  run "$name" van_der_pol_50,batch_reactor shooting=multiple stages=10 "$@"
  if [ "$lotka" = yes ]; then
    run "$name" lotka_volterra_48 shooting=multiple stages=12 "$@"
  fi
}
lotka=yes
rm -f "$out"/*/summary.txt
for order in forward reverse second; do
  run "$order-single" $all "order=$order"
  multiple "$order-multiple" "order=$order"
  run "$order-stages" $all "order=$order" stages=2
  run "$order-step" $all "order=$order" initial_stepsize=0.02
done
run forward-errorcontrol $all strategy=errorcontrol
run reverse-errorcontrol $all order=reverse strategy=errorcontrol
run reverse-slsqp $all order=reverse optimizer=slsqp
# Lotka takes hundreds of iterations in these: the other two cover them.
lotka=no
run idas-single van_der_pol_50,batch_reactor integrator=idas
multiple idas-multiple integrator=idas
multiple forward-multiple-slsqp optimizer=slsqp
