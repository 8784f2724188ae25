// CByteArray: the class library's growable array of bytes, as far as the
// device communication library uses it.
#pragma once

#include <cstddef>
#include <vector>

#include "afxexcept.h"

class CByteArray {
public:
    CByteArray() = default;

    int GetSize() const { return static_cast<int>(m_data.size()); }
    int GetCount() const { return GetSize(); }
    // Element index; throws CInvalidArgException when index is outside 0..GetSize()-1.
    unsigned char GetAt(int index) const { return m_data[Checked(index)]; }
    unsigned char operator[](int index) const { return GetAt(index); }
    // Stores value at index, growing the array (new elements 0) when index is beyond it.
    void SetAtGrow(int index, unsigned char value) {
        if (index < 0) AfxThrowInvalidArgException();
        if (static_cast<size_t>(index) >= m_data.size()) m_data.resize(index + 1u, 0);
        m_data[index] = value;
    }
    int Add(unsigned char value) {
        m_data.push_back(value);
        return GetSize() - 1;
    }
    // New size (new elements 0); growBy is a storage hint, -1 for the default.
    void SetSize(int newSize, int growBy = -1) {
        (void)growBy;
        if (newSize < 0) AfxThrowInvalidArgException();
        m_data.resize(static_cast<size_t>(newSize), 0);
    }
    void RemoveAll() { m_data.clear(); }

private:
    size_t Checked(int index) const {
        if (index < 0 || static_cast<size_t>(index) >= m_data.size()) AfxThrowInvalidArgException();
        return static_cast<size_t>(index);
    }

    std::vector<unsigned char> m_data;
};
