// The built-in filter mapper: IFilterMapper2 and IFilterMapper over one
// registry layout.
//
//   HKEY_CLASSES_ROOT\FilterMapper\{category}             default: description, "Merit"
//   HKEY_CLASSES_ROOT\FilterMapper\{category}\{instance}  default: filter name, "CLSID", "Merit"
//   ...\{instance}\{pin name}                             "Flags", "Instances", "Types",
//                                                         "Mediums", "Category",
//                                                         "ConnectsToFilter", "ConnectsToPin"
//
// "Types" holds pairs of major type and subtype, "Mediums" REGPINMEDIUM
// records, both as raw GUID bytes. Whatever the registry holds is read with
// bounds checked: a malformed instance or value is skipped, never trusted.
//
// Lock order: g_mapperLock, then the registry's own locks. Every method runs
// under g_mapperLock so that one caller's multi-key change is never seen half
// done by another (the mappers of a process share the registry).

#include <algorithm>
#include <cstring>
#include <mutex>
#include <new>
#include <string>
#include <vector>

#include "platform/com/Com.h"
#include "platform/com/ComInternal.h"
#include "platform/com/FilterMapper.h"
#include "platform/com/RefCounted.h"
#include "platform/win32/Registry.h"

namespace {

// Keeps a catalogue of filters in the registry and answers searches over it, through a newer and
// an older COM interface on one object. Registration calls turn their arguments into FilterRecord
// and PinRecord values and store these as nested keys. Searches read the whole tree back into such
// records, test them against an input and an output PinQuery, and give the survivors to an
// enumerator holding its own copy. This mutex is not recursive: functions ending in Locked expect
// the caller to hold it and must not take it again.
std::mutex g_mapperLock;

// CategoryPath builds on this name when writing and ReadAllLocked opens it when searching, so a
// change here cuts off registrations already stored.
constexpr const WCHAR* kRootKey = u"FilterMapper";
// Key names are path components: no separator, and of a sane length.
constexpr size_t kMaxNameChars = 255;
// Caps that keep a registration's values to a sane size.
constexpr UINT kMaxPins = 1024;
// A full list takes 4096 * 32 = 131072 bytes, well below kMaxValueBytes. A cap above 1048576 / 32
// = 32768 would let a pin store a list that GetRecords then refuses to read.
constexpr UINT kMaxTypesPerPin = 4096;
// A full list takes 4096 * 24 = 98304 bytes, so it too fits within kMaxValueBytes when read back.
constexpr UINT kMaxMediumsPerPin = 4096;
// Limit for reading: TarnQueryRegistryValue reports a larger value as an error, and the Get
// helpers then treat it as absent.
constexpr DWORD kMaxValueBytes = 1024 * 1024;

// 32 bytes, major type first. This is the stored format: AddTypes and RegisterPinType append in
// that order, and PinMatches steps through the bytes by this size.
constexpr size_t kTypeBytes = 2 * sizeof(GUID);
// 24 bytes: the medium GUID, then dw1 and dw2. PinsFromRegistration writes that order and
// PinMatches reads it back.
constexpr size_t kMediumBytes = sizeof(GUID) + 2 * sizeof(DWORD);

// ---- Registry helpers -------------------------------------------------------

// An open key that closes itself.
class Key {
public:
    Key() = default;
    // A copy would leave two owners closing the same handle. Deleting it also suppresses the
    // implicit move, so a Key stays in the scope that declared it.
    Key(const Key&) = delete;
    Key& operator=(const Key&) = delete;
    ~Key() { Close(); }

    // Clearing the handle makes a second call do nothing, which lets WriteInstanceLocked close a
    // key early and still leave the destructor to run.
    void Close()
    {
        if (key_)
            RegCloseKey(key_);
        key_ = nullptr;
    }
    HKEY get() const { return key_; }
    // For the out-parameter of an open or create call. Whatever was held is closed first, so
    // reusing a Key leaks no handle.
    HKEY* put()
    {
        Close();
        return &key_;
    }

private:
    HKEY key_ = nullptr;
};

// Keeps the registry's error code inside the HRESULT: ERROR_FILE_NOT_FOUND (2) becomes 0x80070002,
// which is what unregistering an absent filter returns.
HRESULT FromError(LONG error) { return error == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(error); }

// The braced form is 38 characters plus the terminator. It serves both as a key name and as a
// stored value that GetGuid parses back, so the two uses depend on one spelling.
std::u16string GuidText(REFGUID guid)
{
    WCHAR text[CHARS_IN_GUID];
    StringFromGUID2(guid, text, CHARS_IN_GUID);
    return text;
}

// Accepts 1 to 255 characters without a backslash. A backslash would let a name reach a key
// further down than the one meant.
bool ValidName(const WCHAR* name)
{
    if (!name || !name[0])
        return false;
    size_t length = 0;
    // The length is tested while a character is still present: the 255th, at index 254, passes,
    // and a 256th, at index 255, is refused. The scan stops there however long the text is.
    for (; name[length]; ++length)
        if (name[length] == u'\\' || length >= kMaxNameChars)
            return false;
    return true;
}

// A null name addresses the key's default value. The size is in bytes and counts the terminator:
// "abc" is stored as (3 + 1) * 2 = 8 bytes.
LONG SetString(HKEY key, const WCHAR* name, const std::u16string& value)
{
    return RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value.c_str()),
                          static_cast<DWORD>((value.size() + 1) * sizeof(WCHAR)));
}

LONG SetDword(HKEY key, const WCHAR* name, DWORD value)
{
    return RegSetValueExW(key, name, 0, REG_DWORD, reinterpret_cast<const BYTE*>(&value), sizeof(value));
}

// An empty vector is stored as a value of length zero, which GetRecords reads back as a list
// without records.
LONG SetBinary(HKEY key, const WCHAR* name, const std::vector<BYTE>& value)
{
    return RegSetValueExW(key, name, 0, REG_BINARY, value.data(), static_cast<DWORD>(value.size()));
}

