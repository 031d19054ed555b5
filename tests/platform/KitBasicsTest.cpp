// The first half of the filter kit: objects and aggregation, the class
// factory, locks, media types, samples and the memory allocator.
#include <gtest/gtest.h>

#include <atomic>
#include <cstring>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "platform/com/Com.h"
#include "platform/kit/Allocator.h"
#include "platform/kit/ClassFactory.h"
#include "platform/kit/CritSec.h"
#include "platform/kit/MediaSample.h"
#include "platform/kit/MediaType.h"
#include "platform/kit/Object.h"
#include "platform/win32/Diagnostics.h"

namespace {

// ---- Test objects ------------------------------------------------------------

DEFINE_GUID(IID_ITestThing, 0x6C0F3D52, 0x8E1A, 0x4B57, 0x9A, 0x41, 0x2D, 0x7E, 0x55, 0x0B, 0xC3, 0x19);

// The destructor is protected and not virtual, so nobody can delete an object through this
// interface; its life ends through Release alone.
struct ITestThing : public IUnknown {
    STDMETHOD_(int, Value)() = 0;

protected:
    ~ITestThing() = default;
};

// Two bases carry IUnknown here: CUnknown holds the real count and the non-delegating query, while
// the ITestThing side forwards its three IUnknown calls to the owner. The owner is the object
// itself or, inside an aggregate, the outer object.
class TestThing : public CUnknown, public ITestThing {
public:
    // A null outer makes the object its own owner.
    explicit TestThing(LPUNKNOWN outer) : CUnknown(NAME("TestThing"), outer) {}

    DECLARE_IUNKNOWN

    STDMETHODIMP NonDelegatingQueryInterface(REFIID riid, void** ppv) override
    {
        // The cast picks the ITestThing part of the object, whose address differs from that of the
        // CUnknown part. GetInterface stores that pointer and adds the reference the caller must
        // release.
        if (riid == IID_ITestThing)
            return GetInterface(static_cast<ITestThing*>(this), ppv);
        // The base answers IUnknown and refuses the rest, clearing the output pointer as it does
        // so.
        return CUnknown::NonDelegatingQueryInterface(riid, ppv);
    }
    STDMETHODIMP_(int) Value() override { return 42; }

    // Reads the object's own count, not the outer object's, so it is a meaningful lifetime count
    // only for a standalone object.
    LONG Refs() const { return m_cRef.load(); }
};

// A plain COM object that counts its references (for pUnk of media types and
// as the outer object of an aggregate).
class CountingUnknown : public IUnknown {
public:
    virtual ~CountingUnknown() = default;
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // A refused query leaves *ppv as it was, unlike the kit's own objects, which set it to
        // null.
        if (riid != IID_IUnknown)
            return E_NOINTERFACE;
        *ppv = static_cast<IUnknown*>(this);
        AddRef();
        return S_OK;
    }
    // Returns the count after the change, as COM callers expect. The count is atomic, so no lock
    // is needed around it.
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Reaching zero deletes nothing. That lets a test put the object on the stack and still read
    // the count afterwards.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    // Starts at one for the test that declares the object, so an expected value is this one plus
    // the references held elsewhere.
    std::atomic<ULONG> refs{1};
};

// An outer object aggregating a TestThing: it keeps the inner object's own
// IUnknown and hands out the inner's ITestThing as if it were its own.
class Outer : public IUnknown {
public:
    // inner is the aggregate's own IUnknown, so this Release lowers the inner count and destroys
    // the inner object. A Release through one of the inner's other interfaces would come back to
    // this object's count instead.
    virtual ~Outer()
    {
        if (inner)
            inner->Release();
    }
    STDMETHODIMP QueryInterface(REFIID riid, void** ppv) override
    {
        // IUnknown has to be answered here and not passed on: COM identity requires one IUnknown
        // for the whole aggregate, and the inner object would hand out its own.
        if (riid == IID_IUnknown) {
            *ppv = static_cast<IUnknown*>(this);
            AddRef();
            return S_OK;
        }
        // The reference for the returned interface is added through that interface, which
        // delegates, so it lands on refs of this object. Without an inner object the query fails
        // and *ppv stays untouched.
        return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
    }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    // Like CountingUnknown, this only counts. The object lives on the stack and its destructor
    // does the cleaning up.
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    std::atomic<ULONG> refs{1};
    // Owns one reference once it is filled in; null until a test stores the aggregate's own
    // IUnknown here.
    IUnknown* inner = nullptr;
};

// Leaves the result argument alone, so the value the factory put there beforehand stands. The new
// object has no reference yet; the factory's query adds the first.
CUnknown* CreateThing(LPUNKNOWN outer, HRESULT*) { return new TestThing(outer); }
// Returns null without giving a reason, which the factory has to turn into an error of its own,
// E_OUTOFMEMORY.
CUnknown* CreateNothing(LPUNKNOWN, HRESULT*) { return nullptr; }
// Returns null with a reason, which the factory must pass on instead of replacing it with
// E_OUTOFMEMORY.
CUnknown* CreateNothingAndFail(LPUNKNOWN, HRESULT* phr)
{
    *phr = E_ABORT;
    return nullptr;
}
// Reports failure and still returns an object. The factory has to go by the result, delete the
// object and hand nothing out.
CUnknown* CreateThingAndFail(LPUNKNOWN outer, HRESULT* phr)
{
    *phr = E_ACCESSDENIED;
    return new TestThing(outer);
}

// Shared by the tests that need a factory whose create function works. The two trailing entries
// are optional and stay null.
const CFactoryTemplate kThingTemplate = {u"TestThing", &IID_ITestThing, CreateThing, nullptr, nullptr};

// ---- Objects and aggregation ------------------------------------------------

