/*
 * Checks the COM-style core: GUID parsing and formatting, ComPtr reference counting and
 * QueryInterface on a ComObject with several interfaces. It also covers the remote endpoint info
 * object, Variant text and Base64 conversion, dispatch argument checks, and the mapping of UPnP
 * action error codes to HRESULTs. The test objects record their deletion through a flag, so each
 * test can show that the last Release destroys the object, and not any earlier one.
 */
#include "platform/com/CRemoteEndpointInfo.h"
#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/Guid.h"
#include "platform/com/UPnPError.h"
#include "platform/com/Variant.h"

#include <gtest/gtest.h>

namespace {

class ITestThing : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("0F6E2B1C-3A7D-4E59-8B21-6C4D3E2F1A00");
};

// Counts its references and reports its deletion.
class CountedThing final : public ComObject<CountedThing, ITestThing> {
public:
    explicit CountedThing(bool* deleted) : deleted_(deleted) {}
    uint32_t Count() const { return RefCountValue(); }

private:
    ~CountedThing() override { *deleted_ = true; }
    bool* deleted_;
};

class ITestOther : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("0F6E2B1C-3A7D-4E59-8B21-6C4D3E2F1A01");
};

// An id answered through the hook, as IDispatch is by the services.
constexpr GUID kExtraIid = MakeGuid("0F6E2B1C-3A7D-4E59-8B21-6C4D3E2F1A02");

// With two interfaces the object has two distinct interface pointers, which lets the tests check
// that each id yields the right one.
class TwoFacedThing final : public ComObject<TwoFacedThing, ITestThing, ITestOther> {
public:
    explicit TwoFacedThing(bool* deleted) : deleted_(deleted) {}
    // The hook answers ids outside the interface list: kExtraIid maps to the ITestThing pointer
    // and anything else to null.
    void* QueryExtraInterface(const GUID& iid) {
        return iid == kExtraIid ? static_cast<ITestThing*>(this) : nullptr;
    }
    uint32_t Count() const { return RefCountValue(); }

private:
    ~TwoFacedThing() override { *deleted_ = true; }
    bool* deleted_;
};

} // namespace

TEST(Guid, ParsesAndFormatsTheUsualForm) {
    // MakeGuid is constexpr, so the id is parsed at compile time.
    constexpr GUID g = MakeGuid("34FAA57C-7A55-4BB1-9C01-629032477F65");
    EXPECT_EQ(g.Data1, 0x34FAA57Cu);
    EXPECT_EQ(g.Data2, 0x7A55);
    EXPECT_EQ(g.Data3, 0x4BB1);
    EXPECT_EQ(g.Data4[0], 0x9C);
    EXPECT_EQ(g.Data4[7], 0x65);
    // Formatting gives upper case in braces, and parsing below also accepts lower case.
    EXPECT_EQ(GuidToString(g), "{34FAA57C-7A55-4BB1-9C01-629032477F65}");
    EXPECT_EQ(ParseGuid("{34faa57c-7a55-4bb1-9c01-629032477f65}"), g);
}

TEST(Guid, RejectsMalformedText) {
    // Rejected: empty text, one digit short, an unclosed brace, a non-hex digit, and a dash in the
    // wrong place.
    for (const char* text :
         {"", "34FAA57C-7A55-4BB1-9C01-629032477F6", "{34FAA57C-7A55-4BB1-9C01-629032477F65",
          "34FAA57C-7A55-4BB1-9C01-629032477F6G", "34FAA57C7A55-4BB1-9C01-629032477F655"}) {
        EXPECT_FALSE(ParseGuid(text).has_value()) << text;
    }
}

TEST(ComPtr, CountsCopiesAndReleasesOnDestruction) {
    bool deleted = false;
    auto* raw = new CountedThing(&deleted);
    {
        // A new object starts with no references, and taking the raw pointer adds the first.
        ComPtr<ITestThing> a(raw);
        EXPECT_EQ(raw->Count(), 1u);
        {
            ComPtr<ITestThing> b = a;
            EXPECT_EQ(raw->Count(), 2u);
            // A move hands over the reference without touching the count and leaves b empty.
            ComPtr<ITestThing> c = std::move(b);
            EXPECT_EQ(raw->Count(), 2u);
            EXPECT_FALSE(b);
        }
        EXPECT_EQ(raw->Count(), 1u);
        // As queries for another interface and holds its own reference to it.
        ComPtr<IUnknown> unknown = a.As<IUnknown>();
        EXPECT_EQ(raw->Count(), 2u);
        // An interface the object lacks gives an empty pointer.
        EXPECT_FALSE(a.As<IDispatch>());
        EXPECT_FALSE(deleted);
    }
    // Leaving the scope released the last two references.
    EXPECT_TRUE(deleted);
}