// On failure *value is left as it was, so callers that ignore the result keep their default.
bool GetString(HKEY key, const WCHAR* name, std::u16string* value)
{
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    if (TarnQueryRegistryValue(key, name, kMaxValueBytes, &type, &data) != ERROR_SUCCESS || type != REG_SZ)
        return false;
    *value = TarnRegistryBytesToString(data);
    return true;
}

bool GetDword(HKEY key, const WCHAR* name, DWORD* value)
{
    DWORD type = REG_NONE;
    std::vector<BYTE> data;
    // The read limit turns away values longer than a DWORD and the size test shorter ones. *value
    // is written only after both, so a default set by the caller survives a bad value.
    if (TarnQueryRegistryValue(key, name, sizeof(DWORD), &type, &data) != ERROR_SUCCESS || type != REG_DWORD ||
        data.size() != sizeof(DWORD))
        return false;
    std::memcpy(value, data.data(), sizeof(DWORD));
    return true;
}

// A binary value made of whole records of recordBytes each; anything else
// reads as absent.
bool GetRecords(HKEY key, const WCHAR* name, size_t recordBytes, std::vector<BYTE>* value)
{
    DWORD type = REG_NONE;
    // A partial record spoils the whole list: 48 bytes under "Types" leave 48 % 32 = 16 over, so
    // even the complete first pair is not used.
    if (TarnQueryRegistryValue(key, name, kMaxValueBytes, &type, value) != ERROR_SUCCESS || type != REG_BINARY ||
        value->size() % recordBytes != 0) {
        // The read went straight into the caller's vector, so it is emptied here; ReadPinLocked
        // ignores the result and relies on finding no records after a failure.
        value->clear();
        return false;
    }
    return true;
}

bool GetGuid(HKEY key, const WCHAR* name, GUID* value)
{
    std::u16string text;
    return GetString(key, name, &text) && SUCCEEDED(CLSIDFromString(text.c_str(), value));
}

// Gathers the names before anyone acts on them. DeleteTree depends on this, because deleting
// subkeys during the enumeration would shift the indexes and skip some.
std::vector<std::u16string> SubkeyNames(HKEY key)
{
    std::vector<std::u16string> names;
    for (DWORD index = 0;; ++index) {
        WCHAR name[kMaxNameChars + 1];
        // The call takes the buffer size in characters, terminator included, and overwrites it
        // with the length found, so it has to be set again on every turn.
        DWORD length = kMaxNameChars + 1;
        const LONG error = RegEnumKeyExW(key, index, name, &length, nullptr, nullptr, nullptr, nullptr);
        if (error == ERROR_MORE_DATA)
            continue;  // longer than anything this mapper writes: not ours
        // The normal end, ERROR_NO_MORE_ITEMS, leaves here, but so does another failure; the
        // caller then gets the names found so far and no error.
        if (error != ERROR_SUCCESS)
            break;
        names.emplace_back(name, std::min<DWORD>(length, kMaxNameChars));
    }
    return names;
}

// Removes name below parent with everything under it.
LONG DeleteTree(HKEY parent, const std::u16string& name)
{
    {
        // The inner scope closes this handle before RegDeleteKeyW runs on the same key; a deleted
        // key lingers until its last handle is closed.
        Key key;
        LONG error = RegOpenKeyExW(parent, name.c_str(), 0, KEY_ALL_ACCESS, key.put());
        // A missing key comes back as ERROR_FILE_NOT_FOUND. Callers that replace something accept
        // that as nothing to remove, while the unregister methods pass it on.
        if (error != ERROR_SUCCESS)
            return error;
        // Children go first, since RegDeleteKeyW refuses a key that still has subkeys. A child
        // that has vanished meanwhile counts as deleted; other errors stop the walk with the
        // remaining keys in place.
        for (const std::u16string& child : SubkeyNames(key.get())) {
            error = DeleteTree(key.get(), child);
            if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
                return error;
        }
    }
    return RegDeleteKeyW(parent, name.c_str());
}

std::u16string CategoryPath(REFCLSID category) { return std::u16string(kRootKey) + u"\\" + GuidText(category); }

std::u16string InstancePath(REFCLSID category, const std::u16string& instance)
{
    return CategoryPath(category) + u"\\" + instance;
}

// ---- What a registration holds ----------------------------------------------

struct PinRecord {
    std::u16string name;
    DWORD flags = 0;
    // From flag-style registrations this is 0 when many instances are allowed and 1 otherwise;
    // version 2 registrations supply their own number.
    DWORD instances = 0;
    std::vector<BYTE> types;    // kTypeBytes per entry
    std::vector<BYTE> mediums;  // kMediumBytes per entry
    // Tells a pin without a category from one whose category happens to be GUID_NULL. A query that
    // names a category needs this to be true.
    bool hasCategory = false;
    CLSID category = GUID_NULL;
    bool hasConnectsToFilter = false;
    CLSID connectsToFilter = GUID_NULL;
    // Empty means no such link, and WritePinLocked then stores no value for it.
    std::u16string connectsToPin;
};

// One instance key in memory. When read back, a missing name is tolerated and stays empty, but an
// instance without a valid CLSID or merit is dropped by ReadAllLocked.
struct FilterRecord {
    CLSID clsid = GUID_NULL;
    std::u16string name;
    DWORD merit = 0;
    std::vector<PinRecord> pins;
};

// A null pointer is stored as GUID_NULL, which GuidMatches takes as any type when the search is
// not exact.
void AppendGuid(std::vector<BYTE>* out, const CLSID* guid)
{
    const GUID& value = guid ? *guid : GUID_NULL;
    const auto* bytes = reinterpret_cast<const BYTE*>(&value);
    out->insert(out->end(), bytes, bytes + sizeof(GUID));
}

// Does no bounds check: offset + 16 must lie within data. PinMatches meets this because its lists
// hold whole records and it steps by the record size.
GUID GuidAt(const std::vector<BYTE>& data, size_t offset)
{
    GUID guid;
    std::memcpy(&guid, data.data() + offset, sizeof(GUID));
    return guid;
}

