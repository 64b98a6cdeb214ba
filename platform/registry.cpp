/*
 * Opening a key asks the current hive for its values and keeps the result in the TRegistry; names
 * and strings are then read from that snapshot. A port plugged in later therefore shows up only
 * after another OpenKeyReadOnly. The hive is a shared pointer swapped under a mutex, so a reader
 * that already fetched the old one keeps it alive while using it.
 */
#include "registry.h"

#include <algorithm>
#include <cctype>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>

namespace platform {

namespace {

const std::string kSerialComm = "HARDWARE\\DEVICEMAP\\SERIALCOMM";

bool equalsIgnoringCase(const std::string &a, const std::string &b)
{
    // The parameters are unsigned char because tolower is undefined for negative values other than
    // EOF.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
               return std::tolower(x) == std::tolower(y);
           });
}

// "ttyS2" before "ttyS10": runs of digits compare as numbers.
bool naturalLess(const std::string &a, const std::string &b)
{
    return ::strverscmp(a.c_str(), b.c_str()) < 0;
}

std::u16string fromAscii(const std::string &s)
{
    // Widens byte by byte, which is right for ASCII alone.
    return {s.begin(), s.end()};
}

// An on-board UART slot that the kernel lists with no UART behind it reports
// type 0; every other port has no type attribute or a non-zero one.
bool emptyUartSlot(const std::filesystem::path &entry)
{
    std::ifstream in(entry / "type");
    int type = -1;
    // A missing or unreadable file fails the extraction, so the port is kept.
    return in >> type && type == 0;
}

// Guards the pointer in hiveSlot, not the contents of the hive it points to.
std::mutex hiveMutex;
std::shared_ptr<const RegistryHive> &hiveSlot()
{
    static std::shared_ptr<const RegistryHive> hive = std::make_shared<SysfsHive>();
    return hive;
}

} // namespace

std::optional<std::vector<RegValue>> SysfsHive::readKey(RegRoot root, const std::string &path) const
{
    if (root != HKEY_LOCAL_MACHINE || !equalsIgnoringCase(path, kSerialComm))
        return std::nullopt;
    namespace fs = std::filesystem;
    std::vector<std::string> names;
    std::error_code ec;
    // The error_code forms do not throw: a missing folder gives an empty loop, and a failure
    // midway ends it with the names gathered so far.
    for (fs::directory_iterator it(fs::path(m_root) / "class" / "tty", ec), end; !ec && it != end; it.increment(ec)) {
        const fs::path entry = it->path();
        // Virtual consoles and pseudo-terminals have no driver behind them.
        std::error_code e2;
        if (!fs::exists(entry / "device" / "driver", e2))
            continue;
        if (emptyUartSlot(entry))
            continue;
        names.push_back(entry.filename().string());
    }
    if (names.empty())
        return std::nullopt; // with no port, the key does not exist
    std::sort(names.begin(), names.end(), naturalLess);
    std::vector<RegValue> values;
    // A port ttyS0 becomes the value named "ttyS0" with the data "/dev/ttyS0".
    for (const std::string &name : names)
        values.push_back({name, RegType::String, fromAscii("/dev/" + name)});
    return values;
}

std::optional<std::vector<RegValue>> MemoryHive::readKey(RegRoot root, const std::string &path) const
{
    // Scanned in full because the map orders paths by case while the lookup ignores it; of two
    // paths differing only in case, the first in map order wins.
    for (const auto &[key, values] : keys)
        if (key.first == root && equalsIgnoringCase(key.second, path))
            return values;
    return std::nullopt;
}

std::shared_ptr<const RegistryHive> registryHive()
{
    std::lock_guard lock(hiveMutex);
    return hiveSlot();
}

void setRegistryHive(std::shared_ptr<const RegistryHive> hive)
{
    std::lock_guard lock(hiveMutex);
    // The hive must not be null, as OpenKeyReadOnly dereferences it unchecked.
    hiveSlot() = std::move(hive);
}

bool TRegistry::OpenKeyReadOnly(const std::string &key)
{
    // RootKey has to be set beforehand, and a failed open also drops the key opened earlier.
    m_key = registryHive()->readKey(RootKey, key);
    return m_key.has_value();
}

std::vector<std::string> TRegistry::GetValueNames() const
{
    std::vector<std::string> names;
    if (m_key)
        for (const RegValue &v : *m_key)
            names.push_back(v.name);
    return names;
}

std::u16string TRegistry::ReadString(const std::string &name) const
{
    if (!m_key)
        return {};
    // Value names must match exactly, unlike key paths.
    const auto it = std::find_if(m_key->begin(), m_key->end(), [&](const RegValue &v) { return v.name == name; });
    if (it == m_key->end())
        return {};
    if (it->type != RegType::String && it->type != RegType::ExpandString)
        throw ERegistryException("Invalid data type for '" + name + "'");
    // Without a NUL, find gives npos and substr takes the whole string.
    return it->data.substr(0, it->data.find(u'\0'));
}

} // namespace platform
