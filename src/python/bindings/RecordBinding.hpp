#pragma once

// Binding of the record classes from their field tables.
//
// A nested record and each element of a list of records is handed to Python as a reference into
// its parent record, which it keeps alive. Assigning a list field, or a record that holds list
// fields, would free the storage of the old elements under the Python objects taken from them.
// Before such an assignment the old list is therefore taken out of the record whenever one of its
// elements still has a Python object: it moves, buffer and all, into a holder that those objects
// keep alive. They then behave as detached copies of the old elements; objects of nested records
// keep their identity and show the assigned values.

#include <nanobind/nanobind.h>

#include "python/bindings/Conversions.hpp"

#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "python/bindings/RecordFields.hpp"

namespace ruvopy
{
namespace nb = nanobind;

template <class T>
struct RecordList : std::false_type
{
};

template <BoundRecord E>
struct RecordList<std::vector<E>> : std::true_type
{
};

template <class R>
void releaseReferences(R& record);

// Takes the elements out of `list` into a holder kept alive by their live Python objects; `list`
// is left empty. Without live element objects nothing inside the list is referenced from Python
// (every object inside an element keeps that element's object alive), and the list stays.
template <class E>
void detachElements(std::vector<E>& list)
{
  std::vector<nb::object> live;
  for (const E& element : list) {
    nb::object object = nb::find(element);
    if (object.is_valid()) {
      live.push_back(std::move(object));
    }
  }
  if (live.empty()) {
    return;
  }
  auto* held = new std::vector<E>(std::move(list));
  list.clear();
  nb::capsule holder(held, [](void* p) noexcept { delete static_cast<std::vector<E>*>(p); });
  for (const nb::object& object : live) {
    nb::detail::keep_alive(object.ptr(), holder.ptr());
  }
}

template <class M>
void releaseMember(M& member)
{
  if constexpr (BoundRecord<M>) {
    releaseReferences(member);
  } else if constexpr (RecordList<M>::value) {
    detachElements(member);
  }
}

// Detaches the Python objects of every list element inside `record`, through nested records.
template <class R>
void releaseReferences(R& record)
{
  std::apply([&record](const auto&... field) { (releaseMember(record.*(field.member)), ...); }, Fields<R>::list);
}

// Copy-assigns a nested record in place; the value may lie inside the target.
template <class M>
void assignRecord(M& target, const M& value)
{
  M copy(value);
  releaseReferences(target);
  target = std::move(copy);
}

template <class E>
void assignList(std::vector<E>& target, std::vector<E>&& value)
{
  detachElements(target);
  target = std::move(value);
}

template <class R, class C, class M>
void bindField(nb::class_<R>& cls, const Field<C, M>& field)
{
  M C::*member = field.member;
  if constexpr (BoundRecord<M>) {
    cls.def_prop_rw(
        field.name, [member](R& record) -> M& { return record.*member; },
        [member](R& record, const M& value) { assignRecord(record.*member, value); });
  } else if constexpr (RecordList<M>::value) {
    cls.def_prop_rw(
        field.name, [member](R& record) -> M& { return record.*member; },
        [member](R& record, M value) { assignList(record.*member, std::move(value)); });
  } else if (field.doc != nullptr) {
    cls.def_rw(field.name, member, field.doc);
  } else {
    cls.def_rw(field.name, member);
  }
}

template <class R>
void bindFields(nb::class_<R>& cls)
{
  std::apply([&cls](const auto&... field) { (bindField(cls, field), ...); }, Fields<R>::list);
}

// True when the class of T is registered already, by an earlier run of the module body in this
// process: the class is then put into `m` as it is. nanobind's registry is process-wide and keeps
// a class while any module or instance refers to it (enumerations for good).
template <class T>
bool adoptRegistered(nb::module_& m, const char* name)
{
  const nb::handle registered = nb::type<T>();
  if (!registered.is_valid()) {
    return false;
  }
  m.attr(name) = registered;
  return true;
}

// A record class with only the argument-free constructor, under the name its field table gives.
template <class R>
void bindDefaultRecord(nb::module_& m)
{
  const char* name = Fields<R>::name;
  if (adoptRegistered<R>(m, name)) {
    return;
  }
  nb::class_<R> cls(m, name);
  cls.def(nb::init<>());
  bindFields(cls);
}

// A record class with validating constructors: `constructors` registers them in order, then the
// copy constructor follows.
template <class R, class Constructors>
void bindValidatedRecord(nb::module_& m, Constructors&& constructors)
{
  const char* name = Fields<R>::name;
  if (adoptRegistered<R>(m, name)) {
    return;
  }
  nb::class_<R> cls(m, name);
  constructors(cls);
  cls.def(nb::init<const R&>());
  bindFields(cls);
}

} // namespace ruvopy