// Both checks come before the first append, so a refused list leaves the pin unchanged. A count of
// zero is accepted with a null pointer.
HRESULT AddTypes(PinRecord* pin, UINT count, const REGPINTYPES* types)
{
    if (count > kMaxTypesPerPin)
        return E_INVALIDARG;
    if (count && !types)
        return E_POINTER;
    for (UINT i = 0; i < count; ++i) {
        AppendGuid(&pin->types, types[i].clsMajorType);
        AppendGuid(&pin->types, types[i].clsMinorType);
    }
    return S_OK;
}

// Pins without a name of their own are named by their place.
std::u16string PinName(ULONG index)
{
    // Digits are produced from the right and inserted at the front: 12 gives "2", then "12". The
    // loop body runs at least once, so index 0 yields "Pin 0" and not a bare "Pin ".
    std::u16string digits;
    do {
        digits.insert(digits.begin(), static_cast<WCHAR>(u'0' + index % 10));
        index /= 10;
    } while (index);
    return u"Pin " + digits;
}

// The pins of a REGFILTER2, checked through before anything is written.
HRESULT PinsFromRegistration(const REGFILTER2& registration, std::vector<PinRecord>* pins)
{
    // The version decides which count and array are read, so it must be settled before either is
    // touched. Capping the count also bounds the pairwise name check at the end: 1024 pins need at
    // most 1024 * 1023 / 2 = 523776 comparisons.
    if (registration.dwVersion == 1) {
        if (registration.cPins > kMaxPins)
            return E_INVALIDARG;
        if (registration.cPins && !registration.rgPins)
            return E_POINTER;
        for (ULONG i = 0; i < registration.cPins; ++i) {
            const REGFILTERPINS& in = registration.rgPins[i];
            PinRecord pin;
            if (in.strName && in.strName[0]) {
                if (!ValidName(in.strName))
                    return E_INVALIDARG;
                pin.name = in.strName;
            } else {
                // A made-up name can clash with a given one: if pin 0 is called "Pin 1" and pin 1
                // has no name, both become "Pin 1" and the whole registration is refused below.
                pin.name = PinName(i);
            }
            pin.flags = (in.bZero ? REG_PINFLAG_B_ZERO : 0) | (in.bRendered ? REG_PINFLAG_B_RENDERER : 0) |
                        (in.bMany ? REG_PINFLAG_B_MANY : 0) | (in.bOutput ? REG_PINFLAG_B_OUTPUT : 0);
            pin.instances = in.bMany ? 0 : 1;
            HRESULT hr = AddTypes(&pin, in.nMediaTypes, in.lpMediaType);
            if (FAILED(hr))
                return hr;
            // A null pointer and a pointer to GUID_NULL both mean that the pin names no filter to
            // connect to.
            if (in.clsConnectsToFilter && !IsEqualCLSID(*in.clsConnectsToFilter, GUID_NULL)) {
                pin.hasConnectsToFilter = true;
                pin.connectsToFilter = *in.clsConnectsToFilter;
            }
            if (in.strConnectsToPin)
                pin.connectsToPin = in.strConnectsToPin;
            pins->push_back(std::move(pin));
        }
    } else if (registration.dwVersion == 2) {
        if (registration.cPins2 > kMaxPins)
            return E_INVALIDARG;
        if (registration.cPins2 && !registration.rgPins2)
            return E_POINTER;
        for (ULONG i = 0; i < registration.cPins2; ++i) {
            const REGFILTERPINS2& in = registration.rgPins2[i];
            PinRecord pin;
            // These pins are named by position, so "Pin 0", "Pin 1" and so on are distinct without
            // further checks.
            pin.name = PinName(i);
            pin.flags = in.dwFlags;
            pin.instances = in.cInstances;
            HRESULT hr = AddTypes(&pin, in.nMediaTypes, in.lpMediaType);
            if (FAILED(hr))
                return hr;
            if (in.nMediums > kMaxMediumsPerPin)
                return E_INVALIDARG;
            if (in.nMediums && !in.lpMedium)
                return E_POINTER;
            // Packs each medium as GUID, dw1, dw2, making the 24 bytes that kMediumBytes promises
            // to the reader.
            for (UINT m = 0; m < in.nMediums; ++m) {
                AppendGuid(&pin.mediums, &in.lpMedium[m].clsMedium);
                const DWORD words[2] = {in.lpMedium[m].dw1, in.lpMedium[m].dw2};
                const auto* bytes = reinterpret_cast<const BYTE*>(words);
                pin.mediums.insert(pin.mediums.end(), bytes, bytes + sizeof(words));
            }
            if (in.clsPinCategory) {
                pin.hasCategory = true;
                pin.category = *in.clsPinCategory;
            }
            pins->push_back(std::move(pin));
        }
    } else {
        return E_INVALIDARG;
    }
    // Pin names are key names: two alike would overwrite each other.
    for (size_t i = 0; i < pins->size(); ++i)
        for (size_t j = i + 1; j < pins->size(); ++j)
            if ((*pins)[i].name == (*pins)[j].name)
                return E_INVALIDARG;
    return S_OK;
}

// Each step runs only while error is still ERROR_SUCCESS, so the first failure is the one returned
// and the key may be left incomplete; both callers then remove it. They also delete any older pin
// first, because optional values that are not written here would otherwise keep their old
// contents.
LONG WritePinLocked(HKEY instanceKey, const PinRecord& pin)
{
    Key key;
    LONG error = RegCreateKeyW(instanceKey, pin.name.c_str(), key.put());
    if (error == ERROR_SUCCESS)
        error = SetDword(key.get(), u"Flags", pin.flags);
    if (error == ERROR_SUCCESS)
        error = SetDword(key.get(), u"Instances", pin.instances);
    if (error == ERROR_SUCCESS)
        error = SetBinary(key.get(), u"Types", pin.types);
    if (error == ERROR_SUCCESS)
        error = SetBinary(key.get(), u"Mediums", pin.mediums);
    if (error == ERROR_SUCCESS && pin.hasCategory)
        error = SetString(key.get(), u"Category", GuidText(pin.category));
    if (error == ERROR_SUCCESS && pin.hasConnectsToFilter)
        error = SetString(key.get(), u"ConnectsToFilter", GuidText(pin.connectsToFilter));
    if (error == ERROR_SUCCESS && !pin.connectsToPin.empty())
        error = SetString(key.get(), u"ConnectsToPin", pin.connectsToPin);
    return error;
}

