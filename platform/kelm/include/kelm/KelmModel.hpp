#pragma once

// Turns one templated residual function into a compiled model library with the 16 exported
// functions. A model is a struct (best in an anonymous namespace) with
//
//   static constexpr int numEquations, numStates, numParameters, numConditions;
//   static std::vector<std::string> stateNames();      // reported by get_var_names
//   static std::vector<std::string> parameterNames();  // reported by get_par_names
//   static void initialValues(double* x, double* p);   // start values (arrays arrive zeroed)
//   template <class T>
//   static void residuals(T* res, const T* der_x, const T* x, const T* p, const int* conditions);
//
// and, when numConditions > 0,
//
//   static void switchingFunctions(double* values, const double* der_x, const double* x,
//                                  const double* p);
//   static void modes(int* conditions, const double* der_x, const double* x, const double* p);
//
// A model may also give one equation alone,
//
//   template <class T, class In>
//   static T equation(int k, In der_x, In x, In p, const int* conditions);
//
// whose inputs are read by operator[] as values of T; res_block and t1_res_block then evaluate the
// block's equations only, so that a block costs its own equations, not the model. Its arithmetic
// for equation k must be that of residuals (best: residuals calls it for every k).
//
// modes is optional: without it condition i is in mode 1 while switching function i is positive,
// else in mode 0. residuals is evaluated over double, kelm::Dual<double> (tangents),
// kelm::Rev<double> (adjoints, by one recording and one backward sweep of its tape),
// kelm::Rev2 (tangent over adjoint, from one recording with second partials) and jsp
// (sparsity); call math functions unqualified after `using std::exp;` and so on, so that the
// overloads of each type are found. The residual over jsp must touch exactly the variables each
// equation uses in the given mode.
//
// An adjoint costs about as much as 15 residual evaluations, a tangent over adjoint about as much
// as 15 tangent evaluations, whatever the number of inputs (bench/dense_row_jacobian); further
// tangents over adjoints at the same point reuse the recording and cost two tape passes each. The tapes
// come from a pool of the library, one per concurrent call, and keep their size: after the first
// calls nothing is allocated. Defining KELM_ADJOINTS_BY_TANGENT_SWEEPS exports the reference
// implementations instead (one tangent sweep, or one nested-dual sweep, per input), which the
// tests compare with.
//
// KELM_EXPORT_MODEL(Model) exports all 16 functions; KELM_EXPORT_<symbol>(Model) exports one, so
// that a library can leave symbols out.

#include "kelm/Dual.hpp"
#include "kelm/Reverse.hpp"
#include "kelm/Reverse2.hpp"
#include "modelbase/jsp.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace kelm {

template <class M>
struct Exports {
  static constexpr int NE = M::numEquations;
  static constexpr int NX = M::numStates;
  static constexpr int NP = M::numParameters;
  static constexpr int NC = M::numConditions;
  static constexpr int NIN = 2 * NX + NP;  // inputs in the order der_x, x, p

  using D1 = Dual<double>;
  using D2 = Dual<D1>;

  static void get_num_eqns(int& n) { n = NE; }
  static void get_num_vars(int& n) { n = NX; }
  static void get_num_pars(int& n) { n = NP; }
  static void get_num_cond(int& n) { n = NC; }

  static void get_var_names(std::vector<std::string>* names)
  {
    for (const std::string& s : M::stateNames()) names->push_back(s);
  }

  static void get_par_names(std::vector<std::string>* names)
  {
    for (const std::string& s : M::parameterNames()) names->push_back(s);
  }

  static void init(double* x, double* p) { M::initialValues(x, p); }

  static void res(double* res, const double* der_x, const double* x, const double* p,
                  const int* conditions)
  {
    M::template residuals<double>(res, der_x, x, p, conditions);
  }

  static constexpr bool byEquation =
      requires(const double* in, const int* conditions) { M::template equation<double>(0, in, in, in, conditions); };

  // The inputs of one tangent evaluation, read as dual numbers where an equation asks for them.
  struct TangentInputs {
    const double* value;
    const double* tangent;
    D1 operator[](int i) const { return D1(value[i], tangent[i]); }
  };

