/*
 * A test device for the UPnP host, built from two reference-counted objects. EchoDevice is the
 * device-control object: it records what Initialize receives and, when asked for the echo service
 * id, hands out its single EchoService. EchoService answers Invoke by dispid, using one static
 * member table for name lookup, kind checks and argument checks. SetText changes the service's
 * state and reports the change through the event sink that Advise stored. Public atomic counters
 * and the last calling thread let tests see, from their own thread, how the host drove the
 * service.
 */
#pragma once

// A small device for the device host's tests: one service whose members cover every value
// type, a member that writes nothing, one that fails, one the description does not
// declare, and evented properties. Written against the object model only.

#include "platform/com/ComObject.h"
#include "platform/com/ComPtr.h"
#include "platform/com/Dispatch.h"
#include "platform/com/IUPnPDeviceControl.h"
#include "platform/com/IUPnPEventSink.h"
#include "platform/com/IUPnPEventSource.h"
#include "platform/com/IUPnPRemoteEndpointInfo.h"

#include <atomic>
#include <string>
#include <thread>

// The host test's description and SOAP calls use these same strings, so GetServiceObject only
// matches when the description carries kEchoServiceId unchanged.
inline constexpr const char* kEchoServiceType = "urn:schemas-orvella-test:service:Echo:1";
inline constexpr const char* kEchoServiceId = "urn:orvella-test:serviceId:Echo";
inline constexpr const char* kEchoUdn = "uuid:5a1d7e52-6d0e-4d6b-9b1e-0c2f3e4a5b6c";

// Each dispid is a key in both Info() and the switches in Invoke, so a new member needs an entry
// in both.
inline constexpr DISPID kDispEcho = 1, kDispNothing = 2, kDispFail = 3, kDispUndeclared = 4,
                        kDispSetText = 5, kDispText = 6, kDispCounter = 7, kDispHidden = 8;

class EchoService final : public ComObject<EchoService, IDispatch, IUPnPEventSource> {
public:
    // The constructor is private, so an EchoService can only be made here and only comes back
    // inside a ComPtr.
    static ComPtr<EchoService> Create() { return ComPtr<EchoService>(new EchoService()); }