// Creates the category key when it is missing, with normal merit.
LONG EnsureCategoryLocked(REFCLSID category)
{
    Key key;
    DWORD disposition = 0;
    LONG error = RegCreateKeyExW(HKEY_CLASSES_ROOT, CategoryPath(category).c_str(), 0, nullptr,
                                 REG_OPTION_NON_VOLATILE, KEY_ALL_ACCESS, nullptr, key.put(), &disposition);
    // Only a key created just now gets the default merit. Without the disposition test,
    // registering a filter would overwrite the merit that CreateCategory had set.
    if (error == ERROR_SUCCESS && disposition == REG_CREATED_NEW_KEY)
        error = SetDword(key.get(), u"Merit", MERIT_NORMAL);
    return error;
}

// Replaces the instance with the filter given. A registration that fails
// part-way is taken out again rather than left half written.
HRESULT WriteInstanceLocked(REFCLSID category, const std::u16string& instance, const FilterRecord& filter)
{
    LONG error = EnsureCategoryLocked(category);
    if (error != ERROR_SUCCESS)
        return FromError(error);
    Key categoryKey;
    error = RegOpenKeyExW(HKEY_CLASSES_ROOT, CategoryPath(category).c_str(), 0, KEY_ALL_ACCESS, categoryKey.put());
    if (error != ERROR_SUCCESS)
        return FromError(error);
    // The old tree is removed before the new one is written, so pins and optional values from an
    // earlier registration do not mix with the new ones. From here on the earlier registration is
    // gone, even if a later step fails.
    error = DeleteTree(categoryKey.get(), instance);
    if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
        return FromError(error);

    Key key;
    error = RegCreateKeyW(categoryKey.get(), instance.c_str(), key.put());
    // The null name puts the filter's name in the default value, where ReadAllLocked looks for it.
    if (error == ERROR_SUCCESS)
        error = SetString(key.get(), nullptr, filter.name);
    if (error == ERROR_SUCCESS)
        error = SetString(key.get(), u"CLSID", GuidText(filter.clsid));
    if (error == ERROR_SUCCESS)
        error = SetDword(key.get(), u"Merit", filter.merit);
    for (size_t i = 0; error == ERROR_SUCCESS && i < filter.pins.size(); ++i)
        error = WritePinLocked(key.get(), filter.pins[i]);
    if (error != ERROR_SUCCESS) {
        // Lets go of the handle before deleting the key it refers to. The result of the cleanup is
        // ignored so that the caller sees the error that caused it.
        key.Close();
        DeleteTree(categoryKey.get(), instance);
    }
    return FromError(error);
}

// Removes the instance with its pins but leaves the category key, even when it becomes empty. A
// missing category or instance is reported as an error.
HRESULT DeleteInstanceLocked(REFCLSID category, const std::u16string& instance)
{
    Key categoryKey;
    LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, CategoryPath(category).c_str(), 0, KEY_ALL_ACCESS, categoryKey.put());
    if (error == ERROR_SUCCESS)
        error = DeleteTree(categoryKey.get(), instance);
    return FromError(error);
}

bool ReadPinLocked(HKEY instanceKey, const std::u16string& name, PinRecord* pin)
{
    Key key;
    if (RegOpenKeyExW(instanceKey, name.c_str(), 0, KEY_READ, key.put()) != ERROR_SUCCESS)
        return false;
    pin->name = name;
    // "Flags" is the one value a pin must have, since it carries the direction every query tests.
    // The others fall back to the defaults in PinRecord, so a pin with unreadable types stays
    // usable for queries that name no type.
    if (!GetDword(key.get(), u"Flags", &pin->flags))
        return false;
    GetDword(key.get(), u"Instances", &pin->instances);
    GetRecords(key.get(), u"Types", kTypeBytes, &pin->types);
    GetRecords(key.get(), u"Mediums", kMediumBytes, &pin->mediums);
    pin->hasCategory = GetGuid(key.get(), u"Category", &pin->category);
    pin->hasConnectsToFilter = GetGuid(key.get(), u"ConnectsToFilter", &pin->connectsToFilter);
    GetString(key.get(), u"ConnectsToPin", &pin->connectsToPin);
    return true;
}

// Every readable registration, in category and then instance name order.
std::vector<FilterRecord> ReadAllLocked()
{
    std::vector<FilterRecord> filters;
    Key root;
    // Before anything has been registered the root key may not exist; that gives an empty list
    // rather than an error, and a search then succeeds with an enumerator that has no entries.
    if (RegOpenKeyExW(HKEY_CLASSES_ROOT, kRootKey, 0, KEY_READ, root.put()) != ERROR_SUCCESS)
        return filters;
    for (const std::u16string& categoryName : SubkeyNames(root.get())) {
        Key category;
        if (RegOpenKeyExW(root.get(), categoryName.c_str(), 0, KEY_READ, category.put()) != ERROR_SUCCESS)
            continue;
        for (const std::u16string& instanceName : SubkeyNames(category.get())) {
            Key instance;
            if (RegOpenKeyExW(category.get(), instanceName.c_str(), 0, KEY_READ, instance.put()) != ERROR_SUCCESS)
                continue;
            FilterRecord filter;
            // Without a CLSID there is nothing to offer, and without a merit no place in the
            // ranking, so the instance is skipped and the walk goes on with the next.
            if (!GetGuid(instance.get(), u"CLSID", &filter.clsid) || !GetDword(instance.get(), u"Merit", &filter.merit))
                continue;
            GetString(instance.get(), nullptr, &filter.name);
            for (const std::u16string& pinName : SubkeyNames(instance.get())) {
                PinRecord pin;
                // An unreadable pin is left out on its own; the filter stays and can still match
                // through its other pins.
                if (ReadPinLocked(instance.get(), pinName, &pin))
                    filter.pins.push_back(std::move(pin));
            }
            filters.push_back(std::move(filter));
        }
    }
    return filters;
}

