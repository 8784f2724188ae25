// The host application object, as the libraries reach it: its wait cursor and its
// profile. A host constructs one CWinApp (usually for the whole run) and installs
// its wait cursor and profile store; the libraries find it through AfxGetApp.
#pragma once

#include "comm_export.h"
#include "profile_store.h"
#include "wait_cursor.h"

class COMM_API CWinApp {
public:
    // Becomes the current application object until destroyed.
    CWinApp();
    ~CWinApp();
    CWinApp(const CWinApp&) = delete;
    CWinApp& operator=(const CWinApp&) = delete;

    // Not owned; null removes it. Without a wait cursor the calls below do nothing.
    void SetWaitCursor(platform::WaitCursor* cursor) { m_pWaitCursor = cursor; }
    void BeginWaitCursor();
    void EndWaitCursor();

    // Not owned; null removes it. Without a store reads give the default and writes fail.
    void SetProfileStore(platform::ProfileStore* store) { m_pProfile = store; }
    unsigned int GetProfileInt(const char* section, const char* entry, int defaultValue);
    bool WriteProfileInt(const char* section, const char* entry, int value);

private:
    platform::WaitCursor* m_pWaitCursor = nullptr;
    platform::ProfileStore* m_pProfile = nullptr;
    CWinApp* m_pPrevious = nullptr;
};

// The current application object, or null when the host made none.
COMM_API CWinApp* AfxGetApp();