    const InterfaceInfo* GetTypeInfo() override { return &Info(); }
    // Names resolve against the same table that Invoke uses, so a name that GetIDsOfNames accepts
    // always has a MemberInfo in Invoke.
    HRESULT GetIDsOfNames(const std::string& name, DISPID* dispid) override {
        return LookUpDispId(Info(), name, dispid);
    }
    HRESULT Invoke(DISPID dispid, InvokeKind kind, std::vector<Variant>& args,
                   Variant* result) override {
        // These are recorded before any check, so a test can compare lastThread with the
        // apartment's thread even when the call is later refused.
        lastThread = std::this_thread::get_id();
        ++invocations;
        const MemberInfo* m = Info().FindById(dispid);
        if (m == nullptr) {
            return DISP_E_MEMBERNOTFOUND;
        }
        // A property get must name a Property member and supply a result slot; a method dispid or
        // a null result fails the same way as an unknown dispid.
        if (kind == InvokeKind::PropertyGet) {
            if (m->kind != MemberKind::Property || result == nullptr) {
                return DISP_E_MEMBERNOTFOUND;
            }
            // Hidden is a declared property with no case here, so it returns S_OK and leaves
            // *result as the caller gave it.
            switch (dispid) {
            case kDispText:
                *result = Variant(text_);
                break;
            case kDispCounter:
                *result = Variant(counter_);
                break;
            default:
                break; // no value
            }
            return S_OK;
        }
        // A call other than a property get must name a Method; invoking a property such as Text or
        // Hidden this way fails as not found.
        if (m->kind != MemberKind::Method) {
            return DISP_E_MEMBERNOTFOUND;
        }
        // A failure from CheckDispatchArgs is handed back unchanged, and no member code runs.
        if (HRESULT hr = CheckDispatchArgs(*m, args); FAILED(hr)) {
            return hr;
        }
        switch (dispid) {
        // Echo reads args[1..5], writes results into args[6..11] and reads args[0] as the endpoint
        // object, matching the twelve parameters declared in Info(). For example, Count 41 gives
        // CountOut 42, Delta -5 gives DeltaOut -6, Flag true gives false, and Blob {1,2} gives
        // {1,2,0xFF}.
        case kDispEcho: {
            std::string remote;
            // Remote stays empty when no endpoint object is passed or the object lacks
            // IUPnPRemoteEndpointInfo.
            if (IUnknown* endpoint = args[0].AsUnknown()) {
                ComPtr<IUPnPRemoteEndpointInfo> info =
                    ComPtr<IUnknown>(endpoint).As<IUPnPRemoteEndpointInfo>();
                if (info) {
                    info->GetStringValue("RemoteAddress", &remote);
                }
            }
            args[6] = Variant(*args[1].AsString());
            args[7] = Variant(*args[2].AsUInt32() + 1);
            args[8] = Variant(*args[3].AsInt32() - 1);
            args[9] = Variant(!*args[4].AsBool());
            std::vector<uint8_t> bytes = *args[5].AsBytes();
            bytes.push_back(0xFF);
            args[10] = Variant(std::move(bytes));
            args[11] = Variant(remote);
            return S_OK;
        }
        // The host test expects this failure to reach the SOAP client as UPnP error 501.
        case kDispFail:
            return E_FAIL;
        // Each SetText adds one to the counter, so the host test sees 7 in the first event and 8
        // after one call.
        case kDispSetText:
            text_ = *args[0].AsString();
            ++counter_;
            if (sink_) {
                // Hidden is reported with the others, so the host, not the service, must keep the
                // property that the SCPD marks sendEvents="no" out of events.
                const DISPID changed[] = {kDispText, kDispCounter, kDispHidden};
                sink_->OnStateChanged(3, changed);
            }
            return S_OK;
        default:
            // Nothing and Undeclared succeed without writing any out argument, which lets tests
            // check how the host fills outs that have no value.
            return S_OK; // Nothing, Undeclared: no value
        }
    }

    // A null subscriber is refused before advised counts. A non-null one is counted even if it
    // lacks IUPnPEventSink, and a later Advise replaces the sink held before.
    HRESULT Advise(IUnknown* subscriber) override {
        if (subscriber == nullptr) {
            return E_POINTER;
        }
        ++advised;
        return ComPtr<IUnknown>(subscriber).As(&sink_);
    }
    // The argument is ignored: whichever sink is held is dropped, and unadvised counts every call.
    HRESULT Unadvise(IUnknown*) override {
        ++unadvised;
        sink_.Reset();
        return S_OK;
    }

    // These are atomic because Invoke, Advise and Unadvise run on the apartment thread while tests
    // read the values from their own thread.
    std::atomic<int> advised{0};
    std::atomic<int> unadvised{0};
    std::atomic<std::thread::id> lastThread{};
    std::atomic<int> invocations{0}; // every Invoke, whatever it asks

private:
    EchoService() = default;
    ~EchoService() override = default;