TEST(KitObject, StandaloneObjectIsItsOwnOwnerAndDiesAtLastRelease)
{
    // The count of live objects covers the whole process, so the tests compare it with a starting
    // value and not with zero.
    const LONG before = CBaseObject::ObjectsActive();
    // A new object starts with a count of zero. The query below gives it the first reference, so
    // the creation itself needs no matching Release.
    auto* thing = new TestThing(nullptr);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);

    ITestThing* iface = nullptr;
    ASSERT_EQ(thing->NonDelegatingQueryInterface(IID_ITestThing, reinterpret_cast<void**>(&iface)), S_OK);
    EXPECT_EQ(iface->Value(), 42);
    EXPECT_EQ(thing->Refs(), 1);

    // COM identity: every interface answers the same IUnknown, the owner.
    IUnknown* unk = nullptr;
    // This query goes through the delegating IUnknown of the interface. With no outer object it
    // ends at the same object, and the count rises from 1 to 2.
    ASSERT_EQ(iface->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&unk)), S_OK);
    EXPECT_EQ(unk, thing->GetOwner());
    EXPECT_EQ(thing->Refs(), 2);
    // A pointer that is not null to begin with, so that finding null afterwards proves the refused
    // query wrote to it.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(unk->QueryInterface(IID_IPin, &none), E_NOINTERFACE);
    EXPECT_EQ(none, nullptr);
    EXPECT_EQ(unk->QueryInterface(IID_IUnknown, nullptr), E_POINTER);

    // iface and unk share one count: this Release takes it from 2 to 1 and the next one to 0,
    // which deletes the object. From then on thing dangles as well.
    unk->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
    iface->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(KitObject, AggregatedObjectDelegatesToOuterAndKeepsItsOwnUnknown)
{
    const LONG before = CBaseObject::ObjectsActive();
    {
        // Declared before the factory and so destroyed after it. The surrounding block ends both
        // lives before the last object count is taken.
        Outer outer;
        CClassFactory factory(&kThingTemplate);
        // The factory is on the stack, and this reference is deliberately kept to the end of the
        // block: a Release down to zero would make it delete itself.
        factory.AddRef();
        // The outer object may only ask for the inner's own IUnknown.
        void* bad = nullptr;
        // Any other interface would delegate to the outer object, leaving it without a way to
        // control the inner one's own count. COM therefore refuses such a request.
        EXPECT_EQ(factory.CreateInstance(&outer, IID_ITestThing, &bad), E_NOINTERFACE);
        EXPECT_EQ(bad, nullptr);
        EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);  // only the factory

        // The result goes straight into outer.inner, which takes over the reference; the
        // destructor of Outer gives it back.
        ASSERT_EQ(factory.CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&outer.inner)), S_OK);
        ASSERT_NE(outer.inner, nullptr);
        EXPECT_NE(outer.inner, static_cast<IUnknown*>(&outer));
        EXPECT_EQ(CBaseObject::ObjectsActive(), before + 2);
        // A counted reference from inner to outer would form a cycle, as the outer object already
        // owns the inner one, and neither could reach zero.
        EXPECT_EQ(outer.refs.load(), 1u);  // the aggregate holds no reference on its outer object

        ITestThing* iface = nullptr;
        // The call passes from Outer to the inner object's non-delegating query, which finds
        // ITestThing and adds the reference through it. Delegation brings that AddRef back to
        // outer, so its count goes from 1 to 2.
        ASSERT_EQ(outer.QueryInterface(IID_ITestThing, reinterpret_cast<void**>(&iface)), S_OK);
        EXPECT_EQ(iface->Value(), 42);
        // The reference handed out is the outer object's ...
        EXPECT_EQ(outer.refs.load(), 2u);
        // ... and so is the identity the inner interface reports.
        IUnknown* identity = nullptr;
        // Here the path runs the other way: the inner interface passes the query to its owner, and
        // Outer answers IUnknown with itself.
        ASSERT_EQ(iface->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&identity)), S_OK);
        EXPECT_EQ(identity, static_cast<IUnknown*>(&outer));
        EXPECT_EQ(outer.refs.load(), 3u);
        // Both references belong to outer, so its count falls from 3 to 2 and then to 1.
        identity->Release();
        iface->Release();
        EXPECT_EQ(outer.refs.load(), 1u);
        // The inner object survives these releases because its own count is held separately by
        // outer.inner.
        EXPECT_EQ(CBaseObject::ObjectsActive(), before + 2);
    }
    // The outer object released the inner's own IUnknown: the aggregate is gone.
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

// ---- Class factory -------------------------------------------------------------

struct FactoryCase {
    // Shown in failure messages and used as the last part of the test's name.
    const char* name;
    // The function that the factory entry of this case calls to make the object.
    LPFNNewCOMObject create;
    // The interface asked for, which the object made may or may not offer.
    const IID* iid;
    HRESULT expected;
    // True when the caller must receive a pointer it has to release, false when the output must be
    // null.
    bool objectHandedOut;
};
// GoogleTest finds this by argument-dependent lookup and prints the case name instead of the raw
// bytes of the struct.
void PrintTo(const FactoryCase& c, std::ostream* os) { *os << c.name; }

class KitClassFactory : public ::testing::TestWithParam<FactoryCase> {};

TEST_P(KitClassFactory, CreateInstanceFollowsTheCreateFunctionAndTheQuery)
{
    const FactoryCase& c = GetParam();
    // Lives on the stack, so the factory built on it must be released before the test returns, as
    // it is at the end.
    const CFactoryTemplate entry = {u"Case", &IID_ITestThing, c.create, nullptr, nullptr};
    auto* factory = new CClassFactory(&entry);
    // A new factory has a count of zero. This reference makes the Release at the end the one that
    // deletes it.
    factory->AddRef();
    // Taken with the factory already alive, so a difference of one below can only be the object it
    // made.
    const LONG withFactory = CBaseObject::ObjectsActive();

    void* out = reinterpret_cast<void*>(1);
    EXPECT_EQ(factory->CreateInstance(nullptr, *c.iid, &out), c.expected);
    if (c.objectHandedOut) {
        ASSERT_NE(out, nullptr);
        EXPECT_EQ(CBaseObject::ObjectsActive(), withFactory + 1);
        // out is a void pointer, so the cast is valid only because the interfaces asked for in the
        // successful cases derive singly from IUnknown. This is the object's last reference, and
        // the object goes away with it.
        static_cast<IUnknown*>(out)->Release();
    } else {
        // out started as a pointer that is not null, so a failure must have cleared it.
        EXPECT_EQ(out, nullptr);
    }
    // Nothing is left behind by a failure.
    EXPECT_EQ(CBaseObject::ObjectsActive(), withFactory);
    factory->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), withFactory - 1);
}

