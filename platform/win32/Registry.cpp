// The file-backed registry.
//
// The whole registry is one text file, read afresh (or from a cache keyed by
// the file's identity) at every call. Format, one item a line:
//
//   ; comment
//   [HKEY_CLASSES_ROOT\CLSID\{...}\InprocServer32]    a key, by its full path
//   @=sz:"/opt/tarn/libTarnCapture.so"                 its default value
//   "ThreadingModel"=sz:"Both"                         a named value
//   "Count"=dword:0000002a   "Big"=qword:...           4- and 8-byte numbers
//   "List"=multi_sz:"a","b"  "Raw"=hex(3):00ff10       strings, raw bytes
//
// Names and strings are UTF-8; '%', '"', '[', ']', '\', '=' and control
// characters are written %XX, an unpaired surrogate %uXXXX. Data that has no
// exact text form (a string without its terminator, a 3-byte REG_DWORD) is
// written as hex(type) so that every value reads back byte for byte.
//
// Lock order: the registry's lock file (flock: shared for reads, exclusive
// for changes), then the parse cache's mutex. The handle set's mutex and the
// fault seam's mutex are leaves taken alone.
#include "platform/win32/Registry.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <unordered_set>
#include <vector>

#include "platform/win32/Unicode.h"

namespace {

// ---------------------------------------------------------------------------
// The tree

struct Value {
    // Empty for a key's default value, which the text form writes as @.
    std::u16string name;
    DWORD type = REG_NONE;
    // The bytes exactly as the caller set them. Strings are held as little-endian UTF-16 with
    // whatever terminator they came with, so a size asked for later matches the size that was set.
    std::vector<BYTE> data;
};

// Owns its whole subtree through unique_ptr, so erasing one entry of subkeys destroys all the keys
// and values below it.
struct Key {
    // The spelling given when the key was first created. Lookups use the folded map key instead,
    // and enumeration and the file show this one. Roots leave it empty, because their names come
    // from kRootNames.
    std::u16string name;
    // By folded name: lookups ignore ASCII case, enumeration follows it.
    std::map<std::string, std::unique_ptr<Key>> subkeys;
    std::vector<Value> values;  // in the order they were first set
};

constexpr int kRootCount = 4;
// The index is also the root number that PredefinedRoot derives from a predefined handle, so the
// order must stay in step with those handle values: 0x80000002, HKEY_LOCAL_MACHINE, is index 2.
const char* const kRootNames[kRootCount] = {"HKEY_CLASSES_ROOT", "HKEY_CURRENT_USER", "HKEY_LOCAL_MACHINE",
                                            "HKEY_USERS"};

// One complete parse of the file. Readers share a const one through the cache; Modify builds a
// private one to change.
struct Hive {
    Key roots[kRootCount];
};

// Makes the map key for a name: ASCII letters are lowered and each UTF-16 unit becomes two bytes,
// high byte first. "AB" gives the bytes 00 61 00 62. Letters outside ASCII keep their case, so
// names that differ there are different names.
std::string Fold(const std::u16string& name)
{
    std::u16string lower = name;
    for (char16_t& c : lower)
        if (c >= u'A' && c <= u'Z')
            c = static_cast<char16_t>(c - u'A' + u'a');
    // Code units as bytes pairs keep the order stable and exact.
    std::string out;
    out.reserve(lower.size() * 2);
    // With the high byte first, comparing the strings byte by byte orders them by code unit, and
    // that is the order in which subkeys are enumerated and written.
    for (char16_t c : lower) {
        out.push_back(static_cast<char>(c >> 8));
        out.push_back(static_cast<char>(c & 0xFF));
    }
    return out;
}

// Folding never changes the length, so the size test settles most mismatches without building two
// strings.
bool SameName(const std::u16string& a, const std::u16string& b)
{
    return a.size() == b.size() && Fold(a) == Fold(b);
}

// K is Key or const Key: the same walk serves changes and reads.
template <typename K>
K* Find(K* key, const std::vector<std::u16string>& path)
{
    // An empty path returns the starting key itself, which is how a handle to a root, or a null
    // subkey name, resolves.
    for (const auto& part : path) {
        auto it = key->subkeys.find(Fold(part));
        if (it == key->subkeys.end())
            return nullptr;
        key = it->second.get();
    }
    return key;
}

// The return type follows the constness of K: a const Key yields a const Value*. The values[0]
// inside decltype is never evaluated, so a key without values is fine. The search is linear and
// the pointer is valid until the vector next changes.
template <typename K>
auto FindValue(K* key, const std::u16string& name) -> decltype(&key->values[0])
{
    for (auto& value : key->values)
        if (SameName(value.name, name))
            return &value;
    return nullptr;
}

// ---------------------------------------------------------------------------
// Text form

bool IsSpecial(char16_t c)
{
    // These characters carry meaning in the file: line breaks end an item, quotes end a string,
    // backslashes split a path. Escape and Unescape share this test, so a character added here is
    // also refused in its raw form when an existing file is read.
    return c < 0x20 || c == 0x7F || c == u'%' || c == u'"' || c == u'[' || c == u']' || c == u'\\' ||
           c == u'=' || c == u',';
}

// Turns a name or string into text that holds none of the characters IsSpecial names, so the
// parser can look for a raw quote, bracket or backslash without knowing about escapes.
std::string Escape(const std::u16string& s)
{
    std::string out;
    char buffer[8];
    for (size_t i = 0; i < s.size(); ++i) {
        char16_t c = s[i];
        // A proper surrogate pair is one character and goes to UTF-8 as a whole; the extra step of
        // i passes its second half. A surrogate without its partner has no UTF-8 form and takes
        // the %uXXXX branch below.
        if (c >= 0xD800 && c <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
            out += TarnToUtf8(s.data() + i, 2, nullptr);
            ++i;
        } else if (c >= 0xD800 && c <= 0xDFFF) {
            std::snprintf(buffer, sizeof buffer, "%%u%04X", static_cast<unsigned>(c));
            out += buffer;
        } else if (IsSpecial(c)) {
            // A quote becomes %22 and a percent sign %25. The special characters are all below
            // 0x80, so two digits are enough.
            std::snprintf(buffer, sizeof buffer, "%%%02X", static_cast<unsigned>(c));
            out += buffer;
        } else {
            out += TarnToUtf8(s.data() + i, 1, nullptr);
        }
    }
    return out;
}

int HexDigit(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Reads exactly the given number of digits at a position. It fails without touching *value when
// the text is too short or a character is not a hex digit. Callers ask for at most 16 digits,
// which just fill the 64 bits.
bool ParseHex(const std::string& text, size_t at, size_t digits, unsigned long long* value)
{
    if (at + digits > text.size())
        return false;
    unsigned long long v = 0;
    for (size_t i = 0; i < digits; ++i) {
        int d = HexDigit(text[at + i]);
        if (d < 0)
            return false;
        v = v * 16 + static_cast<unsigned>(d);
    }
    *value = v;
    return true;
}

// The reverse of Escape; false for anything Escape would not have written.
bool Unescape(const std::string& text, std::u16string* out)
{
    out->clear();
    std::string run;
    // Plain bytes gather in run and are decoded together, since one character may span several
    // bytes. Decoding byte by byte would break every non-ASCII name. Text that TarnFromUtf8 had to
    // repair counts as a failure.
    auto flush = [&]() {
        bool replaced = false;
        *out += TarnFromUtf8(run.data(), run.size(), &replaced);
        run.clear();
        return !replaced;
    };
    for (size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (c == '%') {
            // What came before the escape must be appended first, or the output would be out of
            // order.
            if (!flush())
                return false;
            unsigned long long v = 0;
            // 'u' is not a hex digit, so %uXXXX can't be confused with %XX.
            if (i + 1 < text.size() && text[i + 1] == 'u') {
                if (!ParseHex(text, i + 2, 4, &v))
                    return false;
                *out += static_cast<char16_t>(v);
                // Five here and one from the loop pass the six characters of %uXXXX; the short
                // form below passes three the same way.
                i += 5;
            } else {
                // The two-digit form stands for one ASCII character. A value such as %C3 would be
                // a lone byte of a UTF-8 sequence, so it is refused.
                if (!ParseHex(text, i + 1, 2, &v) || v >= 0x80)
                    return false;
                *out += static_cast<char16_t>(v);
                i += 2;
            }
        } else if (IsSpecial(static_cast<unsigned char>(c))) {
            return false;
        } else {
            run += c;
        }
    }
    // The text after the last escape is still waiting in run.
    return flush();
}

// Low byte first, whatever the machine's own order, so the stored bytes match the layout that
// Win32 callers expect of string data.
std::vector<BYTE> Utf16Bytes(const std::u16string& s)
{
    std::vector<BYTE> bytes;
    bytes.reserve(s.size() * 2);
    for (char16_t c : s) {
        bytes.push_back(static_cast<BYTE>(c & 0xFF));
        bytes.push_back(static_cast<BYTE>(c >> 8));
    }
    return bytes;
}

// A trailing odd byte would be dropped; FormatData checks for an even size before it calls this.
std::u16string Utf16Units(const std::vector<BYTE>& data)
{
    std::u16string s;
    for (size_t i = 0; i + 1 < data.size(); i += 2)
        s += static_cast<char16_t>(data[i] | (data[i + 1] << 8));
    return s;
}

// Reads from the last byte down, so 2A 00 00 00 gives 0x2A. Eight bytes are the most that fit.
unsigned long long LittleEndian(const std::vector<BYTE>& data)
{
    unsigned long long v = 0;
    for (size_t i = data.size(); i-- > 0;)
        v = (v << 8) | data[i];
    return v;
}

// Chooses the readable form only when ParseValue would rebuild exactly the same bytes from it, and
// otherwise falls through to hex(type). A new readable form needs the same guarantee, or a value
// would change merely because another one was saved.
std::string FormatData(const Value& value)
{
    char buffer[32];
    const auto& data = value.data;
    if ((value.type == REG_SZ || value.type == REG_EXPAND_SZ) && data.size() >= 2 && data.size() % 2 == 0) {
        std::u16string units = Utf16Units(data);
        // The sole zero must be the last unit, because ParseValue adds exactly one. "a\0b\0" has
        // an earlier zero and goes out as hex.
        if (units.back() == 0 && units.find(u'\0') == units.size() - 1) {
            units.pop_back();
            return std::string(value.type == REG_SZ ? "sz:\"" : "expand_sz:\"") + Escape(units) + "\"";
        }
    }
    // An empty list, two zero units and nothing else, fails the units[0] test and is written as
    // hex, since the quoted form has no way to show a list without strings.
    if (value.type == REG_MULTI_SZ && data.size() >= 4 && data.size() % 2 == 0) {
        std::u16string units = Utf16Units(data);
        // "a\0b\0\0": non-empty strings, each terminated, then one more zero.
        if (units[units.size() - 1] == 0 && units[units.size() - 2] == 0 && units[0] != 0 &&
            units.find(u"\0\0", 0, 2) == units.size() - 2) {
            std::string out = "multi_sz:";
            size_t start = 0;
            // Stops before the final zero. For "a\0b\0\0", five units, start goes 0, 2, 4 and the
            // loop ends at 4 with "a" and "b" written.
            while (start < units.size() - 1) {
                size_t end = units.find(u'\0', start);
                if (start > 0)
                    out += ",";
                out += "\"" + Escape(units.substr(start, end - start)) + "\"";
                start = end + 1;
            }
            return out;
        }
    }
    // The size counts as much as the type: a REG_DWORD of any other length keeps its bytes through
    // the hex form.
    if (value.type == REG_DWORD && data.size() == 4) {
        std::snprintf(buffer, sizeof buffer, "dword:%08llx", LittleEndian(data));
        return buffer;
    }
    if (value.type == REG_QWORD && data.size() == 8) {
        std::snprintf(buffer, sizeof buffer, "qword:%016llx", LittleEndian(data));
        return buffer;
    }
    // Also the form for data of no bytes: an empty value of type 3 becomes "hex(3):", which reads
    // back as empty.
    std::snprintf(buffer, sizeof buffer, "hex(%u):", static_cast<unsigned>(value.type));
    std::string out = buffer;
    static const char kDigits[] = "0123456789abcdef";
    for (BYTE b : data) {
        out += kDigits[b >> 4];
        out += kDigits[b & 15];
    }
    return out;
}

// Appends one key and then, depth first, the keys below it. The path arrives already escaped, so
// the only raw backslashes in it are separators, and a path without one is a root.
void SerializeKey(const Key& key, const std::string& path, std::string* out)
{
    // Roots appear only when they hold values; every other key appears, so
    // that an empty key survives.
    bool isRoot = path.find('\\') == std::string::npos;
    if (!isRoot || !key.values.empty()) {
        *out += "\n[" + path + "]\n";
        for (const Value& value : key.values)
            *out += (value.name.empty() ? std::string("@") : "\"" + Escape(value.name) + "\"") + "=" +
                    FormatData(value) + "\n";
    }
    // The map's order makes the output depend on the tree alone and not on the order in which keys
    // were created.
    for (const auto& sub : key.subkeys)
        SerializeKey(*sub.second, path + "\\" + Escape(sub.second->name), out);
}

// The text is built from the tree alone. Comments and blank lines that someone put into the file
// by hand are not part of the tree and disappear at the next change.
std::string Serialize(const Hive& hive)
{
    std::string out = "; TarnCapture registry. Written by the platform; edit with care.\n";
    for (int i = 0; i < kRootCount; ++i)
        SerializeKey(hive.roots[i], kRootNames[i], &out);
    return out;
}

// Splits "a","b" (quoted, comma-separated) into its strings.
bool ParseQuotedList(const std::string& text, std::vector<std::u16string>* items)
{
    size_t i = 0;
    while (i < text.size()) {
        if (text[i] != '"')
            return false;
        // The next quote always closes the string, because a quote inside it is written as %22.
        size_t end = text.find('"', i + 1);
        if (end == std::string::npos)
            return false;
        std::u16string item;
        if (!Unescape(text.substr(i + 1, end - i - 1), &item))
            return false;
        items->push_back(std::move(item));
        i = end + 1;
        if (i < text.size()) {
            // A comma must be followed by another string, so "a", with a trailing comma is
            // refused, as is anything else after a closing quote, even a space.
            if (text[i] != ',' || i + 1 == text.size())
                return false;
            ++i;
        }
    }
    return !items->empty();
}

// Reads one line of the form name=type:data. On failure *value may be half filled, so the caller
// must drop it. The line must not be empty; Parse has already checked its first character.
bool ParseValue(const std::string& line, Value* value)
{
    size_t eq;
    if (line[0] == '@') {
        eq = 1;
    } else {
        size_t close = line.find('"', 1);
        // An empty quoted name is refused: the default value has its own spelling, @, and so each
        // name has one form.
        if (close == std::string::npos || !Unescape(line.substr(1, close - 1), &value->name) ||
            value->name.empty())
            return false;
        eq = close + 1;
    }
    if (eq >= line.size() || line[eq] != '=')
        return false;
    // The first colon after the equals sign ends the type. Later ones belong to the data, as in
    // sz:"a:b".
    size_t colon = line.find(':', eq + 1);
    if (colon == std::string::npos)
        return false;
    std::string type = line.substr(eq + 1, colon - eq - 1);
    std::string data = line.substr(colon + 1);
    if (type == "sz" || type == "expand_sz") {
        std::vector<std::u16string> items;
        if (!ParseQuotedList(data, &items) || items.size() != 1)
            return false;
        value->type = type == "sz" ? REG_SZ : REG_EXPAND_SZ;
        // The file leaves the terminator out; it goes back in here, so "ab" becomes six bytes.
        value->data = Utf16Bytes(items[0] + u'\0');
        return true;
    }
    if (type == "multi_sz") {
        std::vector<std::u16string> items;
        if (!ParseQuotedList(data, &items))
            return false;
        std::u16string all;
        for (const auto& item : items) {
            // An empty string in the middle would read as the end of the list, and an embedded
            // zero would split one string in two.
            if (item.empty() || item.find(u'\0') != std::u16string::npos)
                return false;
            all += item + u'\0';
        }
        value->type = REG_MULTI_SZ;
        value->data = Utf16Bytes(all + u'\0');
        return true;
    }
    if (type == "dword" || type == "qword") {
        // Exactly 8 or 16 digits: a shorter number is refused, not padded.
        size_t width = type == "dword" ? 8 : 16;
        unsigned long long v = 0;
        if (data.size() != width || !ParseHex(data, 0, width, &v))
            return false;
        value->type = type == "dword" ? REG_DWORD : REG_QWORD;
        value->data.clear();
        // Lowest byte first, the reverse of LittleEndian: 0000002a becomes 2A 00 00 00.
        for (size_t i = 0; i < width / 2; ++i)
            value->data.push_back(static_cast<BYTE>((v >> (8 * i)) & 0xFF));
        return true;
    }
    // More than five characters means at least one between the brackets. For "hex(3)", six long,
    // substr(4, 1) yields "3".
    if (type.size() > 5 && type.compare(0, 4, "hex(") == 0 && type.back() == ')') {
        std::string number = type.substr(4, type.size() - 5);
        if (number.empty() || number.size() > 10 ||
            number.find_first_not_of("0123456789") != std::string::npos)
            return false;
        // Ten digits at most can't overflow 64 bits, so a type too large for a DWORD, such as
        // 4294967296, reaches the range check below intact.
        unsigned long long t = std::strtoull(number.c_str(), nullptr, 10);
        if (t > 0xFFFFFFFFull || data.size() % 2 != 0)
            return false;
        value->type = static_cast<DWORD>(t);
        value->data.clear();
        for (size_t i = 0; i < data.size(); i += 2) {
            unsigned long long b = 0;
            if (!ParseHex(data, i, 2, &b))
                return false;
            value->data.push_back(static_cast<BYTE>(b));
        }
        return true;
    }
    return false;
}

// Reads the text line by line into an empty hive, with current as the key that value lines go to.
// One bad line fails the whole parse. Callers then report ERROR_REGISTRY_CORRUPT and drop the
// partly filled hive, so a damaged file is never rewritten with some of its content gone.
bool Parse(const std::string& text, Hive* hive)
{
    Key* current = nullptr;
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        // The last line may lack its newline; start then passes the end and the loop stops.
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(start, end - start);
        start = end + 1;
        // Accepts a file saved with CRLF line ends.
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty() || line[0] == ';')
            continue;
        if (line[0] == '[') {
            if (line.back() != ']' || line.size() < 3)
                return false;
            std::string path = line.substr(1, line.size() - 2);
            std::vector<std::string> parts;
            size_t from = 0;
            // Splitting comes before unescaping, so a backslash inside a name, written %5C, does
            // not separate keys. A doubled or trailing backslash gives an empty part, which is
            // refused below.
            for (;;) {
                size_t slash = path.find('\\', from);
                parts.push_back(path.substr(from, slash == std::string::npos ? std::string::npos : slash - from));
                if (slash == std::string::npos)
                    break;
                from = slash + 1;
            }
            // Root names must match exactly, including case, unlike the key names after them.
            int root = -1;
            for (int i = 0; i < kRootCount; ++i)
                if (parts[0] == kRootNames[i])
                    root = i;
            if (root < 0)
                return false;
            current = &hive->roots[root];
            for (size_t i = 1; i < parts.size(); ++i) {
                std::u16string name;
                if (!Unescape(parts[i], &name) || name.empty())
                    return false;
                // Keys on the way that have no section of their own are created too. When a key
                // appears again, in whatever case, its sections merge and the first spelling
                // stays.
                auto& slot = current->subkeys[Fold(name)];
                if (!slot) {
                    slot = std::make_unique<Key>();
                    slot->name = name;
                }
                current = slot.get();
            }
            continue;
        }
        // A value line before the first section has no key to belong to.
        if ((line[0] != '@' && line[0] != '"') || !current)
            return false;
        Value value;
        if (!ParseValue(line, &value))
            return false;
        // A repeated name replaces the earlier value in its place, so the last line wins and two
        // values of one key never share a folded name.
        if (Value* old = FindValue(current, value.name))
            *old = std::move(value);
        else
            current->values.push_back(std::move(value));
    }
    return true;
}

