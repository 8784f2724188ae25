// Command routing through message maps, run-time class records, and the combo box.
#include <vtx/platform/afxwin.h>

// Commands are looked up in a chain of message maps, from the target's own map towards its bases,
// and the first match is run or merely reported. The combo box keeps its items and selection in
// memory; SelectByUser turns a choice into such a command, while SetCurSel changes the selection
// silently. Class records link to their base's record, so ancestry is a walk by address in which a
// class counts as derived from itself.
bool CRuntimeClass::IsDerivedFrom(const CRuntimeClass* base) const {
    for (const CRuntimeClass* cls = this; cls; cls = cls->m_pBaseClass) {
        if (cls == base) return true;
    }
    return false;
}

const CRuntimeClass CCmdTarget::classCCmdTarget = {"CCmdTarget", sizeof(CCmdTarget), 0xFFFF,
                                                   nullptr, nullptr};
const CRuntimeClass CWnd::classCWnd = {"CWnd", sizeof(CWnd), 0xFFFF, nullptr,
                                       &CCmdTarget::classCCmdTarget};
const CRuntimeClass CComboBox::classCComboBox = {"CComboBox", sizeof(CComboBox), 0xFFFF, nullptr,
                                                 &CWnd::classCWnd};

const AFX_MSGMAP* CCmdTarget::GetThisMessageMap() {
    static const AFX_MSGMAP_ENTRY entries[] = {{0, 0, 0, 0, nullptr}};
    static const AFX_MSGMAP map = {nullptr, entries};
    return &map;
}

int CCmdTarget::OnCmdMsg(unsigned int nID, int nCode, void* /*pExtra*/,
                         AFX_CMDHANDLERINFO* pHandlerInfo) {
    // The low 16 bits carry the notification code and the high 16 the message: 0x01110001 splits
    // into code 1 and message 0x0111, while a plain 1 has message 0 and is taken as WM_COMMAND.
    const unsigned int code = static_cast<unsigned int>(nCode) & 0xFFFFu;
    unsigned int message = static_cast<unsigned int>(nCode) >> 16;
    if (message == 0) message = WM_COMMAND;
    for (const AFX_MSGMAP* map = GetMessageMap(); map;
         map = map->pfnGetBaseMap ? map->pfnGetBaseMap() : nullptr) {
        for (const AFX_MSGMAP_ENTRY* entry = map->lpEntries; entry->pfn; ++entry) {
            if (entry->nMessage != message || entry->nCode != code || nID < entry->nID ||
                nID > entry->nLastID)
                continue;
            // With pHandlerInfo the caller only learns who would handle the command: the handler
            // does not run, yet the result is still 1.
            if (pHandlerInfo) {
                pHandlerInfo->pTarget = this;
                pHandlerInfo->pmf = entry->pfn;
            } else {
                (this->*entry->pfn)();
            }
            return 1;
        }
    }
    return 0;
}

bool CWnd::SubclassDlgItem(unsigned int nID, CWnd* pParent) {
    m_nID = nID;
    m_pParent = pParent;
    // Called last, so that an override already sees the id and parent.
    PreSubclassWindow();
    return true;
}

void CComboBox::ResetContent() {
    m_items.clear();
    m_nCurSel = CB_ERR;
}

int CComboBox::AddString(const char* text) {
    m_items.push_back(Item{text ? text : "", 0});
    return GetCount() - 1;
}

int CComboBox::SetItemData(int index, intptr_t data) {
    if (index < 0 || index >= GetCount()) return CB_ERR;
    m_items[static_cast<size_t>(index)].data = data;
    return 0;
}

intptr_t CComboBox::GetItemData(int index) const {
    if (index < 0 || index >= GetCount()) return CB_ERR;
    return m_items[static_cast<size_t>(index)].data;
}

std::string CComboBox::GetLBText(int index) const {
    if (index < 0 || index >= GetCount()) return std::string();
    return m_items[static_cast<size_t>(index)].text;
}

int CComboBox::SetCurSel(int index) {
    m_nCurSel = (index >= 0 && index < GetCount()) ? index : CB_ERR;
    return m_nCurSel;
}

void CComboBox::SelectByUser(int index) {
    if (index < 0 || index >= GetCount()) return;
    m_nCurSel = index;
    // The reflected message goes out with ID 0, so a matching entry in the box's own map needs a
    // range that includes 0. If one handles it, the parent is not told.
    if (OnCmdMsg(0, MakeCmdCode(CBN_SELCHANGE, WM_REFLECT_BASE + WM_COMMAND), nullptr, nullptr))
        return;
    if (CWnd* parent = GetParent()) {
        parent->OnCmdMsg(m_nID, MakeCmdCode(CBN_SELCHANGE, WM_COMMAND), nullptr, nullptr);
    }
}