// The first two cases succeed. In QueryFailsObjectDies an object is made but does not know
// IID_IPin, so the factory has to destroy it again. The last three cover the ways a create
// function can fail: null with no reason, null with E_ABORT, and an object together with
// E_ACCESSDENIED.
const FactoryCase kFactoryCases[] = {
    {"Made", CreateThing, &IID_ITestThing, S_OK, true},
    {"MadeAskedForUnknown", CreateThing, &IID_IUnknown, S_OK, true},
    {"QueryFailsObjectDies", CreateThing, &IID_IPin, E_NOINTERFACE, false},
    {"NothingMadeNothingSaid", CreateNothing, &IID_ITestThing, E_OUTOFMEMORY, false},
    {"NothingMadeFailure", CreateNothingAndFail, &IID_ITestThing, E_ABORT, false},
    {"MadeButFailedIsDeleted", CreateThingAndFail, &IID_ITestThing, E_ACCESSDENIED, false},
};
// The case name becomes part of the test name, so it must be unique in the table and made of
// letters and digits.
INSTANTIATE_TEST_SUITE_P(Cases, KitClassFactory, ::testing::ValuesIn(kFactoryCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(KitClassFactoryObject, AnswersItsInterfacesCountsLocksAndKeepsTheModuleBusy)
{
    const LONG before = CBaseObject::ObjectsActive();
    // No AddRef here: the query for IClassFactory below supplies the first reference, which cf
    // then owns.
    auto* factory = new CClassFactory(&kThingTemplate);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);

    IClassFactory* cf = nullptr;
    ASSERT_EQ(factory->QueryInterface(IID_IClassFactory, reinterpret_cast<void**>(&cf)), S_OK);
    EXPECT_EQ(cf, static_cast<IClassFactory*>(factory));
    void* other = reinterpret_cast<void*>(1);
    // A refused interface clears the output; the null output pointer in the two calls after it is
    // reported as E_POINTER and not written through.
    EXPECT_EQ(cf->QueryInterface(IID_IPin, &other), E_NOINTERFACE);
    EXPECT_EQ(other, nullptr);
    EXPECT_EQ(cf->QueryInterface(IID_IUnknown, nullptr), E_POINTER);
    EXPECT_EQ(cf->CreateInstance(nullptr, IID_ITestThing, nullptr), E_POINTER);

    // The lock count belongs to the class, not to this factory, so the checks are relative to the
    // value found here.
    const LONG locks = CClassFactory::ServerLocks();
    EXPECT_EQ(cf->LockServer(TRUE), S_OK);
    EXPECT_EQ(cf->LockServer(TRUE), S_OK);
    EXPECT_EQ(CClassFactory::ServerLocks(), locks + 2);
    EXPECT_TRUE(CClassFactory::IsLocked());
    // Locks add up: two calls with TRUE need two with FALSE before the count is back at its
    // starting value.
    EXPECT_EQ(cf->LockServer(FALSE), S_OK);
    EXPECT_EQ(cf->LockServer(FALSE), S_OK);
    EXPECT_EQ(CClassFactory::ServerLocks(), locks);

    // Drops the only reference, so the result is 0 and the factory deletes itself. factory must
    // not be used after this.
    EXPECT_EQ(cf->Release(), 0u);
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

// ---- Locks -------------------------------------------------------------------

TEST(KitLocks, AutoLockIsReentrantAndRegistersWhereItWasTaken)
{
    CCritSec cs;
    // CritCheckIn asks whether the calling thread holds the lock, not whether it is held at all.
    EXPECT_FALSE(CritCheckIn(&cs));
    {
        // The file and line are recorded for the thread while the lock is held; the description
        // checked below finds the file name through them.
        CAutoLock outer(&cs, __FILE__, __LINE__);
        EXPECT_TRUE(CritCheckIn(&cs));
        {
            // The same thread takes the lock a second time. A lock that is not recursive would
            // block here for good.
            CAutoLock inner(&cs, __FILE__, __LINE__);
            EXPECT_TRUE(CritCheckIn(&cs));
        }
        // The inner lock has undone only its own entry, so the outer one still holds.
        EXPECT_TRUE(CritCheckIn(&cs));
        EXPECT_NE(TarnDiagDescribeCurrentThread().find("KitBasicsTest.cpp"), std::string::npos)
            << TarnDiagDescribeCurrentThread();
        // Another thread does not own it.
        bool ownedElsewhere = true;
        // The result is read only after join, so the plain bool needs no further synchronization.
        // It starts as true, so the new thread has to clear it for the check to pass.
        std::thread([&] { ownedElsewhere = CritCheckIn(&cs); }).join();
        EXPECT_FALSE(ownedElsewhere);
    }
    EXPECT_FALSE(CritCheckIn(&cs));
    // Releasing the lock also removes the record of where it was taken.
    EXPECT_EQ(TarnDiagDescribeCurrentThread().find("KitBasicsTest.cpp"), std::string::npos);
}

// ---- Media types -------------------------------------------------------------

CMediaType MakeType(const GUID& major, const GUID& sub, const GUID& format, std::vector<BYTE> block = {})
{
    // GUID_NULL passed for a field leaves that field unset, which the tests of partial types rely
    // on. An empty block skips SetFormat, so the type then has no format buffer.
    CMediaType mt;
    mt.SetType(&major);
    mt.SetSubtype(&sub);
    mt.SetFormatType(&format);
    if (!block.empty()) {
        // EXPECT and not ASSERT, since the ASSERT macros return without a value and cannot be used
        // in a function that returns one.
        EXPECT_TRUE(mt.SetFormat(block.data(), static_cast<ULONG>(block.size())));
    }
    return mt;
}

TEST(KitMediaType, CopiesAreDeepAndEqualityLooksAtTypesAndFormatBytes)
{
    // Declared before the media types that refer to it, so it outlives them. Its count is 1 here.
    CountingUnknown unk;
    CMediaType a = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {1, 2, 3, 4});
    // Assigning the field directly adds no reference, so the next line does it by hand. That makes
    // 2, and the reference now belongs to the type, which releases it when it is reset.
    a.pUnk = &unk;
    unk.AddRef();
    {
        // The copy gets a format block of its own and another reference on the same pUnk, which
        // makes 3.
        CMediaType b(a);
        EXPECT_TRUE(b == a);
        EXPECT_NE(b.Format(), a.Format());
        EXPECT_EQ(unk.refs.load(), 3u);

        // Changes byte 2 from 3 to 9 in the copy alone. If the block were shared, both types would
        // change and still compare equal.
        b.Format()[2] = 9;
        EXPECT_TRUE(b != a);
        b = a;
        EXPECT_TRUE(b == a);
        EXPECT_EQ(unk.refs.load(), 3u);  // the old reference went, a new one came

        // Same format bytes but another subtype; the type after it has the same GUIDs but one byte
        // less. Either difference must be enough.
        CMediaType c = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB32, FORMAT_VideoInfo, {1, 2, 3, 4});
        EXPECT_TRUE(c != a);
        CMediaType d = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo, {1, 2, 3});
        EXPECT_TRUE(d != a);
        // Sample sizes are not part of the identity of a type.
        d = a;
        // After the assignment d holds a reference too, so the count is 4 until the block ends. b
        // and d then give theirs back, leaving 2.
        d.SetSampleSize(12345);
        EXPECT_TRUE(d == a);
    }
    EXPECT_EQ(unk.refs.load(), 2u);

    // Free helpers: a task-memory copy that DeleteMediaType takes back.
    AM_MEDIA_TYPE* copy = CreateMediaType(&a);
    ASSERT_NE(copy, nullptr);
    // The temporary takes its own copy and reference and drops both at the end of the statement,
    // so the next line counts only unk's own, that of a and that of copy.
    EXPECT_TRUE(CMediaType(*copy) == a);
    EXPECT_EQ(unk.refs.load(), 3u);
    // Frees the format block, the reference on pUnk and the structure itself. A null pointer is
    // accepted and ignored.
    DeleteMediaType(copy);
    DeleteMediaType(nullptr);
    EXPECT_EQ(unk.refs.load(), 2u);

    // Resets the type to its empty state: the reference on pUnk and the format block go, and the
    // sample size returns to 1, not 0.
    a.InitMediaType();
    EXPECT_EQ(unk.refs.load(), 1u);
    EXPECT_FALSE(a.IsValid());
    EXPECT_EQ(a.Format(), nullptr);
    EXPECT_EQ(a.GetSampleSize(), 1u);
}

TEST(KitMediaType, FormatBufferEditing)
{
    // A major type alone is enough for IsValid.
    CMediaType mt(&MEDIATYPE_Audio);
    EXPECT_TRUE(mt.IsValid());
    BYTE* block = mt.AllocFormatBuffer(4);
    ASSERT_NE(block, nullptr);
    std::memcpy(block, "abcd", 4);
    EXPECT_EQ(mt.AllocFormatBuffer(4), block);  // same size: kept as it is

    // Growing keeps the old contents but may move the block, so block must not be used from here
    // on. Only the first four bytes have a known value.
    BYTE* grown = mt.ReallocFormatBuffer(8);
    ASSERT_NE(grown, nullptr);
    EXPECT_EQ(mt.FormatLength(), 8u);
    EXPECT_EQ(std::memcmp(grown, "abcd", 4), 0);

    // Setting the format from the type's own block must not read freed memory.
    ASSERT_TRUE(mt.SetFormat(mt.Format() + 1, 3));
    // The source was one byte into the old block "abcd", so the three bytes taken are "bcd". The
    // new block must be filled before the old one is freed.
    EXPECT_EQ(mt.FormatLength(), 3u);
    EXPECT_EQ(std::memcmp(mt.Format(), "bcd", 3), 0);

    // A length without data is refused, and the format set before stays in place.
    EXPECT_FALSE(mt.SetFormat(nullptr, 5));
    EXPECT_EQ(mt.FormatLength(), 3u);

    mt.ResetFormatBuffer();
    EXPECT_EQ(mt.Format(), nullptr);
    EXPECT_EQ(mt.FormatLength(), 0u);
}