  static void res_block(double* res, const double* der_x, const double* x, const double* p,
                        const int* conditions, int n_blk, const int* equations)
  {
    if constexpr (byEquation) {
      for (int k = 0; k < n_blk; ++k) res[k] = M::template equation<double>(equations[k], der_x, x, p, conditions);
    } else {
      std::array<double, NE> all{};
      M::template residuals<double>(all.data(), der_x, x, p, conditions);
      for (int k = 0; k < n_blk; ++k) res[k] = all[equations[k]];
    }
  }

  static void res_cond(double* values, const double* der_x, const double* x, const double* p)
  {
    if constexpr (NC > 0) M::switchingFunctions(values, der_x, x, p);
  }

  static void eval_cond(int* conditions, const double* der_x, const double* x, const double* p)
  {
    if constexpr (NC > 0) {
      if constexpr (requires { M::modes(conditions, der_x, x, p); }) {
        M::modes(conditions, der_x, x, p);
      } else {
        std::array<double, NC> values{};
        M::switchingFunctions(values.data(), der_x, x, p);
        for (int i = 0; i < NC; ++i) conditions[i] = values[i] > 0.0 ? 1 : 0;
      }
    }
  }

  // Residuals over dual numbers whose tangents are t1_der_x, t1_x, t1_p.
  static void tangent(std::array<D1, NE>& r, const double* der_x, const double* t1_der_x,
                      const double* x, const double* t1_x, const double* p, const double* t1_p,
                      const int* conditions)
  {
    std::array<D1, NX> dx, xx;
    std::array<D1, NP> pp;
    for (int i = 0; i < NX; ++i) {
      dx[i] = D1(der_x[i], t1_der_x[i]);
      xx[i] = D1(x[i], t1_x[i]);
    }
    for (int j = 0; j < NP; ++j) pp[j] = D1(p[j], t1_p[j]);
    M::template residuals<D1>(r.data(), dx.data(), xx.data(), pp.data(), conditions);
  }

  static void t1_res(double* res, double* t1_res, const double* der_x, const double* t1_der_x,
                     const double* x, const double* t1_x, const double* p, const double* t1_p,
                     const int* conditions)
  {
    std::array<D1, NE> r;
    tangent(r, der_x, t1_der_x, x, t1_x, p, t1_p, conditions);
    for (int k = 0; k < NE; ++k) {
      res[k] = r[k].v;
      t1_res[k] = r[k].d;
    }
  }

  static void t1_res_block(double* res, double* t1_res, const double* der_x,
                           const double* t1_der_x, const double* x, const double* t1_x,
                           const double* p, const double* t1_p, const int* conditions, int n_blk,
                           const int* equations)
  {
    if constexpr (byEquation) {
      const TangentInputs dx{der_x, t1_der_x};
      const TangentInputs xx{x, t1_x};
      const TangentInputs pp{p, t1_p};
      for (int k = 0; k < n_blk; ++k) {
        const D1 r = M::template equation<D1>(equations[k], dx, xx, pp, conditions);
        res[k] = r.v;
        t1_res[k] = r.d;
      }
    } else {
      std::array<D1, NE> r;
      tangent(r, der_x, t1_der_x, x, t1_x, p, t1_p, conditions);
      for (int k = 0; k < n_blk; ++k) {
        res[k] = r[equations[k]].v;
        t1_res[k] = r[equations[k]].d;
      }
    }
  }

  // Adjoint: a1_in[j] += sum_k a1_res[k] dF_k/d in_j, by one recording of the residuals and one
  // backward sweep.
  static void a1_res(double* res, const double* a1_res, const double* der_x, double* a1_der_x,
                     const double* x, double* a1_x, const double* p, double* a1_p,
                     const int* conditions)
  {
#ifdef KELM_ADJOINTS_BY_TANGENT_SWEEPS
    a1_res_by_sweeps(res, a1_res, der_x, a1_der_x, x, a1_x, p, a1_p, conditions);
#else
    Lease<double> lease;
    Recording<double>& w = *lease.recording;
    w.record([&](int j) { return input(der_x, x, p, j); }, conditions);
    Tape<double>& t = w.tape;
    t.startSweep();
    for (int k = 0; k < NE; ++k) {
      res[k] = w.out[k].v;
      t.seed(w.out[k], a1_res[k]);
    }
    t.sweep(NIN + 1);
    const int in = w.in[0].i;
    eachInput([&](int j, double& v) { v += t.adjoint(in + j); }, a1_der_x, a1_x, a1_p);
#endif
  }

