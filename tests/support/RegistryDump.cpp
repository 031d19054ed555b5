// registry_dump: prints every key and value under HKEY_CLASSES_ROOT, one line
// each, so tests can read the registry back from a second process.
//   KEY <path>
//   VALUE <path> | <name or @ for the default> | <type> | <data as UTF-8 for strings, hex otherwise>

#include <cstdio>
#include <string>
#include <vector>

#include "platform/win32/Registry.h"
#include "platform/win32/Unicode.h"

namespace {

// Walks depth first: the key's own line comes first, then its values, then each subkey with its
// whole subtree, so a parent's lines precede those of its children. The caller keeps ownership of
// key and closes it.
void Dump(HKEY key, const std::string& path)
{
    std::printf("KEY %s\n", path.c_str());
    for (DWORD i = 0;; ++i) {
        WCHAR name[1024];
        // Both lengths go in as capacities and come back as actual lengths, so they are set afresh
        // for each index.
        DWORD nameLength = 1024;
        DWORD type = 0;
        std::vector<BYTE> data(65536);
        DWORD size = static_cast<DWORD>(data.size());
        if (RegEnumValueW(key, i, name, &nameLength, nullptr, &type, data.data(), &size) != ERROR_SUCCESS)
            break;
        std::string text;
        if (type == REG_SZ || type == REG_EXPAND_SZ) {
            // size counts bytes, so half of it is the number of UTF-16 units. Stored terminators
            // are part of that size and are trimmed: "ab" with its null takes 6 bytes, gives 3
            // units and prints as 2 characters.
            std::u16string value(reinterpret_cast<const char16_t*>(data.data()), size / 2);
            while (!value.empty() && value.back() == u'\0')
                value.pop_back();
            text = TarnToUtf8(value);
        } else {
            // Room for two digits and the terminator. Bytes print in stored order, so a
            // little-endian DWORD of 1 becomes 01000000.
            char hex[3];
            for (DWORD b = 0; b < size; ++b) {
                std::snprintf(hex, sizeof(hex), "%02x", data[b]);
                text += hex;
            }
        }
        std::string valueName = nameLength ? TarnToUtf8(std::u16string(name, nameLength)) : "@";
        std::printf("VALUE %s | %s | %u | %s\n", path.c_str(), valueName.c_str(), type, text.c_str());
    }
    for (DWORD i = 0;; ++i) {
        WCHAR name[1024];
        DWORD nameLength = 1024;
        if (RegEnumKeyExW(key, i, name, &nameLength, nullptr, nullptr, nullptr, nullptr) != ERROR_SUCCESS)
            break;
        HKEY child = nullptr;
        std::u16string childName(name, nameLength);
        // A subkey that cannot be opened gets no line, and the walk goes on with its next sibling.
        if (RegOpenKeyExW(key, childName.c_str(), 0, KEY_READ, &child) == ERROR_SUCCESS) {
            Dump(child, path + "\\" + TarnToUtf8(childName));
            RegCloseKey(child);
        }
    }
}

}  // namespace

int main()
{
    HKEY root = nullptr;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, nullptr, 0, KEY_READ, &root);
    if (error != ERROR_SUCCESS) {
        std::fprintf(stderr, "registry_dump: cannot open HKEY_CLASSES_ROOT (error %d)\n", static_cast<int>(error));
        return 1;
    }
    Dump(root, "HKCR");
    RegCloseKey(root);
    return 0;
}