// ---- Matching ---------------------------------------------------------------

struct PinQuery {
    // When false, the other fields are not looked at and every filter passes this side of the
    // search.
    bool needed = false;
    bool output = false;
    DWORD typeCount = 0;
    // Borrowed from the caller, like medium and category, so a query must not outlive the call it
    // was built for.
    const GUID* types = nullptr;  // typeCount pairs
    const REGPINMEDIUM* medium = nullptr;
    const CLSID* category = nullptr;
    bool render = false;
};

// GUID_NULL in the query stands for any type in both modes. GUID_NULL in the registration does so
// only when the search is not exact: a wanted major type X meets a registered GUID_NULL if exact
// is false and misses it if true.
bool GuidMatches(REFGUID wanted, REFGUID registered, bool exact)
{
    return IsEqualGUID(wanted, GUID_NULL) || (!exact && IsEqualGUID(registered, GUID_NULL)) ||
           IsEqualGUID(wanted, registered);
}

bool PinMatches(const PinRecord& pin, const PinQuery& query, bool exact)
{
    // Direction is compared for equality, so one pin cannot satisfy both the input and the output
    // query.
    if (((pin.flags & REG_PINFLAG_B_OUTPUT) != 0) != query.output)
        return false;
    if (query.render && !(pin.flags & REG_PINFLAG_B_RENDERER))
        return false;
    if (query.category && !(pin.hasCategory && IsEqualGUID(pin.category, *query.category)))
        return false;
    if (query.medium) {
        bool found = false;
        for (size_t offset = 0; !found && offset < pin.mediums.size(); offset += kMediumBytes) {
            DWORD words[2];
            // The two words follow the 16 GUID bytes of the record. GUID and words must all agree;
            // mediums have no wildcard.
            std::memcpy(words, pin.mediums.data() + offset + sizeof(GUID), sizeof(words));
            found = IsEqualGUID(GuidAt(pin.mediums, offset), query.medium->clsMedium) &&
                    words[0] == query.medium->dw1 && words[1] == query.medium->dw2;
        }
        if (!found)
            return false;
    }
    // No types asked for means no restriction, and even a pin without registered types passes.
    // With one or more types asked for, such a pin falls through the loop and fails.
    if (query.typeCount == 0)
        return true;
    for (size_t offset = 0; offset < pin.types.size(); offset += kTypeBytes) {
        const GUID major = GuidAt(pin.types, offset);
        const GUID minor = GuidAt(pin.types, offset + sizeof(GUID));
        // One agreeing pair is enough, but both halves must come from the same pair. Pair q sits
        // at types[2 * q] and types[2 * q + 1], so the second pair is elements 2 and 3.
        for (DWORD q = 0; q < query.typeCount; ++q)
            if (GuidMatches(query.types[2 * q], major, exact) && GuidMatches(query.types[2 * q + 1], minor, exact))
                return true;
    }
    return false;
}

// One pin has to meet the whole query; criteria met by different pins do not add up. A filter
// without pins fails any query that is needed.
bool FilterMatches(const FilterRecord& filter, const PinQuery& query, bool exact)
{
    if (!query.needed)
        return true;
    return std::any_of(filter.pins.begin(), filter.pins.end(),
                       [&](const PinRecord& pin) { return PinMatches(pin, query, exact); });
}

// ---- Enumerator -------------------------------------------------------------

struct Match {
    CLSID clsid;
    std::u16string name;
};

// Walks a fixed list of matches made when the search ran, so later registry changes do not show up
// in it. The list never changes; the mutex guards only the position.
class RegFilterEnumerator final : public TarnRefCounted<IEnumRegFilters> {
public:
    RegFilterEnumerator(std::vector<Match> matches, size_t position)
        : matches_(std::move(matches)), position_(position)
    {
    }

    // Any thread.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IEnumRegFilters)) {
            *ppv = static_cast<IEnumRegFilters*>(this);
            AddRef();
            return S_OK;
        }
        *ppv = nullptr;
        return E_NOINTERFACE;
    }

    // Any thread.
    STDMETHODIMP Next(ULONG count, REGFILTER** filters, ULONG* fetched) override
    {
        if (!filters)
            return E_POINTER;
        // With more than one entry requested, the caller could not tell how many slots were filled
        // without the count. For a single entry the return code says it.
        if (count > 1 && !fetched)
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(mutex_);
        const size_t start = position_;
        ULONG got = 0;
        // With 5 matches and the position at 3, a request for 4 fills two slots, moves to 5 and
        // returns S_FALSE. A request for 0 returns S_OK and moves nothing.
        while (got < count && position_ < matches_.size()) {
            REGFILTER* filter = MakeEntry(matches_[position_]);
            if (!filter) {
                // Nothing half handed out: the caller gets all or nothing.
                while (got > 0)
                    CoTaskMemFree(filters[--got]);
                // Goes back to where the call began, so that a retry delivers the same entries
                // again.
                position_ = start;
                if (fetched)
                    *fetched = 0;
                return E_OUTOFMEMORY;
            }
            filters[got++] = filter;
            ++position_;
        }
        if (fetched)
            *fetched = got;
        return got == count ? S_OK : S_FALSE;
    }
    STDMETHODIMP Skip(ULONG count) override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // Stepping by the smaller number keeps the position within the list. With 3 left, skipping
        // 3 returns S_OK, while skipping 10 stops at the end and returns S_FALSE.
        const size_t left = matches_.size() - position_;
        position_ += std::min<size_t>(left, count);
        return count <= left ? S_OK : S_FALSE;
    }
    STDMETHODIMP Reset() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        position_ = 0;
        return S_OK;
    }
    STDMETHODIMP Clone(IEnumRegFilters** clone) override
    {
        if (!clone)
            return E_POINTER;
        // Held because the position is copied too. The clone starts at the same place and moves on
        // its own from then on.
        std::lock_guard<std::mutex> lock(mutex_);
        *clone = new (std::nothrow) RegFilterEnumerator(matches_, position_);
        return *clone ? S_OK : E_OUTOFMEMORY;
    }