TEST(ComPtr, AttachTakesAndDetachGivesUpAReference) {
    bool deleted = false;
    auto* raw = new CountedThing(&deleted);
    raw->AddRef(); // the reference a factory would hand out
    ComPtr<ITestThing> p;
    // Attach takes over the reference added above instead of adding another.
    p.Attach(raw);
    EXPECT_EQ(raw->Count(), 1u);
    // Detach hands the reference to the caller, leaving the count at 1 and p empty.
    ITestThing* detached = p.Detach();
    EXPECT_FALSE(p);
    EXPECT_EQ(raw->Count(), 1u);
    ComPtr<ITestThing> again = AttachComPtr(detached);
    // Assigning null releases the only reference, which deletes the object.
    again = nullptr;
    EXPECT_TRUE(deleted);
}

TEST(ComObject, AnswersItsInterfacesWithOneIdentity) {
    bool deleted = false;
    auto* raw = new TwoFacedThing(&deleted);
    ComPtr<ITestThing> thing(raw);
    void* const first = static_cast<ITestThing*>(raw);
    void* const second = static_cast<ITestOther*>(raw);
    // The two pointers differ because each interface is a separate base.
    ASSERT_NE(first, second);
    struct Case {
        GUID iid;
        void* expected; // null: E_NOINTERFACE
    } cases[] = {{IUnknown::kIid, first},
                 {ITestThing::kIid, first},
                 {ITestOther::kIid, second},
                 {kExtraIid, first},
                 {IDispatch::kIid, nullptr}};
    for (const Case& c : cases) {
        // A non-null start value shows that a failed query writes null.
        void* out = &deleted; // anything but null
        HRESULT hr = thing->QueryInterface(c.iid, &out);
        EXPECT_EQ(out, c.expected) << GuidToString(c.iid);
        if (c.expected == nullptr) {
            EXPECT_EQ(hr, E_NOINTERFACE);
            EXPECT_EQ(raw->Count(), 1u);
        } else {
            EXPECT_EQ(hr, S_OK);
            EXPECT_EQ(raw->Count(), 2u);
            // Each successful query added a reference, which is given back here to keep the count
            // at 1.
            raw->Release();
        }
    }
    // A null out pointer is refused for both listed ids and the hook, and adds no reference.
    EXPECT_EQ(thing->QueryInterface(ITestThing::kIid, nullptr), E_POINTER);
    EXPECT_EQ(thing->QueryInterface(kExtraIid, nullptr), E_POINTER);
    EXPECT_EQ(raw->Count(), 1u);
    thing = nullptr;
    EXPECT_TRUE(deleted);
}

TEST(RemoteEndpointInfo, AnswersKnownValuesOnly) {
    // Only RemoteAddress is known. Other names fail with E_INVALIDARG and leave the output as it
    // was.
    ComPtr<IUPnPRemoteEndpointInfo> info = CRemoteEndpointInfo::Create("192.168.1.20");
    std::string value = "unchanged";
    EXPECT_EQ(info->GetStringValue("RemoteAddress", &value), S_OK);
    EXPECT_EQ(value, "192.168.1.20");
    value = "unchanged";
    EXPECT_EQ(info->GetStringValue("RemotePort", &value), E_INVALIDARG);
    EXPECT_EQ(value, "unchanged");
    EXPECT_TRUE(info.As<IUnknown>());
}

struct TextCase {
    VarType type;
    const char* text;
    bool valid;
    const char* canonical; // ToText of the parsed value
};

class VariantText : public ::testing::TestWithParam<TextCase> {};

TEST_P(VariantText, ReadsWireTextOfItsType) {
    const TextCase& c = GetParam();
    // FromText parses wire text for the given type, and ToText writes the canonical form back.
    std::optional<Variant> v = Variant::FromText(c.type, c.text);
    ASSERT_EQ(v.has_value(), c.valid) << c.text;
    if (v) {
        EXPECT_EQ(v->Type(), c.type);
        EXPECT_EQ(v->ToText(), c.canonical);
    }
}

// Numbers must fit their type and have no trailing characters, and surrounding spaces are trimmed.
// Empty text is valid only for Bytes. Bool is written back as 1 or 0. Base64 rejects padding
// before the end and characters outside its alphabet.
INSTANTIATE_TEST_SUITE_P(
    Cases, VariantText,
    ::testing::Values(
        TextCase{VarType::String, "a&b", true, "a&b"}, TextCase{VarType::Int32, "-1", true, "-1"},
        TextCase{VarType::Int32, "2147483648", false, ""},
        TextCase{VarType::Int32, "12x", false, ""},
        TextCase{VarType::UInt32, "4294967295", true, "4294967295"},
        TextCase{VarType::UInt32, "-1", false, ""}, TextCase{VarType::UInt32, " 7 ", true, "7"},
        TextCase{VarType::UInt32, "", false, ""}, TextCase{VarType::Bool, "true", true, "1"},
        TextCase{VarType::Bool, "0", true, "0"}, TextCase{VarType::Bool, "maybe", false, ""},
        TextCase{VarType::Bytes, "AAEC/w==", true, "AAEC/w=="},
        TextCase{VarType::Bytes, "", true, ""}, TextCase{VarType::Bytes, "AA=A", false, ""},
        TextCase{VarType::Bytes, "A*==", false, ""}));