    // The table is a function-local static, built once on first use, and is shared by every
    // EchoService. Undeclared is listed here but not in the host test's SCPD, and the endpoint
    // parameter of Echo has no SCPD argument; the host is expected to bind that parameter itself.
    static const InterfaceInfo& Info() {
        static const InterfaceInfo info{
            "IEchoService",
            MakeGuid("7D0C3C1E-1B9A-4F7E-9C55-3E1A2B4C5D6E"),
            "IEchoService Interface",
            {
                {kDispEcho,
                 "Echo",
                 MemberKind::Method,
                 VarType::Empty,
                 {{"endpoint", VarType::Unknown, ParamDir::In},
                  {"Text", VarType::String, ParamDir::In},
                  {"Count", VarType::UInt32, ParamDir::In},
                  {"Delta", VarType::Int32, ParamDir::In},
                  {"Flag", VarType::Bool, ParamDir::In},
                  {"Blob", VarType::Bytes, ParamDir::In},
                  {"TextOut", VarType::String, ParamDir::Out},
                  {"CountOut", VarType::UInt32, ParamDir::Out},
                  {"DeltaOut", VarType::Int32, ParamDir::Out},
                  {"FlagOut", VarType::Bool, ParamDir::Out},
                  {"BlobOut", VarType::Bytes, ParamDir::Out},
                  {"Remote", VarType::String, ParamDir::Out}},
                 "method Echo"},
                {kDispNothing,
                 "Nothing",
                 MemberKind::Method,
                 VarType::Empty,
                 {{"Text", VarType::String, ParamDir::Out},
                  {"Count", VarType::UInt32, ParamDir::Out}},
                 "method Nothing"},
                {kDispFail, "Fail", MemberKind::Method, VarType::Empty, {}, "method Fail"},
                {kDispUndeclared,
                 "Undeclared",
                 MemberKind::Method,
                 VarType::Empty,
                 {},
                 "method Undeclared"},
                {kDispSetText,
                 "SetText",
                 MemberKind::Method,
                 VarType::Empty,
                 {{"Text", VarType::String, ParamDir::In}},
                 "method SetText"},
                {kDispText, "Text", MemberKind::Property, VarType::String, {}, "property Text"},
                {kDispCounter,
                 "Counter",
                 MemberKind::Property,
                 VarType::UInt32,
                 {},
                 "property Counter"},
                {kDispHidden,
                 "Hidden",
                 MemberKind::Property,
                 VarType::String,
                 {},
                 "property Hidden"},
            }};
        return info;
    }

    // The starting text holds '<' and '&', so the first event only parses if the host escapes
    // property values.
    std::string text_ = "a<b&c";
    uint32_t counter_ = 7;
    // Only one subscriber is held at a time, and SetText notifies it only when it is set.
    ComPtr<IUPnPEventSink> sink_;
};

// The device-control object that the host initializes and then asks for each service object.
class EchoDevice final : public ComObject<EchoDevice, IUPnPDeviceControl> {
public:
    // With handOutService false, GetServiceObject returns S_OK but writes no service, which the
    // host test expects to be refused as NO_SERVICE_OBJECT.
    static ComPtr<EchoDevice> Create(bool handOutService = true) {
        return ComPtr<EchoDevice>(new EchoDevice(handOutService));
    }

    // Each argument is kept so a test can check the identifier, the init string and the
    // description the host completed before it called Initialize.
    HRESULT Initialize(const std::string& description, const std::string& identifier,
                       const std::string& initString) override {
        ++initialized;
        initDescription = description;
        initIdentifier = identifier;
        initInitString = initString;
        return S_OK;
    }
    // Only the service id is compared; the first argument is ignored. Any other id, or handOut_
    // false, returns S_OK with *service left unwritten.
    HRESULT GetServiceObject(const std::string&, const std::string& serviceId,
                             IDispatch** service) override {
        if (handOut_ && serviceId == kEchoServiceId) {
            // The static_cast selects the IDispatch base of EchoService, which also derives from
            // IUPnPEventSource.
            return ComPtr<IDispatch>(static_cast<IDispatch*>(echo.Get())).CopyTo(service);
        }
        return S_OK;
    }

    // One EchoService is made with the device and handed out on every matching request, so tests
    // can read its counters through device->echo.
    ComPtr<EchoService> echo = EchoService::Create();
    int initialized = 0;
    std::string initDescription, initIdentifier, initInitString;

private:
    explicit EchoDevice(bool handOut) : handOut_(handOut) {}
    ~EchoDevice() override = default;

    bool handOut_;
};
