// Binding to the serial-port component: identifiers, the IComPort interface
// and its creator.
//
// A guard rather than #pragma once: the component includes a copy of this
// header, and a program that holds both must see it once.
#ifndef ACOMPORTLIB_TLB_H
#define ACOMPORTLIB_TLB_H

#include "com.h"

#include <algorithm>
#include <climits>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace ACOMPORTLib_TLB {

using platform::HRESULT;

inline const std::string CLASS_ComPort = "{07ECB42B-322A-40B9-A8A9-3815AF3C4F60}";
inline const std::string IID_IComPort = "{38014DE4-7967-4F71-A6C1-CDB62E7DD269}";

// Every member returns a status; out values through pointers.
class IComPort : public platform::ComObject {
public:
    virtual HRESULT Set_Device(const std::u16string &value) = 0;
    virtual HRESULT Get_Device(std::u16string *value) = 0;
    virtual HRESULT Set_BaudRate(int32_t value) = 0;
    virtual HRESULT Get_BaudRate(int32_t *value) = 0;
    virtual HRESULT Get_asFLOWCONTROL_DISABLE(int32_t *value) = 0;
    virtual HRESULT Set_HardwareFlowControl(int32_t value) = 0;
    virtual HRESULT Set_DSRFlowControl(int32_t value) = 0;
    virtual HRESULT Set_CTSFlowControl(int32_t value) = 0;
    virtual HRESULT Set_DTRFlowControl(int32_t value) = 0;
    virtual HRESULT Set_RTSFlowControl(int32_t value) = 0;
    virtual HRESULT Open() = 0;
    virtual HRESULT Get_LastError(int32_t *value) = 0;
    virtual HRESULT GetErrorDescription(int32_t code, std::u16string *text) = 0;
    // One line without its terminator; waits until there is one.
    virtual HRESULT ReadString(std::u16string *line) = 0;
    // Waits at most `milliseconds` (0: not at all) until ReadString would
    // return without waiting: a whole line received, or the port ended.
    // *ready says whether it would. A failure is left to ReadString to
    // report: *ready is then 1.
    virtual HRESULT WaitLine(int32_t milliseconds, int32_t *ready) = 0;
    // Hands over what the port has, waiting at most `milliseconds` (negative:
    // without limit). *result says what `text` is (ReadPartResult). A line
    // comes whole when it ends soon; one that has been arriving for a second
    // or more, or has grown long, comes in pieces, so no line is held whole
    // however long it gets. When the device disappears, the line it cut off
    // is ended, then rpPortGone tells it once; the component then looks for
    // the same device name again, four times a second, returning after each
    // look, and opens it with the same settings (rpPortBack). A device that
    // is back but held by another program is waited for too: rpPortHeld
    // tells it whenever the holder changes (PortUser names it). A device
    // that is back but cannot be opened for another reason fails.
    virtual HRESULT ReadPart(int32_t milliseconds, std::u16string *text, int32_t *result) = 0;
    // As ReadPart, but hands over the bytes as the device sent them, for a
    // reader that writes them on unchanged and reads as text only the few
    // it shows: nothing is decoded here. A piece ends wherever the bytes
    // that had come end.
    virtual HRESULT ReadPartBytes(int32_t milliseconds, std::string *bytes, int32_t *result) = 0;
    // Without waiting, the whole lines after it that the port has already
    // received, at most `most`, into the first *count of `lines` (whose room
    // is used again): a reader of many short lines takes them under one
    // call, as ReadPartBytes would hand them over one by one.
    virtual HRESULT ReadLinesBytes(int32_t most, std::vector<std::string> *lines, int32_t *count) = 0;
    // The program that held the device at the last rpPortHeld: its name
    // and process number, or "" and 0 when it could not be told.
    virtual HRESULT Get_PortUser(std::u16string *name, int32_t *pid) = 0;
    // Idempotent; may be called from another thread, where it wakes ReadString.
    virtual HRESULT Close() = 0;
    // Makes a ReadPart or WaitLine that waits, or else the next one, return
    // at once with nothing, for a reader with something else to do; the
    // port stays open. May be called from another thread.
    virtual HRESULT Wake() = 0;
};