  // Tangent over adjoint: the residuals recorded with their second partials (Reverse2.hpp), one
  // first-order sweep seeded with a1_res, the tangents along t2 and the backward sweep of the
  // adjoint tangents seeded with t2_a1_res give a1_in and t2_a1_in. The recording and the
  // first-order sweep are kept: a call at the same point (der_x, x, p, conditions) records
  // nothing, one with the same a1_res as well sweeps only along its own direction.
  static void t2_a1_res(double* res, double* t2_res, const double* a1_res,
                        const double* t2_a1_res, const double* der_x, const double* t2_der_x,
                        double* a1_der_x, double* t2_a1_der_x, const double* x,
                        const double* t2_x, double* a1_x, double* t2_a1_x, const double* p,
                        const double* t2_p, double* a1_p, double* t2_a1_p,
                        const int* conditions)
  {
#ifdef KELM_ADJOINTS_BY_TANGENT_SWEEPS
    t2_a1_res_by_sweeps(res, t2_res, a1_res, t2_a1_res, der_x, t2_der_x, a1_der_x, t2_a1_der_x, x,
                        t2_x, a1_x, t2_a1_x, p, t2_p, a1_p, t2_a1_p, conditions);
#else
    SecondOrderLease lease(der_x, x, p, conditions);
    SecondOrderRecording& w = *lease.recording;
    Tape2& t = w.tape;
    if (!lease.samePoint) {
      w.record([&](int j) { return input(der_x, x, p, j); }, der_x, x, p, conditions);
    }
    // The first-order adjoints depend on the weights a1_res alone: one sweep serves every
    // direction at this point.
    if (!w.sweptFor(a1_res)) {
      w.sweep(a1_res);
    }
    const int in = w.in[0].i;
    t.startTangents();
    eachInput([&](int j, double v) { t.setTangent(in + j, v); }, t2_der_x, t2_x, t2_p);
    t.tangentSweep(NIN + 1);
    t.startAdjointTangents();
    for (int k = 0; k < NE; ++k) {
      res[k] = w.out[k].v;
      t2_res[k] = t.tangent(w.out[k].i);
      t.seedAdjointTangent(w.out[k], t2_a1_res[k]);
    }
    t.adjointTangentSweep(NIN + 1);
    eachInput([&](int j, double& v) { v += t.adjoint(in + j); }, a1_der_x, a1_x, a1_p);
    eachInput([&](int j, double& v) { v += t.adjointTangent(in + j); }, t2_a1_der_x, t2_a1_x, t2_a1_p);
#endif
  }

  // Reference adjoint by one tangent sweep per input: a1_in[j] += sum_k a1_res[k] dF_k/d in_j.
  static void a1_res_by_sweeps(double* res, const double* a1_res, const double* der_x,
                               double* a1_der_x, const double* x, double* a1_x, const double* p,
                               double* a1_p, const int* conditions)
  {
    std::array<D1, NX> dx, xx;
    std::array<D1, NP> pp;
    for (int i = 0; i < NX; ++i) {
      dx[i] = D1(der_x[i]);
      xx[i] = D1(x[i]);
    }
    for (int j = 0; j < NP; ++j) pp[j] = D1(p[j]);
    std::array<double, NE> all{};
    M::template residuals<double>(all.data(), der_x, x, p, conditions);
    for (int k = 0; k < NE; ++k) res[k] = all[k];

    std::array<D1, NE> r;
    for (int j = 0; j < NIN; ++j) {
      D1& seed = input(dx.data(), xx.data(), pp.data(), j);
      seed.d = 1.0;
      M::template residuals<D1>(r.data(), dx.data(), xx.data(), pp.data(), conditions);
      seed.d = 0.0;
      double sum = 0.0;
      for (int k = 0; k < NE; ++k) sum += a1_res[k] * r[k].d;
      output(a1_der_x, a1_x, a1_p, j) += sum;
    }
  }