TEST(Variant, Base64RoundTripsEveryLength) {
    std::vector<uint8_t> bytes;
    // Lengths 0 to 9 cover every remainder mod 3, so each padding case is round-tripped at least
    // three times.
    for (int n = 0; n < 10; ++n) {
        std::optional<std::vector<uint8_t>> back = Base64Decode(Base64Encode(bytes));
        ASSERT_TRUE(back.has_value());
        EXPECT_EQ(*back, bytes);
        // The cast wraps at 256, so n = 2 gives 274 - 256 = 18, which spreads the byte values.
        bytes.push_back(static_cast<uint8_t>(n * 37 + 200));
    }
}

TEST(Dispatch, ChecksArgumentCountAndInputTypes) {
    MemberInfo m{1,
                 "Act",
                 MemberKind::Method,
                 VarType::Empty,
                 {{"obj", VarType::Unknown, ParamDir::In},
                  {"n", VarType::UInt32, ParamDir::In},
                  {"out", VarType::String, ParamDir::Out}},
                 "method Act"};
    // With empty Variants for the Unknown-typed input and for the output, the check passes.
    std::vector<Variant> ok{Variant(), Variant(uint32_t{3}), Variant()};
    EXPECT_EQ(CheckDispatchArgs(m, ok), S_OK);
    // An Int32 where UInt32 is declared is a type mismatch.
    std::vector<Variant> wrongType{Variant(), Variant(int32_t{3}), Variant()};
    EXPECT_EQ(CheckDispatchArgs(m, wrongType), DISP_E_TYPEMISMATCH);
    // Two values for three parameters fail on the count.
    std::vector<Variant> tooFew{Variant(), Variant(uint32_t{3})};
    EXPECT_EQ(CheckDispatchArgs(m, tooFew), DISP_E_BADPARAMCOUNT);

    InterfaceInfo info{
        "ITest", GUID_NULL, "", {m, {2, "Prop", MemberKind::Property, VarType::UInt32, {}, ""}}};
    Variant result(uint32_t{9});
    // Member 2 is a property, so invoking it as a method finds no member.
    EXPECT_EQ(ResolveInvoke(info, 2, InvokeKind::Method, {}, &result, nullptr),
              DISP_E_MEMBERNOTFOUND);
    EXPECT_EQ(ResolveInvoke(info, 2, InvokeKind::PropertyGet, {}, &result, nullptr), S_OK);
    // The get succeeds and leaves the result empty, replacing the 9 set above.
    EXPECT_TRUE(result.IsEmpty());
    // No member has id 3.
    EXPECT_EQ(ResolveInvoke(info, 3, InvokeKind::PropertyGet, {}, &result, nullptr),
              DISP_E_MEMBERNOTFOUND);
}

TEST(UPnPActionError, CodesRoundTripAndStayApartFromOtherResults) {
    // Each code turns into a failing HRESULT that decodes back to the same number.
    for (int code : {600, 701, 714, 899}) {
        const HRESULT hr = UPnPActionError(code);
        EXPECT_TRUE(FAILED(hr)) << code;
        EXPECT_EQ(UPnPActionErrorCode(hr), code);
    }
    EXPECT_STREQ(UPnPActionErrorText(701), "No such object");
    EXPECT_STREQ(UPnPActionErrorText(899), "Action Failed");
    // 599 and 900 bracket the accepted codes, and these out-of-range codes, including 0 and -1,
    // give E_INVALIDARG.
    for (int code : {0, 401, 501, 599, 900, -1}) {
        EXPECT_EQ(UPnPActionError(code), E_INVALIDARG) << code;
    }
    // No other result the program uses reads as a UPnP code.
    for (HRESULT hr :
         {S_OK, S_FALSE, E_FAIL, E_INVALIDARG, E_NOTIMPL, E_POINTER, CLASS_E_CLASSNOTAVAILABLE,
          REGDB_E_CLASSNOTREG, CO_E_DLLNOTFOUND, DISP_E_MEMBERNOTFOUND, RPC_E_TIMEOUT,
          MakeHResult(0x80040300u), MakeHResult(0x80040309u), MakeHResult(0x800404FFu),
          MakeHResult(0x8004062Cu)}) {
        EXPECT_FALSE(UPnPActionErrorCode(hr).has_value()) << std::hex << hr;
    }
}
