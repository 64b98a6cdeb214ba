/*
 * Components come from factories kept in one mutex-guarded table, and failing statuses turn into
 * exceptions with readable text. A class has to be registered before createComObject can find it;
 * a missing factory and one that returns null share one error path but carry different statuses.
 * Wherever no wording is found for a status, its hexadecimal form stands in, so these messages are
 * not empty.
 */
#include "com.h"

#include "codepage.h"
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
    // Built on first use, so a registration made during another file's static initialisation still
    // finds a constructed table.
    static ClassTable table;
    return table;
}

std::string trimDescription(std::string text)
{
    // Strips any mix of the two: "Failed. ." becomes "Failed", and "..." becomes empty, which
    // sends OleCheck to its next source.
    while (!text.empty() && (text.back() == ' ' || text.back() == '.'))
        text.pop_back();
    return text;
}

std::string toUtf8(std::u16string_view text)
{
    std::string out;
    CodePage("UTF-8").encode(text, out);
    return out;
}

std::string oleErrorText(HRESULT hr)
{
    char buffer[32];
    // The cast prints the bit pattern of a negative status: E_FAIL gives "OLE error 80004005".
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
    // Copied under the lock but run after its release: std::mutex is not recursive, so a factory
    // that itself creates or registers a class would otherwise deadlock.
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
        // An exception thrown by the factory passes through as it is.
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
    case 0x80004001u:
        return "Not implemented";
    case 0x80004002u:
        return "No such interface supported";
    case 0x80004003u:
        return "Invalid pointer";
    case 0x80004005u:
        return "Unspecified error";
    case 0x8007000Eu:
        return "Not enough memory resources are available to complete this operation";
    case 0x80070057u:
        return "The parameter is incorrect";
    case 0x80040154u:
        return "Class not registered";
    default:
        return {};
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