// ---------------------------------------------------------------------------
// The file

std::string RegistryPath()
{
    // Read at every call, so a changed environment takes effect at once. The order is
    // TARN_REGISTRY, then XDG_CONFIG_HOME if it is an absolute path, then .config under the home
    // directory. An empty result means that no place was found, and callers report ERROR_CANTOPEN.
    const char* explicitPath = std::getenv("TARN_REGISTRY");
    if (explicitPath && explicitPath[0])
        return explicitPath;
    std::string base;
    const char* config = std::getenv("XDG_CONFIG_HOME");
    if (config && config[0] == '/') {
        base = config;
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0]) {
            struct passwd* user = getpwuid(getuid());
            home = user ? user->pw_dir : nullptr;
        }
        if (!home || !home[0])
            return std::string();
        base = std::string(home) + "/.config";
    }
    return base + "/tarncapture/registry";
}

// "/registry" gives "/", and a bare file name gives ".", the current directory.
std::string DirectoryOf(const std::string& path)
{
    size_t slash = path.find_last_of('/');
    if (slash == std::string::npos)
        return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

// Creates the missing directories from the top down by recursing on the parent first. The
// recursion ends at a directory that exists, or where DirectoryOf returns its own argument, as it
// does for "/" and ".".
bool MakeDirectories(const std::string& dir)
{
    struct stat st;
    if (stat(dir.c_str(), &st) == 0)
        return S_ISDIR(st.st_mode);
    std::string parent = DirectoryOf(dir);
    if (parent != dir && !MakeDirectories(parent))
        return false;
    // EEXIST means that another process or thread made the directory since the stat above, which
    // serves as well.
    return mkdir(dir.c_str(), 0755) == 0 || errno == EEXIST;
}

// The lock file beside the registry, held for one call.
class FileLock {
public:
    // The lock is on a file of its own because the registry file is replaced by rename: a lock on
    // the old file would not exclude someone who opens the new one. Each FileLock opens its own
    // descriptor and flock belongs to that, so threads of one process exclude each other too.
    // Taking a second one while holding the first can therefore deadlock.
    FileLock(const std::string& registry, bool exclusive, bool create)
    {
        std::string path = registry + ".lock";
        fd_ = open(path.c_str(), O_RDWR | O_CLOEXEC | (create ? O_CREAT : 0), 0644);
        // flock needs no write access, so a user who may only read the lock file can still take
        // the lock.
        if (fd_ < 0)
            fd_ = open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd_ < 0)
            return;
        // Blocks until the lock is free. A signal merely restarts the wait; any other error leaves
        // the object without a lock, which held() reports.
        while (flock(fd_, exclusive ? LOCK_EX : LOCK_SH) != 0) {
            if (errno != EINTR) {
                close(fd_);
                fd_ = -1;
                return;
            }
        }
    }
    ~FileLock()
    {
        if (fd_ >= 0)
            close(fd_);  // drops the flock
    }
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool held() const { return fd_ >= 0; }

private:
    int fd_ = -1;
};