TEST(KitMediaType, BrokenSourceTypeIsRefusedWithoutReadingIt)
{
    // A type that claims a format block it has not got.
    AM_MEDIA_TYPE broken{};
    // The type is otherwise plausible: only the pair of a length of 88 and a null block is
    // contradictory. Copying by length alone would read from a null pointer.
    broken.majortype = MEDIATYPE_Video;
    broken.cbFormat = 88;
    broken.pbFormat = nullptr;

    // Left uninitialized, so the values checked below can come only from CopyMediaType.
    AM_MEDIA_TYPE target;
    // A failed copy still carries over the plain fields but empties the format, so the target is
    // consistent and may be passed to FreeMediaType.
    EXPECT_EQ(CopyMediaType(&target, &broken), E_POINTER);
    EXPECT_EQ(target.majortype, MEDIATYPE_Video);
    EXPECT_EQ(target.cbFormat, 0u);
    EXPECT_EQ(target.pbFormat, nullptr);
    FreeMediaType(target);

    EXPECT_EQ(CreateMediaType(&broken), nullptr);
    EXPECT_EQ(CopyMediaType(nullptr, &broken), E_POINTER);

    HRESULT hr = S_OK;
    // A constructor has no return value, so the failure comes back through hr. The object exists
    // all the same, with an empty format.
    CMediaType mt(broken, &hr);
    EXPECT_EQ(hr, E_POINTER);
    EXPECT_EQ(mt.FormatLength(), 0u);
}

TEST(KitMediaType, PartiallySpecified)
{
    // A type counts as partial when its major type or its format type is unset; the cases below
    // leave out one of them at a time.
    EXPECT_TRUE(CMediaType().IsPartiallySpecified());
    EXPECT_TRUE(MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, GUID_NULL).IsPartiallySpecified());
    EXPECT_TRUE(MakeType(GUID_NULL, MEDIASUBTYPE_RGB24, FORMAT_VideoInfo).IsPartiallySpecified());
    // The subtype does not count.
    EXPECT_FALSE(MakeType(MEDIATYPE_Video, GUID_NULL, FORMAT_VideoInfo).IsPartiallySpecified());
}

struct PartialCase {
    const char* name;
    // In the three pattern GUIDs, GUID_NULL means that the field matches anything.
    const GUID* patternMajor;
    const GUID* patternSub;
    const GUID* patternFormat;
    // Compared only when patternFormat is set.
    std::vector<BYTE> patternBlock;
    const GUID* major;
    const GUID* sub;
    const GUID* format;
    std::vector<BYTE> block;
    // Whether the type offered, described by the four fields before this one, satisfies the
    // pattern.
    bool matches;
};
void PrintTo(const PartialCase& c, std::ostream* os) { *os << c.name; }

class KitMatchesPartial : public ::testing::TestWithParam<PartialCase> {};

TEST_P(KitMatchesPartial, PatternFieldsThatAreSetMustBeEqual)
{
    const PartialCase& c = GetParam();
    // Called on the pattern with the offered type as argument. The order matters, because only
    // unset fields of the pattern act as wildcards.
    const CMediaType pattern = MakeType(*c.patternMajor, *c.patternSub, *c.patternFormat, c.patternBlock);
    const CMediaType offered = MakeType(*c.major, *c.sub, *c.format, c.block);
    EXPECT_EQ(pattern.MatchesPartial(&offered), c.matches ? TRUE : FALSE);
}

