#pragma once

#include "platform/com/Dispatch.h"
#include "platform/com/Variant.h"
#include "platform/upnp/ServiceDescription.h"

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Laying a control request onto a dispatch member and its answer back onto the declared
// out-arguments. A pure core: no threads, no network, no library types, so a test (or a
// fuzz target) can call it with any argument texts.

// A member call made ready: `args` in the member's parameter order. Object parameters
// hold the remote-endpoint object, out-parameters start Empty.
struct BoundAction {
    std::vector<Variant> args;
    // For each declared out-argument, in order: the index into `args` it comes from, or
    // kReturnValue for the member's return value.
    std::vector<size_t> outSlots;
    std::vector<VarType> outTypes;
    static constexpr size_t kReturnValue = static_cast<size_t>(-1);
};

enum class BindStatus {
    Bound,
    InvalidArgs, // an in-argument is missing or not a value of its type (UPnP 402)
    Mismatch,    // the member's parameters do not fit the declared arguments (UPnP 501)
};

// The text of an in-argument as the request carried it; nothing when it is absent.
using ArgumentText = std::function<std::optional<std::string>(const std::string& name)>;

// Object parameters get an endpoint object reporting `remoteAddress` (and `userAgent`, the
// control point's User-Agent, when it sent one); the other in-parameters the declared
// in-arguments in order; the out-parameters the declared out-arguments in order.
BindStatus BindAction(const MemberInfo& member, const ScpdAction& action, const ArgumentText& given,
                      const std::string& remoteAddress, BoundAction* out,
                      const std::string& userAgent = {});

// The declared out-arguments with their wire texts, after the member ran.
std::vector<std::pair<std::string, std::string>>
ActionResponse(const ScpdAction& action, const BoundAction& bound, const Variant& result);

// True when `body` is an XML document whose Envelope/Body holds an element named as the
// action of the SOAPACTION header value ("urn:...:1#Browse", quotes allowed).
bool SoapBodyNamesAction(std::string_view body, std::string_view soapAction);

// The wire text of a value of a declared type. A value the member left Empty ("no value")
// is sent as the empty text, or 0 for numbers and booleans, so every answer stays valid.
std::string WireText(const Variant& value, VarType declared);