  // Reference tangent over adjoint by nested duals: the outer tangent carries the input column,
  // the inner one the direction t2.
  static void t2_a1_res_by_sweeps(double* res, double* t2_res, const double* a1_res,
                                  const double* t2_a1_res, const double* der_x,
                                  const double* t2_der_x, double* a1_der_x, double* t2_a1_der_x,
                                  const double* x, const double* t2_x, double* a1_x,
                                  double* t2_a1_x, const double* p, const double* t2_p,
                                  double* a1_p, double* t2_a1_p, const int* conditions)
  {
    {
      std::array<D1, NE> r;
      tangent(r, der_x, t2_der_x, x, t2_x, p, t2_p, conditions);
      for (int k = 0; k < NE; ++k) {
        res[k] = r[k].v;
        t2_res[k] = r[k].d;
      }
    }
    std::array<D2, NX> dx, xx;
    std::array<D2, NP> pp;
    for (int i = 0; i < NX; ++i) {
      dx[i] = D2(D1(der_x[i], t2_der_x[i]), D1(0.0));
      xx[i] = D2(D1(x[i], t2_x[i]), D1(0.0));
    }
    for (int j = 0; j < NP; ++j) pp[j] = D2(D1(p[j], t2_p[j]), D1(0.0));

    std::array<D2, NE> r;
    for (int j = 0; j < NIN; ++j) {
      D2& seed = input(dx.data(), xx.data(), pp.data(), j);
      seed.d = D1(1.0);
      M::template residuals<D2>(r.data(), dx.data(), xx.data(), pp.data(), conditions);
      seed.d = D1(0.0);
      double a1 = 0.0;
      double t2a1 = 0.0;
      for (int k = 0; k < NE; ++k) {
        a1 += a1_res[k] * r[k].d.v;
        t2a1 += t2_a1_res[k] * r[k].d.v + a1_res[k] * r[k].d.d;
      }
      output(a1_der_x, a1_x, a1_p, j) += a1;
      output(t2_a1_der_x, t2_a1_x, t2_a1_p, j) += t2a1;
    }
  }

  static void jsp_res(jsp* res, const jsp* der_x, const jsp* x, const jsp* p, const int* conditions)
  {
    M::template residuals<jsp>(res, der_x, x, p, conditions);
  }

private:
  // f(j, element j of the inputs) along der_x, x, p: the inputs j = 0 .. NIN - 1 in three plain loops.
  template <class F, class T>
  KELM_INLINE static void eachInput(F f, T* dx, T* xx, T* pp)
  {
    for (int i = 0; i < NX; ++i) f(i, dx[i]);
    for (int i = 0; i < NX; ++i) f(NX + i, xx[i]);
    for (int i = 0; i < NP; ++i) f(2 * NX + i, pp[i]);
  }

  template <class T>
  static T& input(T* dx, T* xx, T* pp, int j)
  {
    if (j < NX) return dx[j];
    if (j < 2 * NX) return xx[j - NX];
    return pp[j - 2 * NX];
  }

  // The lock of a shard, held for a few instructions (taking or returning one recording) and
  // rarely wanted by two threads at once: a test-and-set lock, a thread that finds it taken
  // yields. Two calls of std::mutex cost more than a tangent sweep of a small model.
  struct ShardLock {
    std::atomic<bool> taken{false};
    void lock()
    {
      while (taken.exchange(true, std::memory_order_acquire)) {
        while (taken.load(std::memory_order_relaxed)) std::this_thread::yield();
      }
    }
    void unlock() { taken.store(false, std::memory_order_release); }
  };

  // The residuals recorded over Rev<V>: the inputs der_x, x, p are tape positions 1 .. NIN.
  template <class V>
  struct Recording {
    Tape<V> tape;
    std::vector<Rev<V>> in;
    std::vector<Rev<V>> out;

    template <class Value>
    void record(Value value, const int* conditions)
    {
      tape.clear();
      in.resize(NIN);
      for (int j = 0; j < NIN; ++j) in[j] = tape.variable(value(j));
      out.assign(NE, Rev<V>());
      M::template residuals<Rev<V>>(out.data(), in.data(), in.data() + NX, in.data() + 2 * NX,
                                    conditions);
    }
  };

  // Recordings of type R not in use, in shards chosen by the calling thread. Concurrent calls
  // each take one of their own; threads on other shards never wait for each other's lock, and a
  // thread finds there the recording it used last, unless a thread of the same shard took it. A
  // recording is kept for reuse, with its capacity, until the library is unloaded.
  template <class R>
  struct Pool {
    ShardLock lock;
    std::vector<std::unique_ptr<R>> idle;  // capacity: every recording the shard ever made
    std::size_t made = 0;