// Most rows change a single thing. FormatBlockSizeDiffers compares {1, 2, 3} with {1, 2, 3, 0}: an
// equal beginning is not enough. FormatUnsetIgnoresBlocks has {7} against {8, 9} and still
// matches, since an unset format type switches the block comparison off.
const PartialCase kPartialCases[] = {
    {"EmptyPatternMatchesAll", &GUID_NULL, &GUID_NULL, &GUID_NULL, {}, &MEDIATYPE_Audio, &MEDIASUBTYPE_PCM,
     &FORMAT_WaveFormatEx, {1, 2}, true},
    {"MajorOnly", &MEDIATYPE_Video, &GUID_NULL, &GUID_NULL, {}, &MEDIATYPE_Video, &MEDIASUBTYPE_YUY2,
     &FORMAT_VideoInfo, {1}, true},
    {"MajorDiffers", &MEDIATYPE_Video, &GUID_NULL, &GUID_NULL, {}, &MEDIATYPE_Audio, &MEDIASUBTYPE_PCM,
     &FORMAT_WaveFormatEx, {}, false},
    {"SubtypeDiffers", &MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, &GUID_NULL, {}, &MEDIATYPE_Video,
     &MEDIASUBTYPE_RGB32, &FORMAT_VideoInfo, {}, false},
    {"SubtypeOnlyIsChecked", &GUID_NULL, &MEDIASUBTYPE_RGB24, &GUID_NULL, {}, &MEDIATYPE_Video,
     &MEDIASUBTYPE_RGB32, &FORMAT_VideoInfo, {}, false},
    {"FormatBlockEqual", &MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, &FORMAT_VideoInfo, {1, 2, 3}, &MEDIATYPE_Video,
     &MEDIASUBTYPE_RGB24, &FORMAT_VideoInfo, {1, 2, 3}, true},
    {"FormatBlockByteDiffers", &MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, &FORMAT_VideoInfo, {1, 2, 3},
     &MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, &FORMAT_VideoInfo, {1, 2, 4}, false},
    {"FormatBlockSizeDiffers", &MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, &FORMAT_VideoInfo, {1, 2, 3},
     &MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, &FORMAT_VideoInfo, {1, 2, 3, 0}, false},
    {"FormatTypeDiffers", &MEDIATYPE_Video, &GUID_NULL, &FORMAT_VideoInfo, {}, &MEDIATYPE_Video,
     &MEDIASUBTYPE_RGB24, &FORMAT_VideoInfo2, {}, false},
    {"FormatUnsetIgnoresBlocks", &MEDIATYPE_Video, &MEDIASUBTYPE_RGB24, &GUID_NULL, {7}, &MEDIATYPE_Video,
     &MEDIASUBTYPE_RGB24, &FORMAT_VideoInfo, {8, 9}, true},
};
INSTANTIATE_TEST_SUITE_P(Cases, KitMatchesPartial, ::testing::ValuesIn(kPartialCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

// Null is no type at all, so even the empty pattern, which matches any real type, rejects it.
TEST(KitMediaType, MatchesPartialOfNothingIsFalse) { EXPECT_FALSE(CMediaType().MatchesPartial(nullptr)); }

// ---- Samples -------------------------------------------------------------------

// A sample without an allocator: it deletes itself at its last release.
class KitSample : public ::testing::Test {
protected:
    void SetUp() override
    {
        HRESULT hr = S_OK;
        // The second argument is the allocator, null here. The memory belongs to the fixture, and
        // the sample only points to it.
        sample = new CMediaSample(u"test", nullptr, &hr, buffer, sizeof(buffer));
        // A new sample has a count of zero; this is the reference TearDown gives back.
        sample->AddRef();
    }
    // Runs before the fixture is destroyed, so buffer still exists when the sample deletes itself.
    void TearDown() override { sample->Release(); }

    // Its size of 64 is the limit the length checks in the tests below work against.
    BYTE buffer[64] = {};
    CMediaSample* sample = nullptr;
};

struct TimeCase {
    const char* name;
    // Whether SetTime receives a pointer for this value or null; giveEnd does the same for the
    // end.
    bool giveStart;
    bool giveEnd;
    HRESULT setResult;
    HRESULT getResult;
    // What GetTime must report, looked at only when getResult is a success code.
    REFERENCE_TIME start;
    REFERENCE_TIME end;
};
void PrintTo(const TimeCase& c, std::ostream* os) { *os << c.name; }

// Joins the sample fixture with the case parameter, so each row runs on a fresh sample.
class KitSampleTimes : public KitSample, public ::testing::WithParamInterface<TimeCase> {};

TEST_P(KitSampleTimes, TimeStates)
{
    const TimeCase& c = GetParam();
    // Start from a sample with both times set, so a refused call shows.
    REFERENCE_TIME s0 = 7, e0 = 9;
    ASSERT_EQ(sample->SetTime(&s0, &e0), S_OK);

    // The row decides which of these two addresses is passed on; the other argument is null.
    REFERENCE_TIME start = 100, end = 200;
    EXPECT_EQ(sample->SetTime(c.giveStart ? &start : nullptr, c.giveEnd ? &end : nullptr), c.setResult);
    REFERENCE_TIME gotStart = -1, gotEnd = -1;
    EXPECT_EQ(sample->GetTime(&gotStart, &gotEnd), c.getResult);
    // VFW_S_NO_STOP_TIME is a success code as well, so the times are also checked for a sample
    // that has only a start.
    if (SUCCEEDED(c.getResult)) {
        EXPECT_EQ(gotStart, c.start);
        EXPECT_EQ(gotEnd, c.end);
    }
}

// With only a start of 100 the sample reports 101 as its end, with a result that says the end is
// not a real one. An end without a start is refused, so the 7 and 9 set beforehand are still
// there.
const TimeCase kTimeCases[] = {
    {"StartAndEnd", true, true, S_OK, S_OK, 100, 200},
    {"StartOnlyReportsStartPlusOne", true, false, S_OK, VFW_S_NO_STOP_TIME, 100, 101},
    {"NeitherClears", false, false, S_OK, VFW_E_SAMPLE_TIME_NOT_SET, 0, 0},
    {"EndWithoutStartIsRefused", false, true, E_POINTER, S_OK, 7, 9},
};
INSTANTIATE_TEST_SUITE_P(Cases, KitSampleTimes, ::testing::ValuesIn(kTimeCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST_F(KitSample, MediaTimesFlagsAndLength)
{
    LONGLONG ms = -1, me = -1;
    EXPECT_EQ(sample->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
    LONGLONG a = 5, b = 6;
    // Media times come in pairs. A start alone is refused, unlike in SetTime, and two null
    // pointers clear both.
    EXPECT_EQ(sample->SetMediaTime(&a, nullptr), E_POINTER);
    EXPECT_EQ(sample->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
    ASSERT_EQ(sample->SetMediaTime(&a, &b), S_OK);
    EXPECT_EQ(sample->GetMediaTime(&ms, &me), S_OK);
    EXPECT_EQ(ms, 5);
    EXPECT_EQ(me, 6);
    EXPECT_EQ(sample->SetMediaTime(nullptr, nullptr), S_OK);
    EXPECT_EQ(sample->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);

    // Both S_OK and S_FALSE are success codes, so SUCCEEDED cannot tell yes from no here; the
    // exact value has to be compared.
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(sample->IsPreroll(), S_FALSE);
    EXPECT_EQ(sample->IsDiscontinuity(), S_FALSE);
    sample->SetSyncPoint(TRUE);
    sample->SetDiscontinuity(TRUE);
    EXPECT_EQ(sample->IsSyncPoint(), S_OK);
    // Setting the two other flags must leave this one alone.
    EXPECT_EQ(sample->IsPreroll(), S_FALSE);
    EXPECT_EQ(sample->IsDiscontinuity(), S_OK);
    sample->SetSyncPoint(FALSE);
    EXPECT_EQ(sample->IsSyncPoint(), S_FALSE);

    EXPECT_EQ(sample->GetSize(), 64);
    // Until a length is set, the whole buffer counts as data.
    EXPECT_EQ(sample->GetActualDataLength(), 64);
    EXPECT_EQ(sample->SetActualDataLength(10), S_OK);
    // The limit is inclusive: 65 is refused and 64 is accepted further down. After the two refused
    // calls the length is still the 10 set before them.
    EXPECT_EQ(sample->SetActualDataLength(65), VFW_E_BUFFER_OVERFLOW);
    EXPECT_EQ(sample->SetActualDataLength(-1), E_INVALIDARG);
    EXPECT_EQ(sample->GetActualDataLength(), 10);
    EXPECT_EQ(sample->SetActualDataLength(64), S_OK);

    BYTE* p = nullptr;
    EXPECT_EQ(sample->GetPointer(&p), S_OK);
    EXPECT_EQ(p, buffer);
    EXPECT_EQ(sample->GetPointer(nullptr), E_POINTER);
}

TEST_F(KitSample, AttachedMediaTypeIsACopy)
{
    // Not null at first, so that the null checked below must have been written by GetMediaType.
    // S_FALSE means that no type is attached.
    AM_MEDIA_TYPE* got = reinterpret_cast<AM_MEDIA_TYPE*>(1);
    EXPECT_EQ(sample->GetMediaType(&got), S_FALSE);
    EXPECT_EQ(got, nullptr);

    CMediaType mt = MakeType(MEDIATYPE_Audio, MEDIASUBTYPE_PCM, FORMAT_WaveFormatEx, {1, 0, 2, 0});
    ASSERT_EQ(sample->SetMediaType(&mt), S_OK);
    mt.Format()[0] = 99;  // the sample has its own copy
    // The caller receives a fresh copy and owns it, hence the DeleteMediaType below. Its first
    // byte is still 1 although mt now has 99.
    ASSERT_EQ(sample->GetMediaType(&got), S_OK);
    ASSERT_NE(got, nullptr);
    ASSERT_EQ(got->cbFormat, 4u);
    EXPECT_EQ(got->pbFormat[0], 1);
    EXPECT_NE(got->pbFormat, mt.Format());
    DeleteMediaType(got);

    // Null detaches the type, and the sample is back to answering S_FALSE.
    EXPECT_EQ(sample->SetMediaType(nullptr), S_OK);
    EXPECT_EQ(sample->GetMediaType(&got), S_FALSE);
}

TEST_F(KitSample, PropertiesRoundTripAndRefuseForeignBuffers)
{
    IMediaSample2* s2 = nullptr;
    // The query adds a reference of its own, given back at the end of the test; the fixture's
    // reference is separate.
    ASSERT_EQ(sample->QueryInterface(IID_IMediaSample2, reinterpret_cast<void**>(&s2)), S_OK);

    AM_SAMPLE2_PROPERTIES props{};
    // The caller states how many bytes it has room for, and cbData in the result repeats that
    // number.
    ASSERT_EQ(s2->GetProperties(sizeof(props), reinterpret_cast<BYTE*>(&props)), S_OK);
    EXPECT_EQ(props.cbData, sizeof(props));
    EXPECT_EQ(props.dwStreamId, static_cast<DWORD>(AM_STREAM_MEDIA));
    EXPECT_EQ(props.pbBuffer, buffer);
    EXPECT_EQ(props.cbBuffer, 64);

    // The structure was read from the sample first, so its buffer pointer and size already match.
    // Only the fields changed here differ when it is written back.
    props.dwStreamId = AM_STREAM_CONTROL;
    // The two VALID flags say that tStart and tStop count. With both set, GetTime answers S_OK and
    // not VFW_S_NO_STOP_TIME.
    props.dwSampleFlags = AM_SAMPLE_SPLICEPOINT | AM_SAMPLE_TIMEVALID | AM_SAMPLE_STOPVALID;
    props.tStart = 10;
    props.tStop = 20;
    props.lActual = 30;
    ASSERT_EQ(s2->SetProperties(sizeof(props), reinterpret_cast<const BYTE*>(&props)), S_OK);
    REFERENCE_TIME st = 0, en = 0;
    EXPECT_EQ(sample->GetTime(&st, &en), S_OK);
    EXPECT_EQ(st, 10);
    EXPECT_EQ(en, 20);
    EXPECT_EQ(sample->IsSyncPoint(), S_OK);
    EXPECT_EQ(sample->GetActualDataLength(), 30);

    // A prefix of the structure: only that many bytes are written.
    BYTE head[8];
    // A known pattern behind the four bytes asked for shows whether GetProperties writes past
    // them.
    std::memset(head, 0xEE, sizeof(head));
    ASSERT_EQ(s2->GetProperties(4, head), S_OK);
    DWORD cbData = 0;
    // cbData is the first field, so the prefix of four bytes holds just that. memcpy avoids
    // reading a DWORD through a byte array that may not be aligned for it.
    std::memcpy(&cbData, head, 4);
    EXPECT_EQ(cbData, 4u);
    EXPECT_EQ(head[4], 0xEE);

    AM_SAMPLE2_PROPERTIES got{};
    ASSERT_EQ(s2->GetProperties(sizeof(got), reinterpret_cast<BYTE*>(&got)), S_OK);
    EXPECT_EQ(got.dwStreamId, static_cast<DWORD>(AM_STREAM_CONTROL));

    // Refused requests change nothing.
    AM_SAMPLE2_PROPERTIES foreign = got;
    BYTE other[64];
    // A sample's buffer is fixed, so properties that name another one are refused. lActual is
    // changed too, so that a partly applied request would show in the length.
    foreign.pbBuffer = other;
    foreign.lActual = 1;
    EXPECT_EQ(s2->SetProperties(sizeof(foreign), reinterpret_cast<const BYTE*>(&foreign)), E_INVALIDARG);
    AM_SAMPLE2_PROPERTIES tooLong = got;
    // One byte more than the buffer of 64 holds.
    tooLong.lActual = 65;
    EXPECT_EQ(s2->SetProperties(sizeof(tooLong), reinterpret_cast<const BYTE*>(&tooLong)), VFW_E_BUFFER_OVERFLOW);
    // Reading accepts a short prefix, but writing one of 8 bytes is refused.
    EXPECT_EQ(s2->SetProperties(8, reinterpret_cast<const BYTE*>(&got)), E_INVALIDARG);
    EXPECT_EQ(sample->GetActualDataLength(), 30);
    s2->Release();
}

// ---- Allocator -----------------------------------------------------------------

ComPtr<IMemAllocator> MakeAllocator()
{
    // The new allocator comes back without a reference. The non-delegating query adds the first
    // and writes the pointer directly into the ComPtr, which owns it from then on, so the
    // allocator lives as long as its users do.
    HRESULT hr = S_OK;
    CUnknown* object = CMemAllocator::CreateInstance(nullptr, &hr);
    EXPECT_EQ(hr, S_OK);
    ComPtr<IMemAllocator> allocator;
    EXPECT_EQ(object->NonDelegatingQueryInterface(IID_IMemAllocator,
                                                  reinterpret_cast<void**>(allocator.ReleaseAndGetAddressOf())),
              S_OK);
    return allocator;
}

// The arguments are in the order of the structure's fields: count, size, alignment, prefix.
ALLOCATOR_PROPERTIES Props(LONG buffers, LONG size, LONG align, LONG prefix) { return {buffers, size, align, prefix}; }

ComPtr<IMemAllocator> MakeCommitted(LONG buffers, LONG size, LONG align = 1, LONG prefix = 0)
{
    ComPtr<IMemAllocator> allocator = MakeAllocator();
    ALLOCATOR_PROPERTIES request = Props(buffers, size, align, prefix), actual{};
    // Must come before Commit, which fails with VFW_E_SIZENOTSET while no sizes are set.
    EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    EXPECT_EQ(allocator->Commit(), S_OK);
    return allocator;
}

LONG FreeCount(IMemAllocator* allocator)
{
    ComPtr<IMemAllocatorCallbackTemp> callback;
    // The count is offered by a second interface of the allocator. Both smart pointers hold
    // references only until this function returns.
    EXPECT_EQ(ComPtr<IMemAllocator>(allocator).As(&callback), S_OK);
    // Starts at -1, so a failed call cannot pass for a count of 0.
    LONG free = -1;
    EXPECT_EQ(callback->GetFreeCount(&free), S_OK);
    return free;
}

// Spins (yielding) until another thread is inside the allocator's wait for
// a free buffer.
void WaitUntilSomeThreadWaitsForABuffer()
{
    // The text must stay equal to the one the allocator registers while it waits, or this loop
    // does not end. It looks at all threads, so it fits tests with a single waiting thread.
    while (TarnDiagDescribeThreads().find("Waiting for a free buffer (allocator)") == std::string::npos)
        std::this_thread::yield();
}

struct PropertiesCase {
    const char* name;
    ALLOCATOR_PROPERTIES request;
    HRESULT expected;
    // Left empty in the rows that fail, where it is not used.
    ALLOCATOR_PROPERTIES actual;
};
void PrintTo(const PropertiesCase& c, std::ostream* os) { *os << c.name; }

class KitAllocatorProperties : public ::testing::TestWithParam<PropertiesCase> {};

TEST_P(KitAllocatorProperties, SetPropertiesRoundsAndRefuses)
{
    const PropertiesCase& c = GetParam();
    ComPtr<IMemAllocator> allocator = MakeAllocator();
    // Both structures are filled before the call: actual starts with -9 in all fields, so values
    // the allocator did not write stand out.
    ALLOCATOR_PROPERTIES request = c.request, actual{-9, -9, -9, -9};
    EXPECT_EQ(allocator->SetProperties(&request, &actual), c.expected);
    ALLOCATOR_PROPERTIES now{};
    ASSERT_EQ(allocator->GetProperties(&now), S_OK);
    // A refused request on a new allocator must leave its properties at zero.
    const ALLOCATOR_PROPERTIES want = SUCCEEDED(c.expected) ? c.actual : ALLOCATOR_PROPERTIES{0, 0, 0, 0};
    EXPECT_EQ(now.cBuffers, want.cBuffers);
    EXPECT_EQ(now.cbBuffer, want.cbBuffer);
    EXPECT_EQ(now.cbAlign, want.cbAlign);
    EXPECT_EQ(now.cbPrefix, want.cbPrefix);
    if (SUCCEEDED(c.expected)) {
        // The structure is four LONGs with no padding between them, so comparing bytes is the same
        // as comparing fields.
        EXPECT_EQ(std::memcmp(&actual, &want, sizeof(want)), 0);
    }
}

// Size and prefix are rounded up together, then the prefix is taken off again: 100 + 8 = 108 goes
// up to 112 at alignment 16, which leaves 104. Without a prefix, 1000 at 512 becomes 1024. 131072
// is a power of two and is refused for its size alone. 0x7FFFFFF0 + 64 no longer fits a LONG, so
// it must be caught before it wraps.
const PropertiesCase kPropertiesCases[] = {
    {"AsAsked", {2, 100, 1, 0}, S_OK, {2, 100, 1, 0}},
    {"RoundedToAlignment", {3, 1000, 512, 0}, S_OK, {3, 1024, 512, 0}},
    {"PrefixCountsInTheRounding", {2, 100, 16, 8}, S_OK, {2, 104, 16, 8}},
    {"AlignmentZero", {2, 100, 0, 0}, VFW_E_BADALIGN, {}},
    {"AlignmentNotPowerOfTwo", {2, 100, 3, 0}, VFW_E_BADALIGN, {}},
    {"AlignmentNegative", {2, 100, -4, 0}, VFW_E_BADALIGN, {}},
    {"AlignmentBeyondGranule", {2, 100, 131072, 0}, VFW_E_BADALIGN, {}},
    {"NegativeCount", {-1, 100, 1, 0}, E_INVALIDARG, {}},
    {"NegativeSize", {1, -100, 1, 0}, E_INVALIDARG, {}},
    {"NegativePrefix", {1, 100, 1, -1}, E_INVALIDARG, {}},
    {"SizeOverflowsWhenRounded", {1, 0x7FFFFFF0, 64, 64}, E_INVALIDARG, {}},
};
INSTANTIATE_TEST_SUITE_P(Cases, KitAllocatorProperties, ::testing::ValuesIn(kPropertiesCases),
                         [](const auto& caseInfo) { return std::string(caseInfo.param.name); });

TEST(KitAllocator, CommitAndStateRules)
{
    ComPtr<IMemAllocator> allocator = MakeAllocator();
    IMediaSample* sample = reinterpret_cast<IMediaSample*>(1);
    EXPECT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    EXPECT_EQ(sample, nullptr);
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);

    // A count of zero is accepted as a setting, but Commit then treats it as if no size had been
    // set.
    ALLOCATOR_PROPERTIES request = Props(0, 100, 1, 0), actual{};
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    EXPECT_EQ(allocator->Commit(), VFW_E_SIZENOTSET);

    request = Props(2, 100, 1, 0);
    ASSERT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    ASSERT_EQ(allocator->Commit(), S_OK);
    // A second Commit succeeds and changes nothing. The properties, however, are locked from the
    // first one on.
    EXPECT_EQ(allocator->Commit(), S_OK);
    EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_ALREADY_COMMITTED);

    // With this sample out, Decommit cannot finish giving up the buffers. The allocator refuses
    // new requests at once but keeps this buffer until the sample returns.
    ASSERT_EQ(allocator->GetBuffer(&sample, nullptr, nullptr, 0), S_OK);
    ASSERT_EQ(allocator->Decommit(), S_OK);
    // Decommitted but a sample is still out: its buffer must not change.
    EXPECT_EQ(allocator->SetProperties(&request, &actual), VFW_E_BUFFERS_OUTSTANDING);
    IMediaSample* another = nullptr;
    EXPECT_EQ(allocator->GetBuffer(&another, nullptr, nullptr, 0), VFW_E_NOT_COMMITTED);
    // The last outstanding sample comes home, so the properties may be changed again.
    sample->Release();
    EXPECT_EQ(allocator->SetProperties(&request, &actual), S_OK);
    EXPECT_EQ(allocator->Decommit(), S_OK);  // again: nothing to do
}

TEST(KitAllocator, BuffersAreAlignedWithTheirPrefixAndDoNotOverlap)
{
    constexpr LONG kCount = 4, kSize = 1000, kAlign = 64, kPrefix = 24;
    ComPtr<IMemAllocator> allocator = MakeCommitted(kCount, kSize, kAlign, kPrefix);
    ALLOCATOR_PROPERTIES props{};
    ASSERT_EQ(allocator->GetProperties(&props), S_OK);
    // The allocator may round the size up, so the loops below use props.cbBuffer. Here 1000 + 24 =
    // 1024 is already a multiple of 64.
    ASSERT_GE(props.cbBuffer, kSize);

    std::vector<IMediaSample*> samples;
    for (LONG i = 0; i < kCount; i++) {
        IMediaSample* s = nullptr;
        ASSERT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
        samples.push_back(s);
        BYTE* p = nullptr;
        ASSERT_EQ(s->GetPointer(&p), S_OK);
        // The alignment holds for the pointer handed out, not for the start of the prefix, which
        // lies in the 24 bytes before it.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(p) % kAlign, 0u);
        EXPECT_EQ(s->GetSize(), props.cbBuffer);
        // The prefix and the whole buffer are the sample's to write.
        std::memset(p - kPrefix, static_cast<int>(i + 1), static_cast<size_t>(kPrefix + props.cbBuffer));
    }
    // Checking starts only after all buffers are filled with their numbers 1 to 4, so a later
    // buffer that overlapped an earlier one would have overwritten it by now.
    for (LONG i = 0; i < kCount; i++) {
        BYTE* p = nullptr;
        samples[i]->GetPointer(&p);
        // Starts at a negative index to cover the prefix as well.
        for (LONG b = -kPrefix; b < props.cbBuffer; b++)
            ASSERT_EQ(p[b], i + 1) << "sample " << i << " byte " << b;
    }

    // Every buffer is out: a call that must not wait says so.
    IMediaSample* none = reinterpret_cast<IMediaSample*>(1);
    // Without this flag the call would block for good, as this thread itself holds all four
    // samples.
    EXPECT_EQ(allocator->GetBuffer(&none, nullptr, nullptr, AM_GBF_NOWAIT), VFW_E_TIMEOUT);
    EXPECT_EQ(none, nullptr);
    for (IMediaSample* s : samples)
        s->Release();
    EXPECT_EQ(FreeCount(allocator.Get()), kCount);
}

TEST(KitAllocator, GetBufferSetsTheGivenTimes)
{
    ComPtr<IMemAllocator> allocator = MakeCommitted(1, 16);
    REFERENCE_TIME start = 1000, end = 2000;
    IMediaSample* s = nullptr;
    // The times given here are put on the sample before it is returned.
    ASSERT_EQ(allocator->GetBuffer(&s, &start, &end, 0), S_OK);
    REFERENCE_TIME st = 0, en = 0;
    EXPECT_EQ(s->GetTime(&st, &en), S_OK);
    EXPECT_EQ(st, 1000);
    EXPECT_EQ(en, 2000);
    s->Release();
    // There is only one buffer, so this is the same sample again. It must not still carry the
    // times of its last use.
    ASSERT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(s->GetTime(&st, &en), VFW_E_SAMPLE_TIME_NOT_SET);
    s->Release();
}

// A callback object that counts both its references and the notifications. It lives on the stack,
// so Release does not delete it.
class CountingNotify : public IMemAllocatorNotifyCallbackTemp {
public:
    virtual ~CountingNotify() = default;
    // Refuses even IUnknown, as the allocator needs only the pointer it is given through
    // SetNotify.
    STDMETHODIMP QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    STDMETHODIMP_(ULONG) AddRef() override { return ++refs; }
    STDMETHODIMP_(ULONG) Release() override { return --refs; }
    STDMETHODIMP NotifyRelease() override
    {
        // Atomic, because the call comes from whichever thread releases a sample.
        ++notified;
        return S_OK;
    }
    std::atomic<ULONG> refs{1};
    std::atomic<int> notified{0};
};

TEST(KitAllocator, SampleReturnsAtItsLastReleaseWithItsPropertiesCleared)
{
    ComPtr<IMemAllocator> allocator = MakeCommitted(1, 32);
    CountingNotify notify;
    ComPtr<IMemAllocatorCallbackTemp> callback;
    ASSERT_EQ(allocator.As(&callback), S_OK);
    // The allocator takes a reference on notify and calls it when a sample comes back.
    ASSERT_EQ(callback->SetNotify(&notify), S_OK);

    IMediaSample* s = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    EXPECT_EQ(FreeCount(allocator.Get()), 0);
    REFERENCE_TIME t = 5;
    LONGLONG m0 = 1, m1 = 2;
    // From here on each property gets a value unlike that of a new sample, so that one left over
    // after the return would show below.
    s->SetTime(&t, nullptr);
    s->SetMediaTime(&m0, &m1);
    s->SetSyncPoint(TRUE);
    s->SetPreroll(TRUE);
    s->SetDiscontinuity(TRUE);
    s->SetActualDataLength(3);
    CMediaType mt = MakeType(MEDIATYPE_Video, MEDIASUBTYPE_RGB24, FORMAT_None);
    s->SetMediaType(&mt);

    // Two references are out now. The first Release leaves 1 and the sample stays with its user;
    // only the second returns it and triggers the notification.
    s->AddRef();
    EXPECT_EQ(s->Release(), 1u);
    EXPECT_EQ(FreeCount(allocator.Get()), 0);
    EXPECT_EQ(notify.notified.load(), 0);
    EXPECT_EQ(s->Release(), 0u);
    EXPECT_EQ(FreeCount(allocator.Get()), 1);
    EXPECT_EQ(notify.notified.load(), 1);
    // Releasing beyond the last reference hands nothing back twice.
    EXPECT_EQ(s->Release(), 0u);
    EXPECT_EQ(FreeCount(allocator.Get()), 1);
    // Neither does handing it back by hand.
    EXPECT_EQ(allocator->ReleaseBuffer(s), E_UNEXPECTED);
    EXPECT_EQ(notify.notified.load(), 1);

    IMediaSample* again = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&again, nullptr, nullptr, 0), S_OK);
    // Being the same object is what makes the checks after this meaningful: they look at the
    // sample that was changed above.
    EXPECT_EQ(again, s);  // the one buffer there is
    REFERENCE_TIME st, en;
    LONGLONG ms, me;
    AM_MEDIA_TYPE* type = nullptr;
    EXPECT_EQ(again->GetTime(&st, &en), VFW_E_SAMPLE_TIME_NOT_SET);
    EXPECT_EQ(again->GetMediaTime(&ms, &me), VFW_E_MEDIA_TIME_NOT_SET);
    EXPECT_EQ(again->IsSyncPoint(), S_FALSE);
    EXPECT_EQ(again->IsPreroll(), S_FALSE);
    EXPECT_EQ(again->IsDiscontinuity(), S_FALSE);
    // The length is back to the whole buffer, not to the 3 bytes set before.
    EXPECT_EQ(again->GetActualDataLength(), again->GetSize());
    EXPECT_EQ(again->GetMediaType(&type), S_FALSE);
    again->Release();

    // notify is destroyed before the allocator, so the allocator has to let go of it here. The
    // count of 1 shows that its reference is gone.
    ASSERT_EQ(callback->SetNotify(nullptr), S_OK);
    EXPECT_EQ(notify.refs.load(), 1u);
}

TEST(KitAllocator, ReleaseBufferRefusesSamplesThatAreNotItsOwn)
{
    ComPtr<IMemAllocator> allocator = MakeCommitted(1, 32);
    BYTE memory[32];
    HRESULT hr = S_OK;
    // A sample of the same class but without an allocator, so it is its origin and not its type
    // that gets it refused.
    auto* stranger = new CMediaSample(u"stranger", nullptr, &hr, memory, sizeof(memory));
    stranger->AddRef();
    EXPECT_EQ(allocator->ReleaseBuffer(stranger), E_INVALIDARG);
    EXPECT_EQ(allocator->ReleaseBuffer(nullptr), E_POINTER);
    EXPECT_EQ(FreeCount(allocator.Get()), 1);
    // Without an allocator to return to, the sample deletes itself here, while memory still
    // exists.
    stranger->Release();
}

TEST(KitAllocator, OutstandingSamplesKeepTheAllocatorAlive)
{
    const LONG before = CBaseObject::ObjectsActive();
    ComPtr<IMemAllocator> allocator = MakeCommitted(2, 32);
    // Only the allocator is counted: its two samples do not add to the number of live objects.
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
    IMediaSample* s = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    // Drops the only reference held from outside. The allocator lives on because the sample that
    // is out keeps it alive.
    allocator = nullptr;
    EXPECT_EQ(CBaseObject::ObjectsActive(), before + 1);
    // The sample is still usable and goes back to a live allocator.
    BYTE* p = nullptr;
    ASSERT_EQ(s->GetPointer(&p), S_OK);
    std::memset(p, 0x5A, 32);
    // The sample returns to its allocator, and with that the last thing keeping the allocator
    // alive is gone, so both disappear.
    s->Release();
    EXPECT_EQ(CBaseObject::ObjectsActive(), before);
}

TEST(KitAllocator, GetBufferWaitsUntilASampleIsReleased)
{
    ComPtr<IMemAllocator> allocator = MakeCommitted(1, 32);
    IMediaSample* held = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&held, nullptr, nullptr, 0), S_OK);

    std::atomic<bool> returned{false};
    // Like got, a plain variable: the waiter writes it, and this thread reads it only after join.
    HRESULT waiterResult = E_FAIL;
    IMediaSample* got = nullptr;
    std::thread waiter([&] {
        waiterResult = allocator->GetBuffer(&got, nullptr, nullptr, 0);
        returned = true;
    });
    // Without this, returned could be false just because the thread had not yet got as far as
    // GetBuffer.
    WaitUntilSomeThreadWaitsForABuffer();
    EXPECT_FALSE(returned.load());
    held->Release();  // from this thread: the waiter gets the buffer
    waiter.join();
    EXPECT_EQ(waiterResult, S_OK);
    // With a single buffer, the waiter can only have received the one released above.
    EXPECT_EQ(got, held);
    if (got)
        got->Release();
}

