// A small stand-in for component creation: a table of classes keyed by their
// class identifier, and the rule that turns a failing status into an error.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

namespace platform {

using HRESULT = int32_t;

constexpr HRESULT S_OK = 0;
constexpr HRESULT E_NOTIMPL = static_cast<HRESULT>(0x80004001u);
constexpr HRESULT E_NOINTERFACE = static_cast<HRESULT>(0x80004002u);
constexpr HRESULT E_POINTER = static_cast<HRESULT>(0x80004003u);
constexpr HRESULT E_FAIL = static_cast<HRESULT>(0x80004005u);
constexpr HRESULT E_OUTOFMEMORY = static_cast<HRESULT>(0x8007000Eu);
constexpr HRESULT E_INVALIDARG = static_cast<HRESULT>(0x80070057u);
constexpr HRESULT REGDB_E_CLASSNOTREG = static_cast<HRESULT>(0x80040154u);

inline bool Failed(HRESULT hr)
{
    return hr < 0;
}

// Base of every component object. An interface is a class derived from it;
// asking for an interface is a dynamic cast.
class ComObject {
public:
    virtual ~ComObject() = default;
    // The description of the object's last failing call, or "".
    virtual std::u16string errorInfo() const { return {}; }
};

using ComFactory = std::function<std::shared_ptr<ComObject>()>;

// Registers (or replaces) the class under its braced identifier.
void registerClass(const std::string &clsid, ComFactory factory);
void unregisterClass(const std::string &clsid);

// Creates an instance; raises EOleSysError "<system text>, ClassID: <clsid>"
// when the class is not registered or its factory fails.
std::shared_ptr<ComObject> createComObject(const std::string &clsid);

[[noreturn]] void throwInterfaceNotSupported();

// The object as interface I; raises EIntfCastError "Interface not supported".
template <class I> std::shared_ptr<I> queryInterface(const std::shared_ptr<ComObject> &object)
{
    auto result = std::dynamic_pointer_cast<I>(object);
    if (!result)
        throwInterfaceNotSupported();
    return result;
}

// The system's text for a status ("" when it has none).
std::string systemStatusText(HRESULT hr);

// Raises EOleException for a failing status: the object's own description
// with trailing blanks and full stops removed; else the system's text for the
// status; else "OLE error %.8X".
void OleCheck(HRESULT hr, const ComObject &object);

} // namespace platform