// Reads the whole file; a missing file reads as empty. *identity names the
// version read (device, inode, size, change time) for the cache.
LONG ReadRegistryFile(const std::string& path, std::string* text, std::string* identity)
{
    text->clear();
    identity->clear();
    int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
    // With a missing file the identity stays empty, which tells LoadForRead neither to look in the
    // cache nor to store the result there. Any other failure is an error, since treating it as
    // empty could let the next change overwrite a file that is merely unreadable.
    if (fd < 0)
        return errno == ENOENT ? ERROR_SUCCESS : ERROR_CANTREAD;
    struct stat st;
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        close(fd);
        return ERROR_CANTREAD;
    }
    char id[128];
    std::snprintf(id, sizeof id, "%llu:%llu:%lld:%lld.%09ld", static_cast<unsigned long long>(st.st_dev),
                  static_cast<unsigned long long>(st.st_ino), static_cast<long long>(st.st_size),
                  static_cast<long long>(st.st_mtim.tv_sec), st.st_mtim.tv_nsec);
    *identity = id;
    char buffer[65536];
    for (;;) {
        // A read may return less than was asked for, so the loop runs until it returns zero, the
        // end of the file.
        ssize_t n = read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0) {
            close(fd);
            return ERROR_CANTREAD;
        }
        if (n == 0)
            break;
        text->append(buffer, static_cast<size_t>(n));
    }
    close(fd);
    return ERROR_SUCCESS;
}

