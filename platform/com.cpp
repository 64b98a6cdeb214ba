#include "com.h"

#include "exceptions.h"

#include <cstdio>
#include <map>
#include <mutex>

namespace platform {

namespace {

struct ClassTable {
    std::mutex mutex;
    std::map<std::string, ComFactory> factories;
};

ClassTable &classTable()
{
    static ClassTable table;
    return table;
}

std::string trimDescription(std::string text)
{
    while (!text.empty() && (text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string toUtf8(const std::u16string &text)
{
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char32_t c = text[i];
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < text.size() && text[i + 1] >= 0xDC00 && text[i + 1] < 0xE000)
            c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00);
        else if (c >= 0xD800 && c < 0xE000)
            c = 0xFFFD;
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return out;
}

std::string oleErrorText(HRESULT hr)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "OLE error %.8X", static_cast<unsigned>(hr));
    return buffer;
}

} // namespace

void registerClass(const std::string &clsid, ComFactory factory)
{
    auto &table = classTable();
    std::lock_guard lock(table.mutex);
    table.factories[clsid] = std::move(factory);
}

void unregisterClass(const std::string &clsid)
{
    auto &table = classTable();
    std::lock_guard lock(table.mutex);
    table.factories.erase(clsid);
}

std::shared_ptr<ComObject> createComObject(const std::string &clsid)
{
    ComFactory factory;
    {
        auto &table = classTable();
        std::lock_guard lock(table.mutex);
        auto it = table.factories.find(clsid);
        if (it != table.factories.end())
            factory = it->second;
    }
    HRESULT hr = REGDB_E_CLASSNOTREG;
    std::shared_ptr<ComObject> object;
    if (factory) {
        object = factory();
        hr = E_FAIL;
    }
    if (!object) {
        std::string text = systemStatusText(hr);
        if (text.empty())
            text = oleErrorText(hr);
        throw EOleSysError(text + ", ClassID: " + clsid, hr);
    }
    return object;
}

void throwInterfaceNotSupported()
{
    throw EIntfCastError("Interface not supported");
}

std::string systemStatusText(HRESULT hr)
{
    switch (static_cast<uint32_t>(hr)) {
    case 0x80004001u: return "Not implemented";
    case 0x80004002u: return "No such interface supported";
    case 0x80004003u: return "Invalid pointer";
    case 0x80004005u: return "Unspecified error";
    case 0x8007000Eu: return "Not enough memory resources are available to complete this operation";
    case 0x80070057u: return "The parameter is incorrect";
    case 0x80040154u: return "Class not registered";
    default: return {};
    }
}

void OleCheck(HRESULT hr, const ComObject &object)
{
    if (!Failed(hr))
        return;
    std::string text = trimDescription(toUtf8(object.errorInfo()));
    if (text.empty())
        text = systemStatusText(hr);
    if (text.empty())
        text = oleErrorText(hr);
    throw EOleException(text, hr);
}

} // namespace platform
