// The main window as the job sees it. The hub reads control states and asks for control
// changes only through this interface; the wx dialog carries each call to its UI thread
// (waiting for the result), the CLI implements it on the terminal, tests in memory.
// Every member may be called from the UI thread, the job thread or the poller thread.
#pragma once

#include <string>
#include <vector>

namespace kestrel {

// Control identifiers of the main dialog (template 102).
enum ControlId : int {
    IDC_CLEAR_COUNT = 1002,
    IDC_START = 1003,        // m_startBtn
    IDC_FREQ = 1004,         // m_freqEdit
    IDC_LONG_PRESS = 1006,   // long-press box
    IDC_VERSION = 1007,      // m_versionEdit
    IDC_DATE = 1009,         // m_dateEdit
    IDC_BEEP_LEN = 1011,     // m_beepLenEdit
    IDC_MSG_VIEW = 1012,     // m_msgView
    IDC_COUNT = 1013,        // m_countEdit
    IDC_BAUD = 1014,         // m_baudCombo
    IDC_LANG = 1015,         // m_langCombo
    IDC_IFACE = 1016,        // m_ifaceCombo
    IDC_FORCE = 1017,        // force-upgrade box
    IDC_MODEL = 1018,        // m_modelCombo
    IDC_CONFIG_ONLY = 1019,  // config-only box
    IDC_CHANNEL = 1021,      // m_channelEdit
    IDC_USE_DEFAULTS = 1022, // use-defaults box
    IDC_INDEX = 1023,        // m_indexCombo
};

enum class MessageBoxKind { Ok, YesNo };

class WindowSeam {
public:
    virtual ~WindowSeam() = default;

    // Reads.
    virtual std::u16string text(int control) = 0; // edit text or button caption
    virtual int selection(int control) = 0;       // list selection, -1 when none
    virtual bool checked(int control) = 0;        // check box state

    // Changes.
    virtual void setText(int control, const std::u16string &text) = 0;
    virtual void setEnabled(int control, bool enabled) = 0;
    virtual void setVisible(int control, bool visible) = 0;
    virtual void setChecked(int control, bool checked) = 0;
    // Empties the list and inserts the entries at positions 0, 1, ... (order kept).
    virtual void setListEntries(int control, const std::vector<std::u16string> &entries) = 0;
    virtual void setSelection(int control, int index) = 0; // -1 or out of range: nothing selected
    // Message view: scroll down by its number of lines, so its last line is in view.
    virtual void scrollToLastLine(int control) = 0;

    // A modal message box with the application's name as caption (`caption` empty) or the
    // given caption. Returns true for OK / Yes.
    virtual bool messageBox(const std::u16string &text, const std::u16string &caption, MessageBoxKind kind) = 0;

    // Called on the job thread as its very last action (after the caption and the panel are
    // restored): the window may now complete a pending close. Default: nothing.
    virtual void jobEnded() {}
};

} // namespace kestrel