LONG WriteRegistryFile(const std::string& path, const std::string& text)
{
    // A new file renamed into place: a reader sees the old or the new
    // registry, never half of one, and a crash leaves the old one.
    std::string temp = path + ".new." + std::to_string(getpid()) + "." + std::to_string(syscall(SYS_gettid));
    // The temporary file lies beside the target, as a rename needs both on one file system.
    // O_TRUNC clears what a crashed process with the same ids may have left.
    int fd = open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0)
        return ERROR_CANTWRITE;
    size_t done = 0;
    while (done < text.size()) {
        // A short write is normal and continues from done. Zero is treated as a failure so that
        // the loop can't spin without progress.
        ssize_t n = write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0) {
            close(fd);
            unlink(temp.c_str());
            return ERROR_CANTWRITE;
        }
        done += static_cast<size_t>(n);
    }
    if (fdatasync(fd) != 0 || close(fd) != 0) {
        unlink(temp.c_str());
        return ERROR_CANTWRITE;
    }
    if (rename(temp.c_str(), path.c_str()) != 0) {
        unlink(temp.c_str());
        return ERROR_CANTWRITE;
    }
    return ERROR_SUCCESS;
}

// The last parse, reused while the file has not changed.
struct ParseCache {
    // Guards the three fields below, which change together. It is held for the comparison and for
    // the store, not while parsing, so two threads may parse the same version at once; either
    // result will do.
    std::mutex mutex;
    std::string path;
    std::string identity;
    // Const and shared: a reader keeps its own reference, so replacing the cached hive never pulls
    // a tree away from a call that is still using it.
    std::shared_ptr<const Hive> hive;
};

