// A scripted stand-in for the serial-port component, for the failure paths a
// pseudo-terminal can't produce.
#pragma once

#include "ACOMPORTLib_TLB.h"
#include "codepage.h"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

class FakeComPort : public ACOMPORTLib_TLB::IComPort {
public:
    using HRESULT = platform::HRESULT;

    // Script, set before use.
    std::string failingMember;    // this member returns E_FAIL ...
    std::u16string failingText;   // ... with this description
    int32_t openError = 0;        // LastError after Open
    std::u16string openErrorText; // its description

    // What the program did.
    std::u16string device;
    int32_t baudRate = 0;
    int flowControlsOff = 0;
    bool opened = false;
    bool closed = false;

    void pushLine(std::u16string line)
    {
        std::lock_guard lock(m_mutex);
        m_lines.push_back(std::move(line));
        m_changed.notify_all();
    }
    // Once the queued lines are read, ReadPart says the device has gone.
    void goAway()
    {
        std::lock_guard lock(m_mutex);
        m_gone = true;
        m_changed.notify_all();
    }
    // ReadPart says the device is back and open again.
    void comeBack()
    {
        std::lock_guard lock(m_mutex);
        m_gone = m_goneTold = false;
        m_back = true;
        m_changed.notify_all();
    }
    // The next ReadString (once the queued lines are read) fails.
    void failReads(std::u16string text)
    {
        std::lock_guard lock(m_mutex);
        m_readFailure = std::move(text);
        m_changed.notify_all();
    }

    std::u16string errorInfo() const override
    {
        std::lock_guard lock(m_mutex);
        return m_errorInfo;
    }

