// A read-only registry. Linux has none: the one key that exists,
// HARDWARE\DEVICEMAP\SERIALCOMM under HKEY_LOCAL_MACHINE, is built from the
// serial ports the kernel has registered (sysfs) each time it is opened.
#pragma once

#include "exceptions.h"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace platform {

enum class RegRoot { HKEY_CURRENT_USER, HKEY_LOCAL_MACHINE };
constexpr RegRoot HKEY_LOCAL_MACHINE = RegRoot::HKEY_LOCAL_MACHINE;
constexpr RegRoot HKEY_CURRENT_USER = RegRoot::HKEY_CURRENT_USER;
constexpr uint32_t KEY_READ = 0x20019;

enum class RegType { String, ExpandString, DWord, Binary, MultiString };

struct RegValue {
    std::string name;
    RegType type = RegType::String;
    std::u16string data; // strings as stored, NULs included
};

class ERegistryException : public Exception {
public:
    using Exception::Exception;
};

// Where keys come from.
class RegistryHive {
public:
    virtual ~RegistryHive() = default;
    // The key's values in enumeration order; nullopt when there is no such key.
    virtual std::optional<std::vector<RegValue>> readKey(RegRoot root, const std::string &path) const = 0;
};

// The serial ports under `sysfsRoot`/class/tty: entries with a device/driver,
// less the on-board UART slots with no UART behind them (type 0). Names in
// natural order ("ttyS2" before "ttyS10").
class SysfsHive : public RegistryHive {
public:
    explicit SysfsHive(std::string sysfsRoot = "/sys") : m_root(std::move(sysfsRoot)) {}
    std::optional<std::vector<RegValue>> readKey(RegRoot root, const std::string &path) const override;

private:
    std::string m_root;
};

class MemoryHive : public RegistryHive {
public:
    std::map<std::pair<RegRoot, std::string>, std::vector<RegValue>> keys;
    std::optional<std::vector<RegValue>> readKey(RegRoot root, const std::string &path) const override;
};

// The machine's hive; a SysfsHive over /sys unless replaced.
std::shared_ptr<const RegistryHive> registryHive();
void setRegistryHive(std::shared_ptr<const RegistryHive> hive);

class TRegistry {
public:
    // Only reading is offered, whatever the mask asks.
    explicit TRegistry(uint32_t = KEY_READ) {}

    RegRoot RootKey = HKEY_CURRENT_USER;

    // Never creates; false when the key is missing.
    bool OpenKeyReadOnly(const std::string &key);
    std::vector<std::string> GetValueNames() const;
    // String data up to its first NUL, unexpanded; "" for empty data or a
    // value that is gone. Other types raise "Invalid data type for '%s'".
    std::u16string ReadString(const std::string &name) const;

private:
    std::optional<std::vector<RegValue>> m_key;
};

} // namespace platform
