/*
 * Writes a proxy record to the current user's registry when constructed and deletes it when
 * destroyed. The record is built up in one string, field by field in a fixed order, and stored as
 * a single binary value; a test asks written() before relying on it. All instances share one
 * registry value, so their lifetimes must not overlap.
 */
#ifndef ORBELREPORT_TESTS_SYSTEMPROXYSETTING_H
#define ORBELREPORT_TESTS_SYSTEMPROXYSETTING_H

#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <cstdint>
#include <string>

// The user's proxy settings as Internet Options store them, for as long as it lives: the
// "DefaultConnectionSettings" record WinHTTP reads for the current user.
class SystemProxySetting
{
public:
    // Bits to be joined with |: Direct | Proxy is 3.
    enum Flag : std::uint32_t { Direct = 1, Proxy = 2, PacScript = 4, AutoDetect = 8 };

    SystemProxySetting(std::uint32_t flags, const std::string& proxy, const std::string& bypass,
                       const std::string& pacUrl)
    {
        std::string record;
        const auto number = [&record](std::uint32_t value) {
            record.append(reinterpret_cast<const char*>(&value), sizeof value);
        };
        const auto text = [&](const std::string& value) {
            // Length first, no terminator: an empty text takes four bytes, "ab" six.
            number(static_cast<std::uint32_t>(value.size()));
            record += value;
        };
        number(0x46); // the record's version
        number(1);    // how often it was changed
        number(flags);
        text(proxy);
        text(bypass);
        text(pacUrl);
        record.append(32, '\0');
        m_opened = ::RegCreateKeyExW(HKEY_CURRENT_USER, kKey, 0, nullptr, 0, KEY_ALL_ACCESS,
                                     nullptr, &m_key, nullptr)
                   == ERROR_SUCCESS;
        // Skipped when the key did not open, so m_key is not used while null.
        m_written = m_opened
                    && ::RegSetValueExW(m_key, kValue, 0, REG_BINARY,
                                        reinterpret_cast<const BYTE*>(record.data()),
                                        static_cast<DWORD>(record.size()))
                           == ERROR_SUCCESS;
    }
    ~SystemProxySetting()
    {
        if (m_opened) {
            ::RegDeleteValueW(m_key, kValue);
            ::RegCloseKey(m_key);
        }
    }
    // A copy would delete the value and close the same key a second time.
    SystemProxySetting(const SystemProxySetting&) = delete;
    SystemProxySetting& operator=(const SystemProxySetting&) = delete;

    bool written() const { return m_written; }

private:
    static constexpr const wchar_t* kKey
        = L"Software\\Microsoft\\Windows\\CurrentVersion\\Internet Settings\\Connections";
    static constexpr const wchar_t* kValue = L"DefaultConnectionSettings";
    HKEY m_key = nullptr;
    bool m_opened = false;
    bool m_written = false;
};

#endif
