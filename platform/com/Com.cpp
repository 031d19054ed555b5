// BSTRs, task memory, GUID text and per-thread initialisation. Class-object
// resolution lives in ClassObjects.cpp.
//
// Every entry point: any thread (host, graph, streaming, worker).
// Locks: none; initialisation state is per thread.

#include "platform/com/Com.h"

#include <cstdlib>
#include <cstring>
#include <random>

// ---- BSTR ------------------------------------------------------------------

namespace {

// The byte count must fit the 32-bit prefix, with room for the prefix and
// the terminator in the allocation.
constexpr uint64_t kMaxBstrBytes = 0xFFFFFFFFull - sizeof(uint32_t) - sizeof(OLECHAR);

// The returned pointer lies four bytes into the malloc block, just past the length prefix, so the
// block can be released only through SysFreeString, which steps back to its start. Null bytes with
// a nonzero count give a zeroed string of that length, while a zero count still gives a real,
// empty BSTR rather than null.
BSTR AllocateBstrBytes(const void* bytes, uint64_t byteCount)
{
    if (byteCount > kMaxBstrBytes)
        return nullptr;
    // Room for a whole terminating character even after an odd byte count.
    const size_t total = sizeof(uint32_t) + static_cast<size_t>(byteCount) + sizeof(OLECHAR) + 1;
    auto* block = static_cast<unsigned char*>(std::malloc(total));
    if (!block)
        return nullptr;
    const auto prefix = static_cast<uint32_t>(byteCount);
    std::memcpy(block, &prefix, sizeof(prefix));
    unsigned char* text = block + sizeof(uint32_t);
    if (bytes)
        std::memcpy(text, bytes, static_cast<size_t>(byteCount));
    else
        std::memset(text, 0, static_cast<size_t>(byteCount));
    // Three zero bytes cover either parity. With 3 bytes of data, offsets 3 to 5 are cleared:
    // offset 3 completes the half-filled second character, and offsets 4 and 5 form a whole zero
    // character.
    std::memset(text + byteCount, 0, sizeof(OLECHAR) + 1);
    return reinterpret_cast<BSTR>(text);
}

// Needs a non-null pointer made by AllocateBstrBytes, since it reads the four bytes in front of
// it; callers test for null first.
uint32_t BstrByteCount(BSTR text)
{
    uint32_t prefix;
    std::memcpy(&prefix, reinterpret_cast<const unsigned char*>(text) - sizeof(uint32_t), sizeof(prefix));
    return prefix;
}

}  // namespace

BSTR SysAllocString(const OLECHAR* text)
{
    if (!text)
        return nullptr;
    uint64_t length = 0;
    while (text[length])
        ++length;
    return AllocateBstrBytes(text, length * sizeof(OLECHAR));
}

BSTR SysAllocStringLen(const OLECHAR* text, UINT length)
{
    // Widened before multiplying: 0x80000000 characters would wrap to 0 bytes in 32 bits, but as
    // 0x100000000 they exceed kMaxBstrBytes and give null.
    return AllocateBstrBytes(text, static_cast<uint64_t>(length) * sizeof(OLECHAR));
}

BSTR SysAllocStringByteLen(LPCSTR text, UINT length) { return AllocateBstrBytes(text, length); }

void SysFreeString(BSTR text)
{
    if (text)
        std::free(reinterpret_cast<unsigned char*>(text) - sizeof(uint32_t));
}

// An odd byte count rounds down, so a 5-byte string reports 2 characters here and 5 in
// SysStringByteLen.
UINT SysStringLen(BSTR text) { return text ? BstrByteCount(text) / sizeof(OLECHAR) : 0; }

UINT SysStringByteLen(BSTR text) { return text ? BstrByteCount(text) : 0; }

// ---- Task memory -----------------------------------------------------------

LPVOID CoTaskMemAlloc(SIZE_T size) { return std::malloc(size ? size : 1); }

LPVOID CoTaskMemRealloc(LPVOID block, SIZE_T size)
{
    if (!block)
        return CoTaskMemAlloc(size);
    // Handled here because the result of realloc with size zero varies between C libraries.
    if (size == 0) {
        std::free(block);
        return nullptr;
    }
    return std::realloc(block, size);
}