TEST(KitAllocator, DecommitReleasesAWaitingGetBufferAndKeepsTheBuffers)
{
    ComPtr<IMemAllocator> allocator = MakeCommitted(1, 32);
    IMediaSample* held = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&held, nullptr, nullptr, 0), S_OK);
    BYTE* firstPointer = nullptr;
    held->GetPointer(&firstPointer);

    HRESULT waiterResult = E_FAIL;
    IMediaSample* got = reinterpret_cast<IMediaSample*>(1);
    std::thread waiter([&] { waiterResult = allocator->GetBuffer(&got, nullptr, nullptr, 0); });
    // Decommit must find the thread already waiting; otherwise GetBuffer would merely be refused
    // on entry and the wake-up would go untested.
    WaitUntilSomeThreadWaitsForABuffer();
    // Wakes the waiting thread, whose GetBuffer then fails and clears its output pointer, although
    // no buffer has become free.
    ASSERT_EQ(allocator->Decommit(), S_OK);
    waiter.join();
    EXPECT_EQ(waiterResult, VFW_E_NOT_COMMITTED);
    EXPECT_EQ(got, nullptr);

    // The held sample is still good after the decommit and comes back.
    std::memset(firstPointer, 1, 32);
    // The sample goes back to the free list even though the allocator is decommitted at this
    // point.
    held->Release();
    EXPECT_EQ(FreeCount(allocator.Get()), 1);

    // A new commit works with the same memory.
    ASSERT_EQ(allocator->Commit(), S_OK);
    IMediaSample* s = nullptr;
    ASSERT_EQ(allocator->GetBuffer(&s, nullptr, nullptr, 0), S_OK);
    BYTE* p = nullptr;
    s->GetPointer(&p);
    // The same address shows that neither the decommit nor the new commit replaced the memory.
    EXPECT_EQ(p, firstPointer);
    s->Release();
}

