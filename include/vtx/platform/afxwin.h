// The least of the window class library that the port selector control needs:
// command targets with message maps and run-time class records, windows with a
// numeric control ID and a parent, and a drop-down list (combo box).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "comm_export.h"

class CCmdTarget;
class CWnd;

// Window messages and notification codes, with their Win32 values.
constexpr unsigned int WM_COMMAND = 0x0111;
constexpr unsigned int WM_REFLECT_BASE = 0xBC00;  // a notification reflected to its control
constexpr unsigned int CBN_SELCHANGE = 1;
constexpr int CB_ERR = -1;

// The nCode argument of OnCmdMsg: notification code in the low 16 bits, the message in
// the high 16 bits (0 means WM_COMMAND).
constexpr int MakeCmdCode(unsigned int notifyCode, unsigned int message) {
    return static_cast<int>((notifyCode & 0xFFFFu) | ((message & 0xFFFFu) << 16));
}

// Run-time class record: the class's name and its base, for dynamic type checks.
struct COMM_API CRuntimeClass {
    const char* m_lpszClassName;
    int m_nObjectSize;
    unsigned int m_wSchema;              // 0xFFFF: not serialisable
    CCmdTarget* (*m_pfnCreateObject)();  // null: not creatable by name
    const CRuntimeClass* m_pBaseClass;   // null for the root

    bool IsDerivedFrom(const CRuntimeClass* base) const;
};

// A message handler taking and returning nothing, called on the target that owns the map.
using AFX_PMSG = void (CCmdTarget::*)();

// One message map entry: the handler for message nMessage with notification code nCode
// from control IDs nID to nLastID. A map's entries end with an entry whose pfn is null.
struct AFX_MSGMAP_ENTRY {
    unsigned int nMessage;
    unsigned int nCode;
    unsigned int nID;
    unsigned int nLastID;
    AFX_PMSG pfn;
};

struct AFX_MSGMAP {
    const AFX_MSGMAP* (*pfnGetBaseMap)();  // null for the root's map
    const AFX_MSGMAP_ENTRY* lpEntries;
};

// Filled by OnCmdMsg instead of calling the handler when the caller only asks who
// would handle a command.
struct AFX_CMDHANDLERINFO {
    CCmdTarget* pTarget;
    AFX_PMSG pmf;
};

// Root of the classes that receive commands and notifications through message maps.
class COMM_API CCmdTarget {
public:
    CCmdTarget() = default;
    CCmdTarget(const CCmdTarget&) = delete;
    CCmdTarget& operator=(const CCmdTarget&) = delete;
    virtual ~CCmdTarget() = default;

    static const CRuntimeClass classCCmdTarget;
    static const CRuntimeClass* GetThisClass() { return &classCCmdTarget; }
    virtual const CRuntimeClass* GetRuntimeClass() const { return &classCCmdTarget; }
    bool IsKindOf(const CRuntimeClass* cls) const { return GetRuntimeClass()->IsDerivedFrom(cls); }

    // Looks the command up in this object's message map and its bases' maps; calls the
    // handler found (or, with handlerInfo, only reports it). Nonzero when handled.
    virtual int OnCmdMsg(unsigned int nID, int nCode, void* pExtra,
                         AFX_CMDHANDLERINFO* pHandlerInfo);

protected:
    static const AFX_MSGMAP* GetThisMessageMap();
    virtual const AFX_MSGMAP* GetMessageMap() const { return GetThisMessageMap(); }
};

// A window: a numeric control ID and an optional parent, both set when the object
// takes over its window.
class COMM_API CWnd : public CCmdTarget {
public:
    CWnd() = default;

    static const CRuntimeClass classCWnd;
    static const CRuntimeClass* GetThisClass() { return &classCWnd; }
    const CRuntimeClass* GetRuntimeClass() const override { return &classCWnd; }

    // Takes over the dialog item with control ID nID of pParent (null: no parent):
    // PreSubclassWindow runs first, then the object serves as the window.
    bool SubclassDlgItem(unsigned int nID, CWnd* pParent);
    int GetDlgCtrlID() const { return static_cast<int>(m_nID); }
    CWnd* GetParent() const { return m_pParent; }

protected:
    // Called when the object takes over its window, before it serves as the window.
    virtual void PreSubclassWindow() {}

    unsigned int m_nID = 0;
    CWnd* m_pParent = nullptr;
};

// A drop-down list: items in the order they were added, each with one integer, and a
// current selection (CB_ERR when none).
class COMM_API CComboBox : public CWnd {
public:
    CComboBox() = default;

    static const CRuntimeClass classCComboBox;
    static const CRuntimeClass* GetThisClass() { return &classCComboBox; }
    const CRuntimeClass* GetRuntimeClass() const override { return &classCComboBox; }

    // Removes all items; nothing is selected afterwards.
    void ResetContent();
    // Appends an item; returns its position.
    int AddString(const char* text);
    // CB_ERR when index is not an item's position.
    int SetItemData(int index, intptr_t data);
    intptr_t GetItemData(int index) const;
    int GetCount() const { return static_cast<int>(m_items.size()); }
    // The item's text; empty when index is not an item's position.
    std::string GetLBText(int index) const;
    // Selects the item at index; a position outside the list (CB_ERR included) leaves
    // nothing selected and returns CB_ERR. Raises no notification.
    int SetCurSel(int index);
    int GetCurSel() const { return m_nCurSel; }

    // The user picks the item at index (a position in the list): selects it and sends
    // the selection-change notification, first reflected to the control itself, then,
    // unless the control handled it, to the parent as a command from the control's ID.
    void SelectByUser(int index);

private:
    struct Item {
        std::string text;
        intptr_t data;
    };
    std::vector<Item> m_items;
    int m_nCurSel = CB_ERR;
};
