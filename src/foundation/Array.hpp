#pragma once

#include <cstddef>
#include <cstring>
#include <stdexcept>
#include <type_traits>

namespace utils {

template <typename T> class WrappingArray;

// Contiguous buffer of size elements. An Array made by its own constructors owns its storage:
// it allocates max(size, 1) elements, so data is never null, and frees them when destroyed.
// Copies copy the elements; moves move the storage (a moved-from Array is empty and can be
// assigned to).
// A WrappingArray is an Array that presents memory owned elsewhere and frees nothing.
template <typename T>
class Array
{
  static_assert(std::is_trivially_copyable_v<T>, "utils::Array holds plain values");
  using Mutable = std::remove_const_t<T>;

public:
  T* data;
  unsigned size;

  // Elements left uninitialised.
  explicit Array(unsigned count) : data(allocate(count)), size(count) {}
  Array(unsigned count, const T& value) : data(nullptr), size(count)
  {
    Mutable* elements = allocate(count);
    for (unsigned k = 0; k < count; ++k) {
      elements[k] = value;
    }
    data = elements;
  }
  // count elements copied from source.
  template <typename P>
    requires(std::is_pointer_v<P> && std::is_convertible_v<P, const T*>)
  Array(unsigned count, P source) : data(copyOf(source, count)), size(count)
  {
  }
  Array(const Array& other) : data(copyOf(other.data, other.size)), size(other.size) {}
  Array(Array&& other) noexcept : data(other.data), size(other.size), m_owns(other.m_owns)
  {
    other.becomeEmpty();
  }

  // An owning Array takes the other's elements (and size); a view is written through and
  // must have the other's size.
  Array& operator=(const Array& other)
  {
    assign(other.data, other.size);
    return *this;
  }
  Array& operator=(Array&& other)
  {
    if (this == &other) {
      return *this;
    }
    if (m_owns && other.m_owns) {
      release();
      data = other.data;
      size = other.size;
      other.becomeEmpty();
    } else {
      assign(other.data, other.size);
    }
    return *this;
  }

  ~Array() { release(); }

  // A read-only view, so that an Array<double> is accepted as const Array<const double>&.
  operator WrappingArray<const T>() const
    requires(!std::is_const_v<T>)
  {
    return WrappingArray<const T>(size, data);
  }

protected:
  struct NonOwning {};
  Array(NonOwning, unsigned count, T* elements) noexcept
      : data(elements), size(count), m_owns(false)
  {
  }

  static Mutable* dummy() noexcept
  {
    static Mutable element{};
    return &element;
  }

private:
  static Mutable* allocate(unsigned count) { return new Mutable[count > 0 ? count : 1]; }
  static Mutable* copyOf(const T* source, unsigned count)
  {
    Mutable* elements = allocate(count);
    if (count > 0) {
      std::memcpy(elements, source, sizeof(T) * count);
    }
    return elements;
  }
  void release() noexcept
  {
    if (m_owns && data != dummy()) {
      delete[] const_cast<Mutable*>(data);
    }
  }
  // Moved-from state: owning nothing but the shared dummy, which is never freed.
  void becomeEmpty() noexcept
  {
    data = dummy();
    size = 0;
    m_owns = true;
  }
  void assign(const T* source, unsigned count)
  {
    if (source == data && count == size) {
      return;
    }
    if (m_owns && count != size) {
      Mutable* elements = copyOf(source, count);
      release();
      data = elements;
      size = count;
      return;
    }
    if (count != size) {
      throw std::length_error("utils::Array: assignment of a different size to a view");
    }
    if (!m_owns && std::is_const_v<T>) {
      throw std::logic_error("utils::Array: assignment to a read-only view");
    }
    if (count > 0) {
      std::memmove(const_cast<Mutable*>(data), source, sizeof(T) * count);
    }
  }

  bool m_owns = true;
};

// View of memory that another object owns, in the shape of an Array; frees nothing. Copying
// or assigning a WrappingArray copies the view, never the elements.
template <typename T>
class WrappingArray : public Array<T>
{
  using Base = Array<T>;

public:
  // Empty view of a static dummy element.
  WrappingArray() noexcept : Base(typename Base::NonOwning{}, 0, Base::dummy()) {}
  WrappingArray(unsigned count, T* elements) noexcept
      : Base(typename Base::NonOwning{}, count, elements)
  {
  }
  explicit WrappingArray(Array<T>& array) noexcept
      : Base(typename Base::NonOwning{}, array.size, array.data)
  {
  }
  template <typename U>
    requires(std::is_const_v<T> && std::is_same_v<const U, T>)
  explicit WrappingArray(const Array<U>& array) noexcept
      : Base(typename Base::NonOwning{}, array.size, array.data)
  {
  }
  WrappingArray(const WrappingArray& other) noexcept
      : Base(typename Base::NonOwning{}, other.size, other.data)
  {
  }
  WrappingArray& operator=(const WrappingArray& other) noexcept
  {
    this->data = other.data;
    this->size = other.size;
    return *this;
  }
  ~WrappingArray() {}
};

// n zeros from a: those of a small model by plain stores, since a call of memset costs more than
// they do.
inline void zeroFill(double* a, std::size_t n)
{
  switch (n) {
  case 4: a[3] = 0.0; [[fallthrough]];
  case 3: a[2] = 0.0; [[fallthrough]];
  case 2: a[1] = 0.0; [[fallthrough]];
  case 1: a[0] = 0.0; [[fallthrough]];
  case 0: return;
  default: std::memset(a, 0, n * sizeof(double));
  }
}

} // namespace utils
