// CArray<TYPE, ARG_TYPE>: the class library's growable array of values, as far as
// the device communication library uses it. Element access is range-checked.
#pragma once

#include <cstddef>
#include <utility>
#include <vector>

#include "afxexcept.h"

template <class TYPE, class ARG_TYPE = const TYPE&>
class CArray {
public:
    CArray() = default;

    int GetSize() const { return static_cast<int>(m_data.size()); }
    int GetCount() const { return GetSize(); }
    // Appends a default-constructed element, assigns newElement to it, returns its index.
    // The element is filled before the storage grows: newElement may be one of ours.
    int Add(ARG_TYPE newElement) {
        TYPE element;
        element = newElement;
        m_data.push_back(std::move(element));
        return GetSize() - 1;
    }
    // Element index; throws CInvalidArgException when index is outside 0..GetSize()-1.
    TYPE& ElementAt(int index) { return m_data[Checked(index)]; }
    const TYPE& ElementAt(int index) const { return m_data[Checked(index)]; }
    TYPE& operator[](int index) { return ElementAt(index); }
    const TYPE& operator[](int index) const { return ElementAt(index); }
    TYPE GetAt(int index) const { return ElementAt(index); }
    void RemoveAll() { m_data.clear(); }

private:
    size_t Checked(int index) const {
        if (index < 0 || static_cast<size_t>(index) >= m_data.size()) AfxThrowInvalidArgException();
        return static_cast<size_t>(index);
    }

    std::vector<TYPE> m_data;
};