ParseCache& TheCache()
{
    // Allocated once and never freed, so registry calls made while static objects are destroyed at
    // exit still find it. The fault seam and the handle set are kept the same way.
    static ParseCache* cache = new ParseCache;
    return *cache;
}

// The registry as it is now, for reading.
LONG LoadForRead(std::shared_ptr<const Hive>* hive)
{
    std::string path = RegistryPath();
    if (path.empty())
        return ERROR_CANTOPEN;
    // held() is not checked: before the first change there is no lock file, and a reader must not
    // create one. Without the lock the read still sees a whole file, because writers replace it by
    // rename.
    FileLock lock(path, false, false);
    std::string text, identity;
    LONG result = ReadRegistryFile(path, &text, &identity);
    if (result != ERROR_SUCCESS)
        return result;
    ParseCache& cache = TheCache();
    {
        std::lock_guard<std::mutex> guard(cache.mutex);
        // The path is compared as well, because the environment can point to another file between
        // calls.
        if (!identity.empty() && cache.hive && cache.path == path && cache.identity == identity) {
            *hive = cache.hive;
            return ERROR_SUCCESS;
        }
    }
    // Parsed into a fresh object and published only once complete, so a corrupt file leaves the
    // cached hive as it was.
    auto parsed = std::make_shared<Hive>();
    if (!Parse(text, parsed.get()))
        return ERROR_REGISTRY_CORRUPT;
    if (!identity.empty()) {
        std::lock_guard<std::mutex> guard(cache.mutex);
        cache.path = path;
        cache.identity = identity;
        cache.hive = parsed;
    }
    *hive = parsed;
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// The fault seam

struct FaultSeam {
    std::mutex mutex;
    bool armed = false;
    // Changes that still succeed before the fault strikes. With 2, the next two go through and the
    // third fails.
    int remaining = 0;
    LONG error = ERROR_SUCCESS;
};

FaultSeam& TheFault()
{
    static FaultSeam* seam = new FaultSeam;
    return *seam;
}

// The error to fail this change with, or ERROR_SUCCESS.
LONG InjectedFault()
{
    // Disarms as it fires, so one setting fails one change and the next goes through.
    FaultSeam& seam = TheFault();
    std::lock_guard<std::mutex> lock(seam.mutex);
    if (!seam.armed || seam.remaining > 0)
        return ERROR_SUCCESS;
    seam.armed = false;
    return seam.error;
}

// Called at the end of Modify, so a change that failed for a reason of its own does not use up the
// count.
void CountSuccessfulChange()
{
    FaultSeam& seam = TheFault();
    std::lock_guard<std::mutex> lock(seam.mutex);
    if (seam.armed && seam.remaining > 0)
        --seam.remaining;
}

// Applies change to the current registry under the exclusive lock and writes
// the result when change says it changed something.
LONG Modify(const std::function<LONG(Hive&, bool* changed)>& change)
{
    // Checked before any file is touched, so an injected failure leaves directories, lock file and
    // registry alone.
    if (LONG fault = InjectedFault())
        return fault;
    std::string path = RegistryPath();
    if (path.empty())
        return ERROR_CANTOPEN;
    // Must come before the lock, whose file lies in the same directory.
    if (!MakeDirectories(DirectoryOf(path)))
        return ERROR_CANTWRITE;
    // Held to the end of the function, so that reading, changing and writing are one step and no
    // other writer's change is lost. The change function runs under it and must not call back into
    // the registry, which would wait for this very lock.
    FileLock lock(path, true, true);
    if (!lock.held())
        return ERROR_CANTWRITE;
    std::string text, identity;
    LONG result = ReadRegistryFile(path, &text, &identity);
    if (result != ERROR_SUCCESS)
        return result;
    // A private copy parsed from the file, not the cached hive, which readers share. When change
    // fails halfway, the copy is simply dropped and nothing reaches the file.
    Hive hive;
    if (!Parse(text, &hive))
        return ERROR_REGISTRY_CORRUPT;  // and the file stays as it is
    bool changed = false;
    result = change(hive, &changed);
    if (result != ERROR_SUCCESS)
        return result;
    // A call that altered nothing, such as creating a key that exists, leaves the file and
    // therefore its cached parse alone.
    if (changed) {
        result = WriteRegistryFile(path, Serialize(hive));
        if (result != ERROR_SUCCESS)
            return result;
    }
    CountSuccessfulChange();
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Handles

constexpr uint32_t kKeyMagic = 0x52454759u;

// Stores where the key is, not a pointer to it: each call may work on a newly parsed tree. A
// handle thus survives changes by other processes, and if its key is deleted, later use yields
// ERROR_KEY_DELETED.
struct KeyHandle {
    uint32_t magic = kKeyMagic;
    int root = 0;
    std::vector<std::u16string> path;
    // Fixed when the handle is made and checked by ResolveWithAccess at each use.
    REGSAM access = 0;
};

struct HandleSet {
    std::mutex mutex;
    // Lets a handle be checked by its address alone, before any memory behind it is read.
    std::unordered_set<const KeyHandle*> live;
};

HandleSet& TheHandles()
{
    static HandleSet* handles = new HandleSet;
    return *handles;
}

// The values from 0x80000000 to 0x80000003 give 0 to 3 and everything else gives -1. These handles
// are constants: they are never in the live set and need no closing.
int PredefinedRoot(HKEY key)
{
    auto value = reinterpret_cast<ULONG_PTR>(key);
    if (value >= 0x80000000u && value < 0x80000000u + kRootCount)
        return static_cast<int>(value - 0x80000000u);
    return -1;
}

// What a handle names: a copy, so that the handle may be closed meanwhile.
LONG Resolve(HKEY key, KeyHandle* out)
{
    int root = PredefinedRoot(key);
    if (root >= 0) {
        out->root = root;
        out->path.clear();
        out->access = KEY_ALL_ACCESS;
        return ERROR_SUCCESS;
    }
    HandleSet& handles = TheHandles();
    // Covers both the lookup and the copy. RegCloseKey removes the handle under the same mutex
    // before deleting it, so the handle can't vanish in between.
    std::lock_guard<std::mutex> lock(handles.mutex);
    auto* handle = reinterpret_cast<const KeyHandle*>(key);
    if (!key || handles.live.count(handle) == 0)
        return ERROR_INVALID_HANDLE;
    *out = *handle;
    return ERROR_SUCCESS;
}

// Makes a handle without checking that the key exists, so callers first find or create it. The
// caller of the API owns the result and frees it with RegCloseKey.
HKEY NewHandle(int root, std::vector<std::u16string> path, REGSAM access)
{
    auto* handle = new KeyHandle;
    handle->root = root;
    handle->path = std::move(path);
    handle->access = (access & MAXIMUM_ALLOWED) ? KEY_ALL_ACCESS : access;
    HandleSet& handles = TheHandles();
    std::lock_guard<std::mutex> lock(handles.mutex);
    handles.live.insert(handle);
    return reinterpret_cast<HKEY>(handle);
}

constexpr size_t kMaxKeyName = 255;
constexpr size_t kMaxValueName = 16383;

// Splits a subkey path on '\'; a single trailing '\' is allowed.
LONG SplitSubKey(LPCWSTR subKey, std::vector<std::u16string>* parts)
{
    // No name at all means the key itself and gives an empty list, not an error.
    parts->clear();
    if (!subKey || !subKey[0])
        return ERROR_SUCCESS;
    // One trailing backslash is taken off first, so "A\B\" gives A and B. A leading or doubled one
    // leaves an empty part and fails with ERROR_BAD_PATHNAME, and so does "\" alone.
    std::u16string path = subKey;
    if (path.back() == u'\\')
        path.pop_back();
    size_t from = 0;
    for (;;) {
        size_t slash = path.find(u'\\', from);
        std::u16string part = path.substr(from, slash == std::u16string::npos ? std::u16string::npos : slash - from);
        if (part.empty())
            return ERROR_BAD_PATHNAME;
        if (part.size() > kMaxKeyName)
            return ERROR_INVALID_PARAMETER;
        parts->push_back(std::move(part));
        if (slash == std::u16string::npos)
            break;
        from = slash + 1;
    }
    return ERROR_SUCCESS;
}

std::vector<std::u16string> Join(const std::vector<std::u16string>& base, const std::vector<std::u16string>& more)
{
    std::vector<std::u16string> all = base;
    all.insert(all.end(), more.begin(), more.end());
    return all;
}

// A const Hive gives a const Key*, a plain one a Key* that may be changed. Null means that the key
// has been deleted since the handle was made.
template <typename H>
auto HandleKey(H& hive, const KeyHandle& handle) -> decltype(&hive.roots[0])
{
    return Find(&hive.roots[handle.root], handle.path);
}

// Copies a name into a caller's buffer of *length characters.
LONG CopyName(const std::u16string& name, LPWSTR buffer, LPDWORD length)
{
    // The caller's length includes room for the terminator, and the length handed back does not:
    // "abc" needs 4 and returns 3. When the room is too small, neither buffer nor length is
    // touched.
    if (name.size() + 1 > *length)
        return ERROR_MORE_DATA;
    std::copy(name.begin(), name.end(), buffer);
    buffer[name.size()] = 0;
    *length = static_cast<DWORD>(name.size());
    return ERROR_SUCCESS;
}

// Follows the Win32 size protocol: without a buffer it reports the size needed, and with one that
// is too small it reports that size along with ERROR_MORE_DATA and copies nothing. The type is
// given in each case.
LONG CopyData(const Value& value, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    if (type)
        *type = value.type;
    if (!dataSize)
        return ERROR_SUCCESS;
    DWORD needed = static_cast<DWORD>(value.data.size());
    if (data) {
        if (*dataSize < needed) {
            *dataSize = needed;
            return ERROR_MORE_DATA;
        }
        std::copy(value.data.begin(), value.data.end(), data);
    }
    *dataSize = needed;
    return ERROR_SUCCESS;
}

// What a handle names, when it was opened with the access asked for.
LONG ResolveWithAccess(HKEY key, REGSAM needed, KeyHandle* out)
{
    if (LONG error = Resolve(key, out))
        return error;
    // Passes when any of the needed bits is present, so callers ask for one right at a time.
    return (out->access & needed) ? ERROR_SUCCESS : ERROR_ACCESS_DENIED;
}

// The key a handle names in the registry as it is now; *hive keeps it alive.
LONG LoadKey(const KeyHandle& handle, std::shared_ptr<const Hive>* hive, const Key** key)
{
    // Every call loads anew, so a change by another process shows at the next read through the
    // same handle.
    if (LONG error = LoadForRead(hive))
        return error;
    *key = HandleKey(**hive, handle);
    return *key ? ERROR_SUCCESS : ERROR_KEY_DELETED;
}

// For a read through an open key: checks the handle's access, then loads the
// hive and finds the key. *hive keeps the key alive while the caller reads it.
LONG LoadKeyForRead(HKEY key, REGSAM needed, std::shared_ptr<const Hive>* hive, const Key** current)
{
    KeyHandle handle;
    if (LONG error = ResolveWithAccess(key, needed, &handle))
        return error;
    return LoadKey(handle, hive, current);
}

// Modify, for a change to the key a handle names.
LONG ModifyKey(const KeyHandle& handle, const std::function<LONG(Key&, bool* changed)>& change)
{
    // The key is looked up inside the lock, in the tree that will be written; the Key& is valid
    // only while change runs.
    return Modify([&](Hive& hive, bool* changed) -> LONG {
        Key* key = HandleKey(hive, handle);
        if (!key)
            return ERROR_KEY_DELETED;
        return change(*key, changed);
    });
}

}  // namespace

// ---------------------------------------------------------------------------
// Keys

// Any thread.
LONG RegCreateKeyExW(HKEY key, LPCWSTR subKey, DWORD, LPWSTR, DWORD, REGSAM samDesired, LPSECURITY_ATTRIBUTES,
                     HKEY* result, LPDWORD disposition)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    KeyHandle base;
    if (LONG error = Resolve(key, &base))
        return error;
    std::vector<std::u16string> parts;
    if (LONG error = SplitSubKey(subKey, &parts))
        return error;
    bool createdAny = false;
    // Creates every missing key along the path. The right to create is needed only where something
    // is missing, so a handle without KEY_CREATE_SUB_KEY can still open existing keys this way.
    LONG error = ModifyKey(base, [&](Key& baseKey, bool* changed) -> LONG {
        Key* current = &baseKey;
        for (const auto& part : parts) {
            auto& slot = current->subkeys[Fold(part)];
            if (!slot) {
                if (!(base.access & KEY_CREATE_SUB_KEY)) {
                    // The subscript above has already added an empty slot. It is taken out again
                    // because tree walks expect every child pointer to be set.
                    current->subkeys.erase(Fold(part));
                    return ERROR_ACCESS_DENIED;
                }
                slot = std::make_unique<Key>();
                slot->name = part;
                createdAny = true;
            }
            current = slot.get();
        }
        *changed = createdAny;
        return ERROR_SUCCESS;
    });
    // The handle is made only after the change is on disk, so on failure *result is untouched and
    // there is nothing to close.
    if (error != ERROR_SUCCESS)
        return error;
    if (disposition)
        *disposition = createdAny ? REG_CREATED_NEW_KEY : REG_OPENED_EXISTING_KEY;
    *result = NewHandle(base.root, Join(base.path, parts), samDesired);
    return ERROR_SUCCESS;
}