    // The last idle recording, or a new one; the caller holds the lock.
    std::unique_ptr<R> takeLocked()
    {
      if (!idle.empty()) {
        std::unique_ptr<R> r = std::move(idle.back());
        idle.pop_back();
        return r;
      }
      // Room to take every recording back first, so that returning one never allocates.
      idle.reserve(made + 1);
      std::unique_ptr<R> r = std::make_unique<R>();
      ++made;
      return r;
    }
    void giveBack(std::unique_ptr<R> r)
    {
      std::lock_guard<ShardLock> held(lock);
      idle.push_back(std::move(r));
    }
  };

  static constexpr std::size_t kShards = 64;

  template <class R>
  static Pool<R>& pool()
  {
    static std::array<Pool<R>, kShards> shards;
    // The thread's shard, chosen once per thread.
    thread_local Pool<R>* const shard = &shards[shardOf(std::this_thread::get_id())];
    return *shard;
  }

  // The thread's id mixed (its low bits are those of an aligned address).
  static std::size_t shardOf(std::thread::id id)
  {
    std::uint64_t h = std::hash<std::thread::id>{}(id);
    h ^= h >> 33;
    h *= 0xff51afd7ed558ccdULL;
    h ^= h >> 33;
    return static_cast<std::size_t>(h % kShards);
  }

  // A recording for the duration of one call, back to its shard afterwards (also when the
  // residuals throw).
  template <class V>
  struct Lease {
    std::unique_ptr<Recording<V>> recording;
    Pool<Recording<V>>& p = pool<Recording<V>>();

    Lease()
    {
      std::lock_guard<ShardLock> held(p.lock);
      recording = p.takeLocked();
    }
    ~Lease() { p.giveBack(std::move(recording)); }
    Lease(const Lease&) = delete;
    Lease& operator=(const Lease&) = delete;
  };

  // The residuals recorded over Rev2 with the point they were recorded at, and the weights of the
  // last first-order sweep. `recorded` and `swept` are cleared before the work they stand for, so
  // a recording or sweep that throws leaves nothing to reuse.
  struct SecondOrderRecording {
    Tape2 tape;
    std::vector<Rev2> in;
    std::vector<Rev2> out;
    std::vector<double> point;      // der_x, x, p
    std::vector<int> pointConditions;
    std::vector<double> weights;    // a1_res of the last sweep
    bool recorded = false;
    bool swept = false;

    bool recordedAt(const double* der_x, const double* x, const double* p, const int* conditions) const
    {
      return recorded && sameBits(point.data(), der_x, NX) && sameBits(point.data() + NX, x, NX) &&
             sameBits(point.data() + 2 * NX, p, NP) &&
             (NC == 0 || std::memcmp(pointConditions.data(), conditions, sizeof(int) * NC) == 0);
    }

    template <class Value>
    void record(Value value, const double* der_x, const double* x, const double* p, const int* conditions)
    {
      recorded = false;
      swept = false;
      tape.clear();
      in.resize(NIN);
      for (int j = 0; j < NIN; ++j) in[j] = tape.variable(value(j));
      out.assign(NE, Rev2());
      M::template residuals<Rev2>(out.data(), in.data(), in.data() + NX, in.data() + 2 * NX, conditions);
      point.resize(NIN);
      std::copy(der_x, der_x + NX, point.begin());
      std::copy(x, x + NX, point.begin() + NX);
      std::copy(p, p + NP, point.begin() + 2 * NX);
      pointConditions.assign(conditions, conditions + NC);
      recorded = true;
    }

    bool sweptFor(const double* a1_res) const { return swept && sameBits(weights.data(), a1_res, NE); }

    void sweep(const double* a1_res)
    {
      swept = false;
      tape.startSweep();
      for (int k = 0; k < NE; ++k) tape.seed(out[k], a1_res[k]);
      tape.sweep(NIN + 1);
      weights.assign(a1_res, a1_res + NE);
      swept = true;
    }

    // Bitwise: a NaN matches itself, and -0.0 and 0.0 differ (a new recording, never a wrong one).
    static bool sameBits(const double* a, const double* b, int n)
    {
      return n == 0 || std::memcmp(a, b, sizeof(double) * static_cast<std::size_t>(n)) == 0;
    }
  };

