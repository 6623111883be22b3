/*
 * Drives the ConnectionManager and MediaReceiverRegistrar service objects through their dispatch
 * interface, as the device host does. Methods are looked up by name and invoked with argument
 * vectors that carry out-values back. The tests pin the fixed answers and the error codes for
 * unknown names, wrong types, wrong counts and unknown ids. They also check how Advise and
 * Unadvise keep or drop an event sink.
 */
#include "DeviceTestSupport.h"

#include "device/CConnectionManagerService.h"
#include "device/CRecieverRegistrarService.h"

namespace {

// Calls a method by name as the device host does; returns the arguments afterwards.
std::vector<Variant> Call(IDispatch* service, const char* name, std::vector<Variant> args,
                          HRESULT expected = S_OK) {
    // The vector is taken by value, so Invoke writes the outputs into this copy and the caller
    // gets it back. EXPECT rather than ASSERT lets the test go on and report several failures.
    DISPID id = DISPID_UNKNOWN;
    EXPECT_EQ(service->GetIDsOfNames(name, &id), S_OK) << name;
    EXPECT_EQ(service->Invoke(id, InvokeKind::Method, args, nullptr), expected) << name;
    return args;
}

} // namespace

// The parameter is the connection id passed in the first argument.
class ConnectionInfoTest : public ::testing::TestWithParam<int32_t> {};

TEST_P(ConnectionInfoTest, AnswersTheSameForAnyConnection) {
    ComPtr<CConnectionManagerService> cm = CConnectionManagerService::Create();
    std::vector<Variant> out = Call(cm.Get(), "GetCurrentConnectionInfo",
                                    {Variant(GetParam()), {}, {}, {}, {}, {}, {}, {}});
    EXPECT_EQ(out[1], Variant(int32_t{0}));
    EXPECT_EQ(out[2], Variant(int32_t{0}));
    EXPECT_EQ(out[3], Variant(""));
    EXPECT_EQ(out[4], Variant(""));
    EXPECT_EQ(out[5], Variant(int32_t{-1}));
    EXPECT_EQ(out[6], Variant("Input"));
    EXPECT_EQ(out[7], Variant("OK"));
}

// Ids 0, 5 and -1 must all get identical answers.
INSTANTIATE_TEST_SUITE_P(Ids, ConnectionInfoTest, ::testing::Values(0, 5, -1));

TEST(ConnectionManager, FixedAnswers) {
    ComPtr<CConnectionManagerService> cm = CConnectionManagerService::Create();
    std::vector<Variant> protocols = Call(cm.Get(), "GetProtocolInfo", {{}, {}});
    EXPECT_EQ(protocols[0], Variant(""));
    EXPECT_EQ(protocols[1], Variant(""));
    EXPECT_EQ(Call(cm.Get(), "GetCurrentConnectionIDs", {{}})[0], Variant("0"));
    for (const char* property :
         {"SourceProtocolInfo", "CurrentConnectionIDs", "A_ARG_TYPE_RcsID"}) {
        DISPID id = DISPID_UNKNOWN;
        ASSERT_EQ(cm->GetIDsOfNames(property, &id), S_OK);
        std::vector<Variant> none;
        // Pre-filled so that an empty result proves the getter overwrote it.
        Variant value("stale");
        EXPECT_EQ(cm->Invoke(id, InvokeKind::PropertyGet, none, &value), S_OK);
        EXPECT_TRUE(value.IsEmpty()) << property;
    }
}

TEST(ConnectionManager, RejectsUnknownNamesAndBadArguments) {
    ComPtr<CConnectionManagerService> cm = CConnectionManagerService::Create();
    DISPID id = 0;
    // The lookup is case-sensitive: the lowercase spelling of a real method is unknown.
    EXPECT_EQ(cm->GetIDsOfNames("getprotocolinfo", &id), DISP_E_UNKNOWNNAME);
    std::vector<Variant> wrong{Variant("five"), {}, {}, {}, {}, {}, {}, {}};
    // A string where the first argument must be an integer gives a type mismatch before anything
    // runs.
    EXPECT_EQ(cm->Invoke(3, InvokeKind::Method, wrong, nullptr), DISP_E_TYPEMISMATCH);
    std::vector<Variant> few{{}};
    // A single argument where more are needed gives a count error.
    EXPECT_EQ(cm->Invoke(2, InvokeKind::Method, few, nullptr), DISP_E_BADPARAMCOUNT);
    std::vector<Variant> none;
    // An id that no member has gives member-not-found.
    EXPECT_EQ(cm->Invoke(99, InvokeKind::Method, none, nullptr), DISP_E_MEMBERNOTFOUND);
}

TEST(Registrar, GrantsEveryDevice) {
    ComPtr<CRecieverRegistrarService> rr = CRecieverRegistrarService::Create();
    // An empty device id is granted just like a real one.
    for (const char* device : {"", "uuid:box-1"}) {
        EXPECT_EQ(Call(rr.Get(), "IsAuthorized", {Variant(device), {}})[1], Variant(int32_t{1}));
        EXPECT_EQ(Call(rr.Get(), "IsValidated", {Variant(device), {}})[1], Variant(int32_t{1}));
    }
    std::vector<Variant> reg =
        Call(rr.Get(), "RegisterDevice", {Variant(std::vector<uint8_t>{1, 2, 3}), {}});
    // RegisterDevice accepts any bytes and leaves its out-value empty.
    EXPECT_TRUE(reg[1].IsEmpty());
}

TEST(Registrar, AdviseAndUnadvise) {
    ComPtr<CRecieverRegistrarService> rr = CRecieverRegistrarService::Create();
    // Unadvise with no sink set, and with a null pointer, still succeeds.
    EXPECT_EQ(rr->Unadvise(nullptr), S_OK);
    EXPECT_FALSE(rr->HasEventSink());
    ComPtr<RecordingSink> sink(new RecordingSink);
    EXPECT_EQ(rr->Advise(sink.Get()), S_OK);
    EXPECT_TRUE(rr->HasEventSink());
    ComPtr<PlainObject> plain(new PlainObject);
    // An object without the sink interface is refused, and the previously set sink is gone
    // afterwards.
    EXPECT_EQ(rr->Advise(plain.Get()), E_NOINTERFACE);
    EXPECT_FALSE(rr->HasEventSink());

    ComPtr<CConnectionManagerService> cm = CConnectionManagerService::Create();
    EXPECT_EQ(cm->Advise(sink.Get()), S_OK);
    EXPECT_EQ(cm->Unadvise(sink.Get()), S_OK);
    EXPECT_FALSE(cm->HasEventSink());
    // Advising and unadvising sent the sink no reports.
    EXPECT_TRUE(sink->reports.empty());
}