TEST(KitAllocator, ConcurrentUsersNeverShareABuffer)
{
    constexpr int kThreads = 4, kRounds = 300;
    // Two buffers for four threads, so GetBuffer often has to wait and the buffers change hands
    // constantly.
    ComPtr<IMemAllocator> allocator = MakeCommitted(2, 64);
    std::atomic<int> clashes{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; t++) {
        // t is captured by value, as the loop changes it while the threads run. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, t] {
            for (int r = 0; r < kRounds; r++) {
                IMediaSample* s = nullptr;
                if (FAILED(allocator->GetBuffer(&s, nullptr, nullptr, 0))) {
                    // A failed request counts as a clash too, so it makes the test fail instead of
                    // going unnoticed.
                    ++clashes;
                    return;
                }
                BYTE* p = nullptr;
                s->GetPointer(&p);
                // Each thread writes its own number, 1 to 4. The yield after it gives another
                // thread the chance to write into the same buffer, which the check would then see.
                std::memset(p, t + 1, 64);
                std::this_thread::yield();
                for (int b = 0; b < 64; b++)
                    if (p[b] != t + 1) {
                        ++clashes;
                        // One wrong byte is enough, so a round adds at most one clash.
                        break;
                    }
                s->Release();
            }
        });
    }
    for (std::thread& th : threads)
        th.join();
    EXPECT_EQ(clashes.load(), 0);
    // After 1200 rounds both buffers must be free again, which shows that none was lost or
    // returned twice.
    EXPECT_EQ(FreeCount(allocator.Get()), 2);
}

}  // namespace
