// CPortComboBox: the port selector, remembered per control in the application profile.
#include <vtx/comm.h>
#include <vtx/platform/app.h>

#include <cstdio>

namespace {
const char kSection[] = "PortNum";
constexpr int kPortCount = 10;
}  // namespace

const CRuntimeClass CPortComboBox::classCPortComboBox = {
    "CPortComboBox", sizeof(CPortComboBox), 0xFFFF, nullptr, &CComboBox::classCComboBox};

const AFX_MSGMAP* CPortComboBox::GetThisMessageMap() {
    // The reflected notification lets the control handle its own selection change; the all-zero
    // entry ends the table.
    static const AFX_MSGMAP_ENTRY entries[] = {
        {WM_REFLECT_BASE + WM_COMMAND, CBN_SELCHANGE, 0, 0,
         static_cast<AFX_PMSG>(&CPortComboBox::OnCbnSelchange)},
        {0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {&CComboBox::GetThisMessageMap, entries};
    return &map;
}

void CPortComboBox::PreSubclassWindow() {
    CComboBox::PreSubclassWindow();
    // Drops items already in the list, so that the ten ports do not appear twice.
    ResetContent();
    for (int i = 0; i < kPortCount; ++i) {
        char text[16];
        std::snprintf(text, sizeof text, "COM%d:", i + 1);
        // The item data is the 0-based port number: 0 for "COM1:", 9 for "COM10:".
        SetItemData(AddString(text), i);
    }
    // Comes last, because an item can be selected only once the list is filled.
    Restore();
}

// The profile key is built from the control ID, so ID 1001 gives "CPortComboBox1001". Controls
// that share an ID share the remembered port.
std::string CPortComboBox::GetStringId() {
    char id[32];
    std::snprintf(id, sizeof id, "CPortComboBox%d", GetDlgCtrlID());
    return id;
}

void CPortComboBox::Restore() {
    CWinApp* app = AfxGetApp();
    const unsigned int stored = app ? app->GetProfileInt(kSection, GetStringId().c_str(), 0) : 0;
    SetCurSel(static_cast<int>(stored));
}

void CPortComboBox::Store() {
    if (CWinApp* app = AfxGetApp())
        app->WriteProfileInt(kSection, GetStringId().c_str(), GetCurSel());
}

int CPortComboBox::GetCurr() { return GetCurSel(); }

void CPortComboBox::OnCbnSelchange() { Store(); }

int CPortComboBox::OnCmdMsg(unsigned int nID, int nCode, void* pExtra,
                            AFX_CMDHANDLERINFO* pHandlerInfo) {
    // The control's own handler runs first, so the new selection is stored before the parent hears
    // of it. The parent is told even when the control handled the message, and its answer is
    // dropped.
    const int handled = CComboBox::OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
    if (CWnd* parent = GetParent()) parent->OnCmdMsg(nID, nCode, pExtra, pHandlerInfo);
    return handled;
}
