// The application object: forwards to the host's wait cursor and profile store.
#include <vtx/platform/app.h>

namespace {
CWinApp* g_currentApp = nullptr;
}

CWinApp::CWinApp() : m_pPrevious(g_currentApp) { g_currentApp = this; }

CWinApp::~CWinApp() {
    // Only the current object hands back to its predecessor: with B created after A, destroying B
    // makes A current again, while destroying A first leaves B current.
    if (g_currentApp == this) g_currentApp = m_pPrevious;
}

void CWinApp::BeginWaitCursor() {
    if (m_pWaitCursor) m_pWaitCursor->Begin();
}

void CWinApp::EndWaitCursor() {
    if (m_pWaitCursor) m_pWaitCursor->End();
}

unsigned int CWinApp::GetProfileInt(const char* section, const char* entry, int defaultValue) {
    // The default passes through the unsigned return type, so -1 comes back as UINT_MAX.
    if (!m_pProfile) return static_cast<unsigned int>(defaultValue);
    return static_cast<unsigned int>(m_pProfile->GetInt(section, entry, defaultValue));
}

bool CWinApp::WriteProfileInt(const char* section, const char* entry, int value) {
    return m_pProfile && m_pProfile->WriteInt(section, entry, value);
}

CWinApp* AfxGetApp() { return g_currentApp; }