// Any thread.
LONG RegCreateKeyW(HKEY key, LPCWSTR subKey, HKEY* result)
{
    return RegCreateKeyExW(key, subKey, 0, nullptr, REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, result,
                           nullptr);
}

// Any thread.
LONG RegOpenKeyExW(HKEY key, LPCWSTR subKey, DWORD, REGSAM samDesired, HKEY* result)
{
    if (!result)
        return ERROR_INVALID_PARAMETER;
    KeyHandle base;
    if (LONG error = Resolve(key, &base))
        return error;
    std::vector<std::u16string> parts;
    if (LONG error = SplitSubKey(subKey, &parts))
        return error;
    std::shared_ptr<const Hive> hive;
    const Key* current = nullptr;
    // Opening asks for no particular right on the base handle. A base key that is gone gives
    // ERROR_KEY_DELETED, whereas a missing subkey gives ERROR_FILE_NOT_FOUND below.
    if (LONG error = LoadKey(base, &hive, &current))
        return error;
    if (!Find(current, parts))
        return ERROR_FILE_NOT_FOUND;
    *result = NewHandle(base.root, Join(base.path, parts), samDesired);
    return ERROR_SUCCESS;
}

// Any thread.
LONG RegEnumKeyExW(HKEY key, DWORD index, LPWSTR name, LPDWORD nameLength, LPDWORD, LPWSTR keyClass,
                   LPDWORD classLength, void* lastWriteTime)
{
    if (!name || !nameLength)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const Hive> hive;
    const Key* current = nullptr;
    if (LONG error = LoadKeyForRead(key, KEY_ENUMERATE_SUB_KEYS, &hive, &current))
        return error;
    if (index >= current->subkeys.size())
        return ERROR_NO_MORE_ITEMS;
    // The index counts in folded-name order in the registry as it is at this call. When keys are
    // added or deleted between calls, the same index may name a different key.
    auto it = current->subkeys.begin();
    std::advance(it, index);
    if (LONG error = CopyName(it->second->name, name, nameLength))
        return error;
    if (classLength) {
        if (keyClass && *classLength > 0)
            keyClass[0] = 0;
        *classLength = 0;
    }
    if (lastWriteTime)
        std::memset(lastWriteTime, 0, 8);  // a FILETIME: no write times are kept
    return ERROR_SUCCESS;
}