  // A second-order recording for one call: the idle one of the thread's shard recorded at the
  // given point when there is one (samePoint), else any idle one there or a new one; back to the
  // shard afterwards.
  struct SecondOrderLease {
    std::unique_ptr<SecondOrderRecording> recording;
    bool samePoint = false;
    Pool<SecondOrderRecording>& pool = Exports::pool<SecondOrderRecording>();

    SecondOrderLease(const double* der_x, const double* x, const double* p, const int* conditions)
    {
      std::lock_guard<ShardLock> held(pool.lock);
      for (auto it = pool.idle.rbegin(); it != pool.idle.rend(); ++it) {
        if ((*it)->recordedAt(der_x, x, p, conditions)) {
          recording = std::move(*it);
          pool.idle.erase(std::next(it).base());
          samePoint = true;
          return;
        }
      }
      recording = pool.takeLocked();
    }
    ~SecondOrderLease() { pool.giveBack(std::move(recording)); }
    SecondOrderLease(const SecondOrderLease&) = delete;
    SecondOrderLease& operator=(const SecondOrderLease&) = delete;
  };

  static double& output(double* a1_der_x, double* a1_x, double* a1_p, int j)
  {
    if (j < NX) return a1_der_x[j];
    if (j < 2 * NX) return a1_x[j - NX];
    return a1_p[j - 2 * NX];
  }
};

}  // namespace kelm

#define KELM_API extern "C" __attribute__((visibility("default")))

#define KELM_EXPORT_get_num_eqns(M) \
  KELM_API void get_num_eqns(int& n_eq) { kelm::Exports<M>::get_num_eqns(n_eq); }
#define KELM_EXPORT_get_num_vars(M) \
  KELM_API void get_num_vars(int& n_x) { kelm::Exports<M>::get_num_vars(n_x); }
#define KELM_EXPORT_get_num_pars(M) \
  KELM_API void get_num_pars(int& n_p) { kelm::Exports<M>::get_num_pars(n_p); }
#define KELM_EXPORT_get_num_cond(M) \
  KELM_API void get_num_cond(int& n_c) { kelm::Exports<M>::get_num_cond(n_c); }
#define KELM_EXPORT_get_var_names(M)                      \
  KELM_API void get_var_names(std::vector<std::string>* names) \
  {                                                        \
    kelm::Exports<M>::get_var_names(names);                \
  }
#define KELM_EXPORT_get_par_names(M)                      \
  KELM_API void get_par_names(std::vector<std::string>* names) \
  {                                                        \
    kelm::Exports<M>::get_par_names(names);                \
  }
#define KELM_EXPORT_init(M)                                              \
  KELM_API void init(double* x, double* p, int& /*n_x*/, int& /*n_p*/, int& /*n_c*/) \
  {                                                                      \
    kelm::Exports<M>::init(x, p);                                        \
  }
#define KELM_EXPORT_res(M)                                                                   \
  KELM_API void res(double* res, double* der_x, double* x, double* p, int* /*work*/,        \
                    int* /*locks*/, int* conditions, int& /*n_x*/, int& /*n_p*/, int& /*n_c*/) \
  {                                                                                          \
    kelm::Exports<M>::res(res, der_x, x, p, conditions);                                     \
  }
#define KELM_EXPORT_res_cond(M)                                                         \
  KELM_API void res_cond(double* values, double* der_x, double* x, double* p, int& /*n_x*/, \
                         int& /*n_p*/, int& /*n_c*/)                                   \
  {                                                                                     \
    kelm::Exports<M>::res_cond(values, der_x, x, p);                                    \
  }
#define KELM_EXPORT_eval_cond(M)                                                           \
  KELM_API void eval_cond(int* conditions, double* der_x, double* x, double* p, int& /*n_x*/, \
                          int& /*n_p*/, int& /*n_c*/)                                     \
  {                                                                                        \
    kelm::Exports<M>::eval_cond(conditions, der_x, x, p);                                  \
  }
#define KELM_EXPORT_res_block(M)                                                              \
  KELM_API void res_block(double* res, double* der_x, double* x, double* p, int* /*work*/,   \
                          int* /*locks*/, int* conditions, int& /*n_x*/, int& /*n_p*/,       \
                          int& /*n_c*/, int& n_blk, int* equations)                          \
  {                                                                                           \
    kelm::Exports<M>::res_block(res, der_x, x, p, conditions, n_blk, equations);              \
  }