void CoTaskMemFree(LPVOID block) { std::free(block); }

// ---- GUIDs -----------------------------------------------------------------

namespace {

// 38, the length without the terminator, and so also the index where the terminator must stand.
constexpr int kGuidChars = CHARS_IN_GUID - 1;

// Fills from the right, lowest four bits last, padding with zeros: 0x1A in 4 digits gives 001A.
// Digits that do not fit are dropped, and no terminator is written.
void PutHex(OLECHAR* out, uint64_t value, int digits)
{
    static const char kDigits[] = "0123456789ABCDEF";
    for (int i = digits - 1; i >= 0; --i) {
        out[i] = static_cast<OLECHAR>(kDigits[value & 0xF]);
        value >>= 4;
    }
}

// Sets *value only if every character is a hexadecimal digit. For "1f" the result goes from 1 to 1
// * 16 + 15 = 31. More than 16 digits would push the first ones out of the 64 bits.
bool GetHex(const OLECHAR* in, int digits, uint64_t* value)
{
    uint64_t result = 0;
    for (int i = 0; i < digits; ++i) {
        const OLECHAR c = in[i];
        int digit;
        if (c >= u'0' && c <= u'9')
            digit = c - u'0';
        else if (c >= u'A' && c <= u'F')
            digit = c - u'A' + 10;
        else if (c >= u'a' && c <= u'f')
            digit = c - u'a' + 10;
        else
            return false;
        result = (result << 4) | static_cast<uint64_t>(digit);
    }
    *value = result;
    return true;
}

// Data1..Data3 are printed as numbers (most significant digit first), the
// eight bytes of Data4 in memory order.
void FormatGuid(REFGUID guid, OLECHAR* out)
{
    out[0] = u'{';
    PutHex(out + 1, guid.Data1, 8);
    out[9] = u'-';
    PutHex(out + 10, guid.Data2, 4);
    out[14] = u'-';
    PutHex(out + 15, guid.Data3, 4);
    out[19] = u'-';
    PutHex(out + 20, guid.Data4[0], 2);
    PutHex(out + 22, guid.Data4[1], 2);
    out[24] = u'-';
    // The last group starts at 25 and takes two characters per byte, ending at 36, just before the
    // brace.
    for (int i = 0; i < 6; ++i)
        PutHex(out + 25 + 2 * i, guid.Data4[2 + i], 2);
    out[37] = u'}';
    out[38] = 0;
}

// Exactly the braced form; the text may not go on after the closing brace.
bool ParseGuid(LPCOLESTR text, GUID* guid)
{
    // Checks the length first, stopping at an early terminator, because the steps below read fixed
    // positions and would run past the end of a short string.
    for (int i = 0; i < kGuidChars; ++i)
        if (!text[i])
            return false;
    if (text[kGuidChars] != 0)
        return false;
    if (text[0] != u'{' || text[9] != u'-' || text[14] != u'-' || text[19] != u'-' || text[24] != u'-' ||
        text[37] != u'}')
        return false;
    // Parsed into a local, so a bad digit in the last group still leaves the caller's GUID
    // unchanged.
    GUID result;
    uint64_t value;
    if (!GetHex(text + 1, 8, &value))
        return false;
    result.Data1 = static_cast<uint32_t>(value);
    if (!GetHex(text + 10, 4, &value))
        return false;
    result.Data2 = static_cast<uint16_t>(value);
    if (!GetHex(text + 15, 4, &value))
        return false;
    result.Data3 = static_cast<uint16_t>(value);
    // Where each Data4 byte's digit pair starts; the jump from 22 to 25 skips the dash at 24.
    static const int kByteOffsets[8] = {20, 22, 25, 27, 29, 31, 33, 35};
    for (int i = 0; i < 8; ++i) {
        if (!GetHex(text + kByteOffsets[i], 2, &value))
            return false;
        result.Data4[i] = static_cast<uint8_t>(value);
    }
    *guid = result;
    return true;
}

HRESULT StringFromGuidAllocated(REFGUID guid, LPOLESTR* text)
{
    if (!text)
        return E_INVALIDARG;
    auto* out = static_cast<LPOLESTR>(CoTaskMemAlloc(CHARS_IN_GUID * sizeof(OLECHAR)));
    if (!out) {
        *text = nullptr;
        return E_OUTOFMEMORY;
    }
    FormatGuid(guid, out);
    *text = out;
    return S_OK;
}

}  // namespace

