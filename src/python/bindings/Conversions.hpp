#pragma once

// Casters of the strings, lists and dictionaries that the records hold. They stand in for
// nanobind's own (nanobind/stl/string.h, vector.h and map.h, which no file of the module may
// include besides this one) and accept and produce the same objects: a list field takes any
// sequence but str and bytes, its items fetched by index after the length was read once; a
// dictionary field takes any mapping, a repeated key keeping its first value.
//
// What differs is a conversion that runs out of memory. nanobind's casters convert inside
// noexcept functions, so a std::bad_alloc there ends the process, and a failed allocation of
// Python's is taken for an argument that does not fit (TypeError). These throw std::bad_alloc,
// which the call turns into MemoryError; nothing of the target changes.

#include <nanobind/nanobind.h>
#include <nanobind/stl/optional.h>

#include <map>
#include <new>
#include <string>
#include <utility>
#include <vector>

NAMESPACE_BEGIN(NB_NAMESPACE)
NAMESPACE_BEGIN(detail)

namespace ruvopy_conversion
{
// After a Python call failed: MemoryError is passed on as std::bad_alloc; any other error means
// that the object does not convert (false), and it is cleared.
inline bool refuseUnlessOutOfMemory()
{
  const bool outOfMemory = PyErr_ExceptionMatches(PyExc_MemoryError) != 0;
  PyErr_Clear();
  if (outOfMemory) {
    throw std::bad_alloc();
  }
  return false;
}

// The items of a sequence, as new references, fetched by index after the length was read once.
class SequenceItems
{
public:
  // False for str, bytes and objects without the sequence protocol (mappings, sets, iterators,
  // generators) and for a sequence whose length or items cannot be read.
  bool take(PyObject* sequence)
  {
    if (PyUnicode_Check(sequence) || PyBytes_Check(sequence) || !PySequence_Check(sequence)) {
      return false;
    }
    const Py_ssize_t size = PySequence_Size(sequence);
    if (size < 0) {
      return refuseUnlessOutOfMemory();
    }
    m_items.reserve(static_cast<std::size_t>(size));
    for (Py_ssize_t i = 0; i < size; ++i) {
      PyObject* item = PySequence_GetItem(sequence, i);
      if (item == nullptr) {
        return refuseUnlessOutOfMemory();
      }
      m_items.push_back(steal(item));
    }
    return true;
  }

  const std::vector<object>& items() const { return m_items; }

private:
  std::vector<object> m_items;
};
} // namespace ruvopy_conversion

template <>
struct type_caster<std::string>
{
  NB_TYPE_CASTER(std::string, const_name("str"))

  bool from_python(handle src, uint8_t, cleanup_list*)
  {
    Py_ssize_t size = 0;
    const char* text = PyUnicode_AsUTF8AndSize(src.ptr(), &size);
    if (text == nullptr) {
      return ruvopy_conversion::refuseUnlessOutOfMemory();
    }
    value.assign(text, static_cast<std::size_t>(size));
    return true;
  }

  static handle from_cpp(const std::string& value, rv_policy, cleanup_list*) noexcept
  {
    return PyUnicode_FromStringAndSize(value.data(), static_cast<Py_ssize_t>(value.size()));
  }
};

template <typename Type, typename Alloc>
struct type_caster<std::vector<Type, Alloc>>
{
  using List = std::vector<Type, Alloc>;
  using Caster = make_caster<Type>;

  NB_TYPE_CASTER(List, io_name(NB_TYPING_SEQUENCE, NB_TYPING_LIST) + const_name("[") + Caster::Name +
                           const_name("]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup)
  {
    ruvopy_conversion::SequenceItems sequence;
    if (!sequence.take(src.ptr())) {
      return false;
    }
    List converted;
    converted.reserve(sequence.items().size());
    Caster caster;
    flags = flags_for_local_caster<Type>(flags);
    for (const object& item : sequence.items()) {
      if (!caster.from_python(item, flags, cleanup) || !caster.template can_cast<Type>()) {
        return false;
      }
      converted.push_back(caster.operator cast_t<Type>());
    }
    value = std::move(converted);
    return true;
  }

  template <typename T>
  static handle from_cpp(T&& src, rv_policy policy, cleanup_list* cleanup)
  {
    object list = steal(PyList_New(static_cast<Py_ssize_t>(src.size())));
    if (!list.is_valid()) {
      return handle();
    }
    Py_ssize_t index = 0;
    for (auto&& element : src) {
      handle item = Caster::from_cpp(forward_like_<T>(element), policy, cleanup);
      if (!item.is_valid()) {
        return handle();
      }
      PyList_SetItem(list.ptr(), index++, item.ptr());
    }
    return list.release();
  }
};

template <typename K, typename V, typename Compare, typename Alloc>
struct type_caster<std::map<K, V, Compare, Alloc>>
{
  using Map = std::map<K, V, Compare, Alloc>;
  using KeyCaster = make_caster<K>;
  using ValueCaster = make_caster<V>;

  NB_TYPE_CASTER(Map, io_name(NB_TYPING_MAPPING, NB_TYPING_DICT) + const_name("[") + KeyCaster::Name +
                          const_name(", ") + ValueCaster::Name + const_name("]"))

  bool from_python(handle src, uint8_t flags, cleanup_list* cleanup)
  {
    object items = steal(PyMapping_Items(src.ptr()));
    if (!items.is_valid()) {
      return ruvopy_conversion::refuseUnlessOutOfMemory();
    }
    ruvopy_conversion::SequenceItems pairs;
    if (!pairs.take(items.ptr())) {
      return false;
    }
    Map converted;
    KeyCaster keyCaster;
    ValueCaster valueCaster;
    const uint8_t keyFlags = flags_for_local_caster<K>(flags);
    const uint8_t valueFlags = flags_for_local_caster<V>(flags);
    for (const object& pair : pairs.items()) {
      object key = steal(PySequence_GetItem(pair.ptr(), 0));
      object item = key.is_valid() ? steal(PySequence_GetItem(pair.ptr(), 1)) : object();
      if (!item.is_valid()) {
        return ruvopy_conversion::refuseUnlessOutOfMemory();
      }
      if (!keyCaster.from_python(key, keyFlags, cleanup) || !keyCaster.template can_cast<K>() ||
          !valueCaster.from_python(item, valueFlags, cleanup) || !valueCaster.template can_cast<V>()) {
        return false;
      }
      // A key given twice keeps its first value.
      converted.emplace(keyCaster.operator cast_t<K>(), valueCaster.operator cast_t<V>());
    }
    value = std::move(converted);
    return true;
  }

  template <typename T>
  static handle from_cpp(T&& src, rv_policy policy, cleanup_list* cleanup)
  {
    object result = steal(PyDict_New());
    if (!result.is_valid()) {
      return handle();
    }
    for (auto& entry : src) {
      object k = steal(KeyCaster::from_cpp(forward_like_<T>(entry.first), policy, cleanup));
      object v = steal(ValueCaster::from_cpp(forward_like_<T>(entry.second), policy, cleanup));
      if (!k.is_valid() || !v.is_valid() || PyDict_SetItem(result.ptr(), k.ptr(), v.ptr()) != 0) {
        return handle();
      }
    }
    return result.release();
  }
};

NAMESPACE_END(detail)
NAMESPACE_END(NB_NAMESPACE)