enum ReadPartResult : int32_t {
    rpNothing = 0,  // nothing in the time given
    rpPart = 1,     // the first or a further piece of a line that goes on
    rpLineEnd = 2,  // a line, or the rest of one, which ends here
    rpPortGone = 3, // the device has disappeared; waiting for it
    rpPortBack = 4, // the device is back and open again
    rpPortHeld = 5, // the device is back, but another program holds it
};

// The interface with every failing status raised as an error.
class TComPort {
public:
    explicit TComPort(std::shared_ptr<IComPort> port) : m_port(std::move(port)) {}

    void Set_Device(const std::u16string &value) { check(m_port->Set_Device(value)); }
    void Set_BaudRate(int32_t value) { check(m_port->Set_BaudRate(value)); }
    int32_t asFLOWCONTROL_DISABLE() { return get(&IComPort::Get_asFLOWCONTROL_DISABLE); }
    void Set_HardwareFlowControl(int32_t v) { check(m_port->Set_HardwareFlowControl(v)); }
    void Set_DSRFlowControl(int32_t v) { check(m_port->Set_DSRFlowControl(v)); }
    void Set_CTSFlowControl(int32_t v) { check(m_port->Set_CTSFlowControl(v)); }
    void Set_DTRFlowControl(int32_t v) { check(m_port->Set_DTRFlowControl(v)); }
    void Set_RTSFlowControl(int32_t v) { check(m_port->Set_RTSFlowControl(v)); }
    void Open() { check(m_port->Open()); }
    int32_t LastError() { return get(&IComPort::Get_LastError); }
    std::u16string GetErrorDescription(int32_t code)
    {
        std::u16string text;
        check(m_port->GetErrorDescription(code, &text));
        return text;
    }
    // Into `line`, whose room is used again.
    void ReadString(std::u16string &line) { check(m_port->ReadString(&line)); }
    void Close() { check(m_port->Close()); }
    void Wake() { check(m_port->Wake()); }
    // What ReadPart put into `text`: a ReadPartResult.
    int32_t ReadPart(int32_t milliseconds, std::u16string &text)
    {
        int32_t result = rpNothing;
        check(m_port->ReadPart(milliseconds, &text, &result));
        return result;
    }
    // What ReadPartBytes put into `bytes`: a ReadPartResult.
    int32_t ReadPartBytes(int32_t milliseconds, std::string &bytes)
    {
        int32_t result = rpNothing;
        check(m_port->ReadPartBytes(milliseconds, &bytes, &result));
        return result;
    }
    // How many lines ReadLinesBytes put into `lines`.
    std::size_t ReadLinesBytes(std::size_t most, std::vector<std::string> &lines)
    {
        int32_t count = 0;
        check(m_port->ReadLinesBytes(static_cast<int32_t>(std::min<std::size_t>(most, INT32_MAX)), &lines, &count));
        return static_cast<std::size_t>(count);
    }
    struct PortUserInfo {
        std::u16string name;
        int32_t pid = 0;
    };
    PortUserInfo PortUser()
    {
        PortUserInfo user;
        check(m_port->Get_PortUser(&user.name, &user.pid));
        return user;
    }
    // Never raises: a failure reads as "ready", so that ReadString reports it.
    bool WaitLine(int32_t milliseconds)
    {
        int32_t ready = 1;
        return platform::Failed(m_port->WaitLine(milliseconds, &ready)) || ready != 0;
    }

private:
    void check(HRESULT hr) { platform::OleCheck(hr, *m_port); }
    int32_t get(HRESULT (IComPort::*getter)(int32_t *))
    {
        int32_t value = 0;
        check(((*m_port).*getter)(&value));
        return value;
    }
    std::shared_ptr<IComPort> m_port;
};

class CoComPort {
public:
    static std::shared_ptr<IComPort> Create();
    // Remote machines are not reachable here: always raises.
    static std::shared_ptr<IComPort> CreateRemote(const std::u16string &machineName);
};

} // namespace ACOMPORTLib_TLB

#endif // ACOMPORTLIB_TLB_H