int StringFromGUID2(REFGUID guid, LPOLESTR text, int cchMax)
{
    // A buffer of 38 is refused too, as the terminator needs the 39th place.
    if (!text || cchMax < CHARS_IN_GUID)
        return 0;
    FormatGuid(guid, text);
    return CHARS_IN_GUID;
}

HRESULT StringFromCLSID(REFCLSID clsid, LPOLESTR* text) { return StringFromGuidAllocated(clsid, text); }

HRESULT StringFromIID(REFIID iid, LPOLESTR* text) { return StringFromGuidAllocated(iid, text); }

HRESULT CLSIDFromString(LPCOLESTR text, LPCLSID result)
{
    if (!text || !result)
        return E_INVALIDARG;
    return ParseGuid(text, result) ? NOERROR : CO_E_CLASSSTRING;
}

HRESULT IIDFromString(LPCOLESTR text, LPGUID result)
{
    if (!text || !result)
        return E_INVALIDARG;
    return ParseGuid(text, result) ? S_OK : E_INVALIDARG;
}

HRESULT CoCreateGuid(GUID* guid)
{
    if (!guid)
        return E_INVALIDARG;
    // One generator per thread, seeded from the system's entropy source.
    thread_local std::mt19937_64 generator{std::random_device{}()};
    uint64_t high = generator();
    uint64_t low = generator();
    unsigned char bytes[16];
    std::memcpy(bytes, &high, 8);
    std::memcpy(bytes + 8, &low, 8);
    std::memcpy(guid, bytes, sizeof(GUID));
    // Replaces only the top four bits: 0xABCD becomes 0x4BCD.
    guid->Data3 = static_cast<uint16_t>((guid->Data3 & 0x0FFF) | 0x4000);  // version 4
    // Replaces only the top two bits: 0xFF becomes 0xBF, so the fourth group starts with 8, 9, A
    // or B.
    guid->Data4[0] = static_cast<uint8_t>((guid->Data4[0] & 0x3F) | 0x80);  // RFC 4122 variant
    return S_OK;
}

// ---- Initialisation --------------------------------------------------------

namespace {

// How often this thread is initialised, and with which threading model.
thread_local unsigned t_initCount = 0;
// Meaningful only while t_initCount is above zero; the next first call overwrites it.
thread_local DWORD t_initModel = COINIT_MULTITHREADED;

constexpr DWORD kKnownInitFlags =
    COINIT_APARTMENTTHREADED | COINIT_DISABLE_OLE1DDE | COINIT_SPEED_OVER_MEMORY;

}  // namespace

HRESULT CoInitialize(LPVOID reserved) { return CoInitializeEx(reserved, COINIT_APARTMENTTHREADED); }

HRESULT CoInitializeEx(LPVOID reserved, DWORD coInit)
{
    if (reserved || (coInit & ~kKnownInitFlags) != 0)
        return E_INVALIDARG;
    // Only the threading bit takes part in the comparison. After a call with 0x2, one with 0x6
    // also yields model 0x2 and so counts as a repeat, not a mode change.
    const DWORD model = coInit & COINIT_APARTMENTTHREADED;
    if (t_initCount > 0) {
        if (model != t_initModel)
            return RPC_E_CHANGED_MODE;
        ++t_initCount;
        return S_FALSE;
    }
    t_initModel = model;
    t_initCount = 1;
    return S_OK;
}

void CoUninitialize()
{
    // The test keeps the unsigned count from wrapping to a huge value, which would make the thread
    // look initialised. Once the count is back to zero, the thread may choose the other model.
    if (t_initCount > 0)
        --t_initCount;
}