// Any thread.
LONG RegDeleteKeyW(HKEY key, LPCWSTR subKey)
{
    if (!subKey)
        return ERROR_INVALID_PARAMETER;
    KeyHandle base;
    if (LONG error = Resolve(key, &base))
        return error;
    std::vector<std::u16string> parts;
    if (LONG error = SplitSubKey(subKey, &parts))
        return error;
    // An empty subKey leaves the handle's own path, so the call then deletes the key that the
    // handle names.
    std::vector<std::u16string> target = Join(base.path, parts);
    if (target.empty())
        return ERROR_ACCESS_DENIED;  // a root cannot go
    return Modify([&](Hive& hive, bool* changed) -> LONG {
        if (!HandleKey(hive, base))
            return ERROR_KEY_DELETED;
        // Everything but the last name. The entry has to be erased from its parent's map, so the
        // walk stops one level above the target.
        std::vector<std::u16string> parentPath(target.begin(), target.end() - 1);
        Key* parent = Find(&hive.roots[base.root], parentPath);
        if (!parent)
            return ERROR_FILE_NOT_FOUND;
        auto it = parent->subkeys.find(Fold(target.back()));
        if (it == parent->subkeys.end())
            return ERROR_FILE_NOT_FOUND;
        // Only a key without subkeys can go, so a tree must be deleted from the leaves up. Values
        // don't hold a key back; they go with it.
        if (!it->second->subkeys.empty())
            return ERROR_ACCESS_DENIED;
        parent->subkeys.erase(it);
        *changed = true;
        return ERROR_SUCCESS;
    });
}