private:
    // Private, so that the object's life ends through Release and not through a stray delete or a
    // stack instance.
    ~RegFilterEnumerator() override = default;

    // One block: the structure, then the name it points at.
    static REGFILTER* MakeEntry(const Match& match)
    {
        // Counts the terminator, so "AB" needs (2 + 1) * 2 = 6 bytes after the structure. As both
        // share one block, the receiver frees an entry, name included, with a single
        // CoTaskMemFree.
        const size_t nameBytes = (match.name.size() + 1) * sizeof(WCHAR);
        auto* block = static_cast<BYTE*>(CoTaskMemAlloc(sizeof(REGFILTER) + nameBytes));
        if (!block)
            return nullptr;
        auto* filter = reinterpret_cast<REGFILTER*>(block);
        filter->Clsid = match.clsid;
        filter->Name = reinterpret_cast<LPWSTR>(block + sizeof(REGFILTER));
        std::memcpy(filter->Name, match.name.c_str(), nameBytes);
        return filter;
    }

    std::mutex mutex_;
    const std::vector<Match> matches_;
    size_t position_;  // guarded by mutex_
};

// Filters below the merit given are dropped and one equal to it is kept. The filter must pass both
// queries, and finding nothing still succeeds with an empty enumerator.
HRESULT Enumerate(IEnumRegFilters** ppEnum, bool exact, DWORD merit, const PinQuery& input, const PinQuery& output)
{
    std::vector<FilterRecord> filters;
    {
        // The lock covers just the reading; matching and sorting work on the private copy, so a
        // long search does not hold up registrations.
        std::lock_guard<std::mutex> lock(g_mapperLock);
        filters = ReadAllLocked();
    }
    // Holds pointers into filters, which therefore must not grow or be reordered until the matches
    // have been copied out.
    std::vector<const FilterRecord*> matching;
    for (const FilterRecord& filter : filters)
        if (filter.merit >= merit && FilterMatches(filter, input, exact) && FilterMatches(filter, output, exact))
            matching.push_back(&filter);
    // Highest merit first; the stable sort keeps filters of equal merit in the order they were
    // read.
    std::stable_sort(matching.begin(), matching.end(),
                     [](const FilterRecord* a, const FilterRecord* b) { return a->merit > b->merit; });
    // A filter registered in several places is offered once, at its best merit.
    std::vector<Match> matches;
    // Relies on the sort: the first entry for a CLSID is its best. With X at merit 10 and 30 and Y
    // at 20, the sorted order X, Y, X becomes X, Y.
    for (const FilterRecord* filter : matching)
        if (std::none_of(matches.begin(), matches.end(),
                         [&](const Match& m) { return IsEqualCLSID(m.clsid, filter->clsid); }))
            matches.push_back({filter->clsid, filter->name});

    *ppEnum = new (std::nothrow) RegFilterEnumerator(std::move(matches), 0);
    return *ppEnum ? S_OK : E_OUTOFMEMORY;
}

// ---- The mapper -------------------------------------------------------------