    HRESULT Set_Device(const std::u16string &value) override
    {
        return call("Device", [&] { device = value; });
    }
    HRESULT Get_Device(std::u16string *value) override
    {
        return call("Device", [&] { *value = device; });
    }
    HRESULT Set_BaudRate(int32_t value) override
    {
        return call("BaudRate", [&] { baudRate = value; });
    }
    HRESULT Get_BaudRate(int32_t *value) override
    {
        return call("BaudRate", [&] { *value = baudRate; });
    }
    HRESULT Get_asFLOWCONTROL_DISABLE(int32_t *value) override
    {
        return call("asFLOWCONTROL_DISABLE", [&] { *value = 0; });
    }
    HRESULT Set_HardwareFlowControl(int32_t v) override { return flow("HardwareFlowControl", v); }
    HRESULT Set_DSRFlowControl(int32_t v) override { return flow("DSRFlowControl", v); }
    HRESULT Set_CTSFlowControl(int32_t v) override { return flow("CTSFlowControl", v); }
    HRESULT Set_DTRFlowControl(int32_t v) override { return flow("DTRFlowControl", v); }
    HRESULT Set_RTSFlowControl(int32_t v) override { return flow("RTSFlowControl", v); }
    HRESULT Open() override
    {
        return call("Open", [&] { opened = true; });
    }
    HRESULT Get_LastError(int32_t *value) override
    {
        return call("LastError", [&] { *value = openError; });
    }
    HRESULT GetErrorDescription(int32_t, std::u16string *text) override
    {
        return call("GetErrorDescription", [&] { *text = openErrorText; });
    }
    HRESULT ReadString(std::u16string *line) override
    {
        std::unique_lock lock(m_mutex);
        m_changed.wait(lock, [&] { return !m_lines.empty() || m_readFailure || closed; });
        if (!m_lines.empty()) {
            *line = std::move(m_lines.front());
            m_lines.pop_front();
            return platform::S_OK;
        }
        m_errorInfo = m_readFailure ? *m_readFailure : u"The port is closed";
        return platform::E_FAIL;
    }
    // Ready, as the real component is, also once the device has gone.
    HRESULT WaitLine(int32_t milliseconds, int32_t *ready) override
    {
        std::unique_lock lock(m_mutex);
        *ready = m_changed.wait_for(lock, std::chrono::milliseconds(milliseconds),
                                    [&] { return !m_lines.empty() || m_readFailure || closed || m_gone || m_woken; });
        if (std::exchange(m_woken, false) && m_lines.empty())
            *ready = 0;
        return platform::S_OK;
    }
    HRESULT ReadPart(int32_t milliseconds, std::u16string *text, int32_t *result) override
    {
        *result = ACOMPORTLib_TLB::rpNothing;
        {
            std::unique_lock lock(m_mutex);
            // As the real one: once closed, what was received, then a failure.
            if (closed && m_lines.empty()) {
                m_errorInfo = u"The port is closed";
                return platform::E_FAIL;
            }
            if (std::exchange(m_back, false)) {
                *result = ACOMPORTLib_TLB::rpPortBack;
                return platform::S_OK;
            }
            if (m_lines.empty() && m_gone) {
                if (!std::exchange(m_goneTold, true))
                    *result = ACOMPORTLib_TLB::rpPortGone;
                else
                    m_changed.wait_for(lock, std::chrono::milliseconds(std::max(milliseconds, 0)),
                                       [&] { return closed || m_back || m_woken; });
                m_woken = false;
                return platform::S_OK;
            }
        }
        int32_t ready = 1;
        if (milliseconds >= 0)
            WaitLine(milliseconds, &ready);
        if (!ready)
            return platform::S_OK;
        {
            // Gone or back meanwhile: the next call tells it.
            std::lock_guard lock(m_mutex);
            if (m_lines.empty() && (m_gone || m_back))
                return platform::S_OK;
        }
        *result = ACOMPORTLib_TLB::rpLineEnd;
        return ReadString(text);
    }
    // The scripted lines in the locale's code page, as a device sends them.
    HRESULT ReadPartBytes(int32_t milliseconds, std::string *bytes, int32_t *result) override
    {
        std::u16string text;
        const HRESULT hr = ReadPart(milliseconds, &text, result);
        bytes->clear();
        if (!platform::Failed(hr))
            platform::CodePage(platform::systemCodePage()).encode(text, *bytes);
        return hr;
    }
    // The lines queued by now, as the real one hands over those received.
    HRESULT ReadLinesBytes(int32_t most, std::vector<std::string> *lines, int32_t *count) override
    {
        std::lock_guard lock(m_mutex);
        platform::CodePage codePage(platform::systemCodePage());
        for (*count = 0; *count < most && !m_lines.empty(); ++*count) {
            if (lines->size() <= static_cast<std::size_t>(*count))
                lines->emplace_back();
            std::string &line = (*lines)[static_cast<std::size_t>(*count)];
            line.clear();
            codePage.encode(m_lines.front(), line);
            m_lines.pop_front();
        }
        return platform::S_OK;
    }
    HRESULT Get_PortUser(std::u16string *name, int32_t *pid) override
    {
        name->clear();
        *pid = 0;
        return platform::S_OK;
    }
    HRESULT Wake() override
    {
        std::lock_guard lock(m_mutex);
        m_woken = true;
        m_changed.notify_all();
        return platform::S_OK;
    }
    HRESULT Close() override
    {
        std::lock_guard lock(m_mutex);
        closed = true;
        m_changed.notify_all();
        return platform::S_OK;
    }

private:
    template <class F> HRESULT call(const char *member, F &&f)
    {
        std::lock_guard lock(m_mutex);
        if (failingMember == member) {
            m_errorInfo = failingText;
            return platform::E_FAIL;
        }
        f();
        return platform::S_OK;
    }
    HRESULT flow(const char *member, int32_t v)
    {
        return call(member, [&] { flowControlsOff += v == 0 ? 1 : 0; });
    }

    mutable std::mutex m_mutex;
    std::condition_variable m_changed;
    std::deque<std::u16string> m_lines;
    std::optional<std::u16string> m_readFailure;
    bool m_gone = false, m_goneTold = false, m_back = false, m_woken = false;
    std::u16string m_errorInfo;
};