// Any thread.
LONG RegCloseKey(HKEY key)
{
    if (PredefinedRoot(key) >= 0)
        return ERROR_SUCCESS;
    auto* handle = reinterpret_cast<KeyHandle*>(key);
    {
        HandleSet& handles = TheHandles();
        std::lock_guard<std::mutex> lock(handles.mutex);
        // Of two threads closing the same handle, one erases it and goes on to delete it, and the
        // other gets ERROR_INVALID_HANDLE.
        if (!key || handles.live.erase(handle) == 0)
            return ERROR_INVALID_HANDLE;
    }
    delete handle;
    return ERROR_SUCCESS;
}

// ---------------------------------------------------------------------------
// Values

// Any thread.
LONG RegSetValueExW(HKEY key, LPCWSTR valueName, DWORD, DWORD type, const BYTE* data, DWORD dataSize)
{
    if (!data && dataSize > 0)
        return ERROR_INVALID_PARAMETER;
    // A null name and an empty one both mean the default value.
    std::u16string name = valueName ? valueName : u"";
    if (name.size() > kMaxValueName)
        return ERROR_INVALID_PARAMETER;
    KeyHandle handle;
    if (LONG error = ResolveWithAccess(key, KEY_SET_VALUE, &handle))
        return error;
    // The caller's data is copied before the registry lock is taken. A null pointer with size 0
    // gives an empty value.
    std::vector<BYTE> bytes(data, data + dataSize);
    return ModifyKey(handle, [&](Key& current, bool* changed) -> LONG {
        // An existing value keeps its place and its first spelling: setting "COUNT" where "Count"
        // exists replaces just the type and the data.
        Value* value = FindValue(&current, name);
        if (!value) {
            current.values.push_back(Value{name, type, {}});
            value = &current.values.back();
        }
        value->type = type;
        value->data = bytes;
        *changed = true;
        return ERROR_SUCCESS;
    });
}

// Any thread.
LONG RegQueryValueExW(HKEY key, LPCWSTR valueName, LPDWORD, LPDWORD type, LPBYTE data, LPDWORD dataSize)
{
    if (data && !dataSize)
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const Hive> hive;
    const Key* current = nullptr;
    if (LONG error = LoadKeyForRead(key, KEY_QUERY_VALUE, &hive, &current))
        return error;
    // The value points into the hive, which the local shared_ptr keeps alive until CopyData is
    // done.
    const Value* value = FindValue(current, valueName ? valueName : u"");
    if (!value)
        return ERROR_FILE_NOT_FOUND;
    return CopyData(*value, type, data, dataSize);
}

// Any thread.
LONG RegEnumValueW(HKEY key, DWORD index, LPWSTR valueName, LPDWORD valueNameLength, LPDWORD, LPDWORD type,
                   LPBYTE data, LPDWORD dataSize)
{
    if (!valueName || !valueNameLength || (data && !dataSize))
        return ERROR_INVALID_PARAMETER;
    std::shared_ptr<const Hive> hive;
    const Key* current = nullptr;
    if (LONG error = LoadKeyForRead(key, KEY_QUERY_VALUE, &hive, &current))
        return error;
    if (index >= current->values.size())
        return ERROR_NO_MORE_ITEMS;
    const Value& value = current->values[index];
    // The name is copied before the data, so a data buffer that is too small still leaves the name
    // filled in when ERROR_MORE_DATA is returned.
    if (LONG error = CopyName(value.name, valueName, valueNameLength))
        return error;
    return CopyData(value, type, data, dataSize);
}

// Any thread.
LONG RegDeleteValueW(HKEY key, LPCWSTR valueName)
{
    KeyHandle handle;
    if (LONG error = ResolveWithAccess(key, KEY_SET_VALUE, &handle))
        return error;
    std::u16string name = valueName ? valueName : u"";
    return ModifyKey(handle, [&](Key& current, bool* changed) -> LONG {
        auto& values = current.values;
        auto it = std::find_if(values.begin(), values.end(),
                               [&name](const Value& v) { return SameName(v.name, name); });
        if (it == values.end())
            return ERROR_FILE_NOT_FOUND;
        // Later values move down by one, so a caller that deletes while enumerating should ask for
        // the same index again.
        values.erase(it);
        *changed = true;
        return ERROR_SUCCESS;
    });
}

// ---------------------------------------------------------------------------
// Test seam

// Any thread (tests).
void TarnSetRegistryFaultForTesting(int failAfterWrites, LONG error)
{
    FaultSeam& seam = TheFault();
    std::lock_guard<std::mutex> lock(seam.mutex);
    // A negative count switches the fault off, and 0 makes the very next change fail. Setting it
    // again replaces whatever was armed before.
    seam.armed = failAfterWrites >= 0;
    seam.remaining = failAfterWrites;
    seam.error = error;
}
