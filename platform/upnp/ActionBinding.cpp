/*
 * Maps a SOAP control request onto a dispatch member's parameters and maps the results back onto
 * the action's declared out-arguments. BindAction walks the member's parameters once, consuming
 * declared in-arguments in order and recording for every out value where it will be found.
 * ActionResponse later reads those slots from the filled argument list or from the return value.
 * SoapBodyNamesAction checks that the XML body names the action given in the SOAPACTION header.
 */
#include "platform/upnp/ActionBinding.h"

#include "platform/com/CRemoteEndpointInfo.h"
#include "platform/upnp/XmlElements.h"

#include <pugixml.hpp>

#include <map>

BindStatus BindAction(const MemberInfo& member, const ScpdAction& action, const ArgumentText& given,
                      const std::string& remoteAddress, BoundAction* out,
                      const std::string& userAgent) {
    *out = BoundAction{};
    size_t nextIn = 0;
    for (const ParamInfo& p : member.params) {
        if (p.dir == ParamDir::RetVal) {
            out->outSlots.push_back(BoundAction::kReturnValue);
            out->outTypes.push_back(p.type);
            continue;
        }
        if (p.dir == ParamDir::Out) {
            // The slot is the index that the Empty placeholder is about to take in args.
            out->outSlots.push_back(out->args.size());
            out->outTypes.push_back(p.type);
            out->args.emplace_back();
            continue;
        }
        // A parameter whose type is Unknown is the object slot: it gets a fresh endpoint object
        // and consumes no declared in-argument.
        if (p.type == VarType::Unknown) {
            std::map<std::string, std::string> values{{kRemoteAddressValue, remoteAddress}};
            if (!userAgent.empty()) {
                values.emplace(kUserAgentValue, userAgent);
            }
            ComPtr<IUPnPRemoteEndpointInfo> endpoint = CRemoteEndpointInfo::Create(values);
            out->args.emplace_back(ComPtr<IUnknown>(endpoint.Get()));
            continue;
        }
        if (nextIn >= action.in.size()) {
            return BindStatus::Mismatch; // more in-parameters than declared
        }
        // Declared in-arguments are matched to parameters by position, and their text is looked up
        // by the declared name.
        std::optional<std::string> text = given(action.in[nextIn++].name);
        std::optional<Variant> value = text ? Variant::FromText(p.type, *text) : std::nullopt;
        if (!value) {
            return BindStatus::InvalidArgs;
        }
        if (p.dir == ParamDir::InOut) {
            out->outSlots.push_back(out->args.size());
            out->outTypes.push_back(p.type);
        }
        out->args.push_back(std::move(*value));
    }
    // Both counts must agree exactly: a member with one in-parameter and a return value, bound
    // against an action that declares two in-arguments, returns Mismatch.
    if (nextIn != action.in.size() || out->outSlots.size() != action.out.size()) {
        return BindStatus::Mismatch;
    }
    return BindStatus::Bound;
}

std::vector<std::pair<std::string, std::string>>
ActionResponse(const ScpdAction& action, const BoundAction& bound, const Variant& result) {
    std::vector<std::pair<std::string, std::string>> values;
    // Bounded by both lengths; a successful bind makes them equal.
    for (size_t k = 0; k < bound.outSlots.size() && k < action.out.size(); ++k) {
        size_t slot = bound.outSlots[k];
        const Variant& value = slot == BoundAction::kReturnValue ? result : bound.args[slot];
        values.emplace_back(action.out[k].name, WireText(value, bound.outTypes[k]));
    }
    return values;
}

std::string WireText(const Variant& value, VarType declared) {
    if (value.IsEmpty() &&
        (declared == VarType::Int32 || declared == VarType::UInt32 || declared == VarType::Bool)) {
        return "0";
    }
    return value.ToText();
}

bool SoapBodyNamesAction(std::string_view body, std::string_view soapAction) {
    size_t hash = soapAction.find('#');
    if (hash == std::string_view::npos) {
        return false;
    }
    std::string action(soapAction.substr(hash + 1));
    if (!action.empty() && action.back() == '"') {
        action.pop_back();
    }
    pugi::xml_document doc;
    if (action.empty() || !doc.load_buffer(body.data(), body.size())) {
        return false;
    }
    pugi::xml_node envelope = doc.document_element();
    return upnpxml::NameIs(envelope, "Envelope") &&
           static_cast<bool>(upnpxml::Child(upnpxml::Child(envelope, "Body"), action.c_str()));
}
