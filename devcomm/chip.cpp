// The device state model: chips with their names, attributes and port entries.
#include <vtx/telvaro.h>

#include <cstring>

CChip::CChip() : m_szName{}, m_nAttr(0), m_nPorts(0) {}

CChip::CChip(const unsigned char* record, unsigned char attr) : CChip() {
    std::memcpy(m_szName, record, 15);
    m_szName[15] = '\0';
    m_nAttr = attr;
}

bool CChip::AddPort(const CChipPort& port) {
    if (m_nPorts >= kMaxPorts) return false;
    m_Ports[m_nPorts++] = port;
    return true;
}
