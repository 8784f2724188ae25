// comm: the port selector control (CPortComboBox), a drop-down list on the window
// stand-ins (platform/afxwin.h) that remembers its choice in the application profile.
#pragma once

#include <string>

#include "platform/afxwin.h"
#include "platform/comm_export.h"

// Drop-down list for choosing a serial port in a host's dialog. Attached to its window
// (SubclassDlgItem), it lists COM1: to COM10: with item data 0 to 9 and selects the
// position stored in the current application's profile (section "PortNum", entry
// "CPortComboBox<control ID>", default 0). Every change the user makes is written
// there at once; selections made by the program are not. GetCurr is the selected
// position, which is the port number for CComPort, or -1 when none is selected.
class COMM_API CPortComboBox : public CComboBox {
public:
    CPortComboBox() = default;
    ~CPortComboBox() override = default;

    static const CRuntimeClass classCPortComboBox;
    static const CRuntimeClass* GetThisClass() { return &classCPortComboBox; }
    const CRuntimeClass* GetRuntimeClass() const override { return &classCPortComboBox; }

    // Selects the stored position; one outside the list leaves nothing selected.
    void Restore();
    // Writes the selected position (-1 when none) to the profile.
    void Store();
    int GetCurr();
    // The reflected selection-change notification: stores the user's choice.
    void OnCbnSelchange();
    // The control's own message map first, then the parent window's command handling
    // (when there is a parent); returns the control's own result.
    int OnCmdMsg(unsigned int nID, int nCode, void* pExtra,
                 AFX_CMDHANDLERINFO* pHandlerInfo) override;

protected:
    // Fills the list and restores the stored choice.
    void PreSubclassWindow() override;
    // The profile entry name, "CPortComboBox<control ID>".
    std::string GetStringId();
    static const AFX_MSGMAP* GetThisMessageMap();
    const AFX_MSGMAP* GetMessageMap() const override { return GetThisMessageMap(); }
};