class FilterMapper final : public TarnRefCounted<IFilterMapper2, IFilterMapper> {
public:
    // Any thread.
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        if (!ppv)
            return E_POINTER;
        // IUnknown is answered through the IFilterMapper2 base each time, because COM identifies
        // an object by its IUnknown pointer. Both interfaces bring their own IUnknown base, so the
        // casts choose which one is handed out.
        if (IsEqualIID(riid, IID_IUnknown) || IsEqualIID(riid, IID_IFilterMapper2))
            *ppv = static_cast<IFilterMapper2*>(this);
        else if (IsEqualIID(riid, IID_IFilterMapper))
            *ppv = static_cast<IFilterMapper*>(this);
        else {
            *ppv = nullptr;
            return E_NOINTERFACE;
        }
        AddRef();
        return S_OK;
    }

    // ---- IFilterMapper2 (host, graph) ----

    STDMETHODIMP CreateCategory(REFCLSID clsidCategory, DWORD dwCategoryMerit, LPCWSTR Description) override
    {
        // Works on new and existing categories alike: description and merit are overwritten, and
        // the instances below the key stay.
        std::lock_guard<std::mutex> lock(g_mapperLock);
        Key key;
        LONG error = RegCreateKeyW(HKEY_CLASSES_ROOT, CategoryPath(clsidCategory).c_str(), key.put());
        if (error == ERROR_SUCCESS)
            error = SetString(key.get(), nullptr, Description ? Description : u"");
        if (error == ERROR_SUCCESS)
            error = SetDword(key.get(), u"Merit", dwCategoryMerit);
        return FromError(error);
    }

    // A null category selects CLSID_LegacyAmFilterCategory, and a null instance selects the key
    // named after the filter's GUID. These must be the same defaults as in RegisterFilter, or a
    // filter registered with nulls could not be removed with nulls.
    STDMETHODIMP UnregisterFilter(const CLSID* pclsidCategory, LPCOLESTR szInstance, REFCLSID Filter) override
    {
        if (szInstance && !ValidName(szInstance))
            return E_INVALIDARG;
        std::lock_guard<std::mutex> lock(g_mapperLock);
        return DeleteInstanceLocked(pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory,
                                    szInstance ? std::u16string(szInstance) : GuidText(Filter));
    }

    STDMETHODIMP RegisterFilter(REFCLSID clsidFilter, LPCWSTR Name, IUnknown** ppMoniker, const CLSID* pclsidCategory,
                                LPCOLESTR szInstance, const REGFILTER2* prf2) override
    {
        // No moniker is created, so a caller that passes this pointer gets null back even when
        // registration succeeds.
        if (ppMoniker)
            *ppMoniker = nullptr;
        if (!Name || !prf2)
            return E_POINTER;
        if (szInstance && !ValidName(szInstance))
            return E_INVALIDARG;
        FilterRecord filter;
        filter.clsid = clsidFilter;
        filter.name = Name;
        filter.merit = prf2->dwMerit;
        // Done before the lock is taken and the registry touched, so a registration with bad pin
        // data leaves an existing one as it was.
        HRESULT hr = PinsFromRegistration(*prf2, &filter.pins);
        if (FAILED(hr))
            return hr;
        std::lock_guard<std::mutex> lock(g_mapperLock);
        return WriteInstanceLocked(pclsidCategory ? *pclsidCategory : CLSID_LegacyAmFilterCategory,
                                   szInstance ? std::u16string(szInstance) : GuidText(clsidFilter), filter);
    }

    STDMETHODIMP EnumMatchingFilters(IEnumRegFilters** ppEnum, DWORD dwFlags, BOOL bExactMatch, DWORD dwMerit,
                                     BOOL bInputNeeded, DWORD cInputTypes, const GUID* pInputTypes,
                                     const REGPINMEDIUM* pMedIn, const CLSID* pPinCategoryIn, BOOL bRender,
                                     BOOL bOutputNeeded, DWORD cOutputTypes, const GUID* pOutputTypes,
                                     const REGPINMEDIUM* pMedOut, const CLSID* pPinCategoryOut) override
    {
        if (!ppEnum)
            return E_POINTER;
        *ppEnum = nullptr;
        if (dwFlags != 0)
            return E_INVALIDARG;
        if ((cInputTypes && !pInputTypes) || (cOutputTypes && !pOutputTypes))
            return E_POINTER;
        // Both queries only borrow the caller's arrays, which works because Enumerate finishes
        // matching before it returns.
        PinQuery input;
        input.output = false;
        input.typeCount = cInputTypes;
        input.types = pInputTypes;
        input.medium = pMedIn;
        input.category = pPinCategoryIn;
        input.render = bRender != FALSE;
        // Any single criterion makes an input pin necessary, even if bInputNeeded is FALSE;
        // otherwise FilterMatches would ignore the criterion. Rendering is asked of input pins
        // alone, so the output query has no such term.
        input.needed = bInputNeeded || cInputTypes || pMedIn || pPinCategoryIn || bRender;
        PinQuery output;
        output.output = true;
        output.typeCount = cOutputTypes;
        output.types = pOutputTypes;
        output.medium = pMedOut;
        output.category = pPinCategoryOut;
        output.needed = bOutputNeeded || cOutputTypes || pMedOut || pPinCategoryOut;
        return Enumerate(ppEnum, bExactMatch != FALSE, dwMerit, input, output);
    }

    // ---- IFilterMapper (host, graph) ----

    STDMETHODIMP RegisterFilter(CLSID clsid, LPCWSTR Name, DWORD dwMerit) override
    {
        if (!Name)
            return E_POINTER;
        // Goes in without pins and replaces the whole instance, so calling this again drops pins
        // added earlier. The order is therefore this method, then RegisterPin, then
        // RegisterPinType.
        FilterRecord filter;
        filter.clsid = clsid;
        filter.name = Name;
        filter.merit = dwMerit;
        std::lock_guard<std::mutex> lock(g_mapperLock);
        return WriteInstanceLocked(CLSID_LegacyAmFilterCategory, GuidText(clsid), filter);
    }

    // The key is named by a fresh GUID instead of the filter's own, so one CLSID can be registered
    // several times. The pin methods and UnregisterFilterInstance find such an instance by the id
    // returned here.
    STDMETHODIMP RegisterFilterInstance(CLSID clsid, LPCWSTR Name, CLSID* MRId) override
    {
        if (!Name || !MRId)
            return E_POINTER;
        CLSID id;
        HRESULT hr = CoCreateGuid(&id);
        if (FAILED(hr))
            return hr;
        FilterRecord filter;
        filter.clsid = clsid;
        filter.name = Name;
        filter.merit = MERIT_NORMAL;
        std::lock_guard<std::mutex> lock(g_mapperLock);
        hr = WriteInstanceLocked(CLSID_LegacyAmFilterCategory, GuidText(id), filter);
        // Handed out only once the instance is stored; on failure the caller's variable keeps its
        // value.
        if (SUCCEEDED(hr))
            *MRId = id;
        return hr;
    }

    STDMETHODIMP RegisterPin(CLSID Filter, LPCWSTR Name, BOOL bRendered, BOOL bOutput, BOOL bZero, BOOL bMany,
                             CLSID ConnectsToFilter, LPCWSTR ConnectsToPin) override
    {
        if (!ValidName(Name))
            return Name ? E_INVALIDARG : E_POINTER;
        PinRecord pin;
        pin.name = Name;
        pin.flags = (bZero ? REG_PINFLAG_B_ZERO : 0) | (bRendered ? REG_PINFLAG_B_RENDERER : 0) |
                    (bMany ? REG_PINFLAG_B_MANY : 0) | (bOutput ? REG_PINFLAG_B_OUTPUT : 0);
        pin.instances = bMany ? 0 : 1;
        // The CLSID comes by value, so GUID_NULL is how a caller says there is no connected
        // filter.
        if (!IsEqualCLSID(ConnectsToFilter, GUID_NULL)) {
            pin.hasConnectsToFilter = true;
            pin.connectsToFilter = ConnectsToFilter;
        }
        if (ConnectsToPin)
            pin.connectsToPin = ConnectsToPin;
        std::lock_guard<std::mutex> lock(g_mapperLock);
        Key instance;
        // Opens without creating: a pin for a filter that is not registered fails instead of
        // leaving an instance without CLSID and merit, which ReadAllLocked would skip.
        LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, InstancePath(CLSID_LegacyAmFilterCategory, GuidText(Filter)).c_str(),
                                   0, KEY_ALL_ACCESS, instance.put());
        if (error != ERROR_SUCCESS)
            return FromError(error);
        // Replaces a pin of the same name together with its types, so RegisterPinType has to be
        // called again afterwards.
        error = DeleteTree(instance.get(), pin.name);
        if (error != ERROR_SUCCESS && error != ERROR_FILE_NOT_FOUND)
            return FromError(error);
        error = WritePinLocked(instance.get(), pin);
        if (error != ERROR_SUCCESS)
            DeleteTree(instance.get(), pin.name);
        return FromError(error);
    }

    // Adds one pair to an existing pin by reading the list, appending and writing it back. The
    // lock spans all three steps; without it, two callers could read the same list and one
    // addition would be lost.
    STDMETHODIMP RegisterPinType(CLSID clsFilter, LPCWSTR strName, CLSID clsMajorType, CLSID clsSubType) override
    {
        if (!ValidName(strName))
            return strName ? E_INVALIDARG : E_POINTER;
        std::lock_guard<std::mutex> lock(g_mapperLock);
        Key pin;
        const std::u16string path = InstancePath(CLSID_LegacyAmFilterCategory, GuidText(clsFilter)) + u"\\" + strName;
        LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, path.c_str(), 0, KEY_ALL_ACCESS, pin.put());
        if (error != ERROR_SUCCESS)
            return FromError(error);
        std::vector<BYTE> types;
        GetRecords(pin.get(), u"Types", kTypeBytes, &types);
        // Counts entries, not bytes: at 4095 one more pair is accepted, at 4096 it is refused and
        // the stored list stays as it is.
        if (types.size() / kTypeBytes >= kMaxTypesPerPin)
            return E_INVALIDARG;
        AppendGuid(&types, &clsMajorType);
        AppendGuid(&types, &clsSubType);
        return FromError(SetBinary(pin.get(), u"Types", types));
    }

    STDMETHODIMP UnregisterFilter(CLSID Filter) override
    {
        std::lock_guard<std::mutex> lock(g_mapperLock);
        return DeleteInstanceLocked(CLSID_LegacyAmFilterCategory, GuidText(Filter));
    }

    // Same deletion as UnregisterFilter, but the key is named by the id that
    // RegisterFilterInstance returned, so other instances of the same filter remain.
    STDMETHODIMP UnregisterFilterInstance(CLSID MRId) override
    {
        std::lock_guard<std::mutex> lock(g_mapperLock);
        return DeleteInstanceLocked(CLSID_LegacyAmFilterCategory, GuidText(MRId));
    }

    STDMETHODIMP UnregisterPin(CLSID Filter, LPCWSTR Name) override
    {
        // Beyond the error codes, this keeps the recursive deletion to a direct child of the
        // instance key.
        if (!ValidName(Name))
            return Name ? E_INVALIDARG : E_POINTER;
        std::lock_guard<std::mutex> lock(g_mapperLock);
        Key instance;
        LONG error = RegOpenKeyExW(HKEY_CLASSES_ROOT, InstancePath(CLSID_LegacyAmFilterCategory, GuidText(Filter)).c_str(),
                                   0, KEY_ALL_ACCESS, instance.put());
        if (error == ERROR_SUCCESS)
            error = DeleteTree(instance.get(), Name);
        return FromError(error);
    }

    STDMETHODIMP EnumMatchingFilters(IEnumRegFilters** ppEnum, DWORD dwMerit, BOOL bInputNeeded, CLSID clsInMaj,
                                     CLSID clsInSub, BOOL bRender, BOOL bOututNeeded, CLSID clsOutMaj,
                                     CLSID clsOutSub) override
    {
        const GUID inputType[2] = {clsInMaj, clsInSub};
        const GUID outputType[2] = {clsOutMaj, clsOutSub};
        // Two GUID_NULLs are passed on as no type at all rather than as one wildcard pair. The
        // difference matters: a wildcard pair would set needed and would fail pins that have no
        // registered types, while a count of zero does neither.
        const bool anyInputType = !IsEqualGUID(clsInMaj, GUID_NULL) || !IsEqualGUID(clsInSub, GUID_NULL);
        const bool anyOutputType = !IsEqualGUID(clsOutMaj, GUID_NULL) || !IsEqualGUID(clsOutSub, GUID_NULL);
        // Always an inexact search without medium or category. The local arrays last until the
        // call returns, and the lock is left to the callee, since taking it here as well would
        // deadlock.
        return EnumMatchingFilters(ppEnum, 0, FALSE, dwMerit, bInputNeeded, anyInputType ? 1 : 0, inputType, nullptr,
                                   nullptr, bRender, bOututNeeded, anyOutputType ? 1 : 0, outputType, nullptr,
                                   nullptr);
    }

private:
    ~FilterMapper() override = default;
};

}  // namespace

// Clears *ppv before the later checks, so a caller sees null on every failure past the first test.
// Asking for aggregation is refused before anything is allocated.
HRESULT TarnCreateFilterMapper(IUnknown* outer, REFIID riid, void** ppv)
{
    if (!ppv)
        return E_POINTER;
    *ppv = nullptr;
    // The mapper is a free-standing object; nothing here aggregates it.
    if (outer)
        return CLASS_E_NOAGGREGATION;
    auto* mapper = new (std::nothrow) FilterMapper;
    if (!mapper)
        return E_OUTOFMEMORY;
    // The new object starts with one reference and a successful query adds the caller's. The
    // Release below drops the first, leaving the caller as sole owner, or destroying the mapper if
    // the interface was not supported.
    HRESULT hr = mapper->QueryInterface(riid, ppv);
    static_cast<IFilterMapper2*>(mapper)->Release();
    return hr;
}