#define KELM_EXPORT_t1_res_block(M)                                                            \
  KELM_API void t1_res_block(double* res, double* t1_res, double* der_x, double* t1_der_x,    \
                             double* x, double* t1_x, double* p, double* t1_p, int* /*work*/, \
                             int* /*locks*/, int* conditions, int& /*n_x*/, int& /*n_p*/,     \
                             int& /*n_c*/, int& n_blk, int* equations)                        \
  {                                                                                            \
    kelm::Exports<M>::t1_res_block(res, t1_res, der_x, t1_der_x, x, t1_x, p, t1_p, conditions, \
                                   n_blk, equations);                                          \
  }
#define KELM_EXPORT_a1_res(M)                                                                 \
  KELM_API void a1_res(int /*mode*/, double* res, double* a1_res, double* der_x,             \
                       double* a1_der_x, double* x, double* a1_x, double* p, double* a1_p,   \
                       int* /*work*/, int* /*locks*/, int* conditions, int& /*n_x*/,         \
                       int& /*n_p*/, int& /*n_c*/)                                           \
  {                                                                                           \
    kelm::Exports<M>::a1_res(res, a1_res, der_x, a1_der_x, x, a1_x, p, a1_p, conditions);    \
  }
#define KELM_EXPORT_t1_res(M)                                                                \
  KELM_API void t1_res(double* res, double* t1_res, double* der_x, double* t1_der_x,        \
                       double* x, double* t1_x, double* p, double* t1_p, int* /*work*/,     \
                       int* /*locks*/, int* conditions, int& /*n_x*/, int& /*n_p*/,         \
                       int& /*n_c*/)                                                        \
  {                                                                                          \
    kelm::Exports<M>::t1_res(res, t1_res, der_x, t1_der_x, x, t1_x, p, t1_p, conditions);   \
  }
#define KELM_EXPORT_t2_a1_res(M)                                                               \
  KELM_API void t2_a1_res(int /*mode*/, double* res, double* t2_res, double* a1_res,          \
                          double* t2_a1_res, double* der_x, double* t2_der_x, double* a1_der_x, \
                          double* t2_a1_der_x, double* x, double* t2_x, double* a1_x,         \
                          double* t2_a1_x, double* p, double* t2_p, double* a1_p,             \
                          double* t2_a1_p, int* /*work*/, int* /*locks*/, int* conditions,    \
                          int& /*n_x*/, int& /*n_p*/, int& /*n_c*/)                           \
  {                                                                                            \
    kelm::Exports<M>::t2_a1_res(res, t2_res, a1_res, t2_a1_res, der_x, t2_der_x, a1_der_x,     \
                                t2_a1_der_x, x, t2_x, a1_x, t2_a1_x, p, t2_p, a1_p, t2_a1_p,   \
                                conditions);                                                   \
  }
#define KELM_EXPORT_jsp_res(M)                                                                \
  KELM_API void jsp_res(jsp* res, jsp* der_x, jsp* x, jsp* p, int* /*work*/, int* /*locks*/, \
                        int* conditions, int& /*n_x*/, int& /*n_p*/, int& /*n_c*/)           \
  {                                                                                           \
    kelm::Exports<M>::jsp_res(res, der_x, x, p, conditions);                                  \
  }

#define KELM_EXPORT_MODEL(M)     \
  KELM_EXPORT_get_num_eqns(M)    \
  KELM_EXPORT_get_num_vars(M)    \
  KELM_EXPORT_get_num_pars(M)    \
  KELM_EXPORT_get_num_cond(M)    \
  KELM_EXPORT_get_var_names(M)   \
  KELM_EXPORT_get_par_names(M)   \
  KELM_EXPORT_init(M)            \
  KELM_EXPORT_res(M)             \
  KELM_EXPORT_res_cond(M)        \
  KELM_EXPORT_eval_cond(M)       \
  KELM_EXPORT_res_block(M)       \
  KELM_EXPORT_t1_res_block(M)    \
  KELM_EXPORT_a1_res(M)          \
  KELM_EXPORT_t1_res(M)          \
  KELM_EXPORT_t2_a1_res(M)       \
  KELM_EXPORT_jsp_res(M)
