/*
 * Parses a UPnP service description (SCPD) into its state variables and actions. Each argument
 * must name a state variable the table declares, and it takes that variable's data type. The state
 * table is read before the action list because arguments are resolved against the variables
 * already collected. Parsing stops at the first problem, setting error and leaving out partly
 * filled.
 */
#include "platform/upnp/ServiceDescription.h"

#include "platform/upnp/XmlElements.h"

#include <pugixml.hpp>

using upnpxml::Child;
using upnpxml::NameIs;
using upnpxml::Text;

const ScpdAction* ServiceDescription::FindAction(std::string_view name) const {
    for (const ScpdAction& a : actions) {
        // Returns the first action of that name. Any later duplicate is never returned.
        if (a.name == name) {
            return &a;
        }
    }
    return nullptr;
}

const ScpdStateVariable* ServiceDescription::FindVariable(std::string_view name) const {
    for (const ScpdStateVariable& v : variables) {
        if (v.name == name) {
            return &v;
        }
    }
    return nullptr;
}

bool ParseServiceDescription(std::string_view text, ServiceDescription* out, std::string* error) {
    *out = ServiceDescription{};
    pugi::xml_document doc;
    pugi::xml_parse_result parsed = doc.load_buffer(text.data(), text.size());
    if (!parsed) {
        *error = std::string("service description is not well-formed XML: ") + parsed.description();
        return false;
    }
    pugi::xml_node scpd = doc.document_element();
    if (!NameIs(scpd, "scpd")) {
        *error = "service description has no scpd element";
        return false;
    }
    for (pugi::xml_node v = Child(Child(scpd, "serviceStateTable"), "stateVariable"); v;
         v = v.next_sibling()) {
        if (!NameIs(v, "stateVariable")) {
            continue;
        }
        ScpdStateVariable var;
        var.name = Text(v, "name");
        var.dataType = Text(v, "dataType");
        std::string events = v.attribute("sendEvents").value();
        // Only the exact texts yes, 1 or true mark a variable evented. "YES", "no" or a missing
        // attribute all give false.
        var.sendEvents = events == "yes" || events == "1" || events == "true";
        if (var.name.empty()) {
            *error = "a state variable has no name";
            return false;
        }
        out->variables.push_back(std::move(var));
    }
    for (pugi::xml_node a = Child(Child(scpd, "actionList"), "action"); a; a = a.next_sibling()) {
        if (!NameIs(a, "action")) {
            continue;
        }
        ScpdAction action;
        action.name = Text(a, "name");
        if (action.name.empty()) {
            *error = "an action has no name";
            return false;
        }
        for (pugi::xml_node g = Child(Child(a, "argumentList"), "argument"); g;
             g = g.next_sibling()) {
            if (!NameIs(g, "argument")) {
                continue;
            }
            ScpdArgument arg;
            arg.name = Text(g, "name");
            arg.relatedStateVariable = Text(g, "relatedStateVariable");
            // Variable names were checked to be non-empty above, so an empty relatedStateVariable
            // always fails here.
            const ScpdStateVariable* var = out->FindVariable(arg.relatedStateVariable);
            if (arg.name.empty() || var == nullptr) {
                *error = "argument " + arg.name + " of " + action.name +
                         " names no declared state variable";
                return false;
            }
            arg.dataType = var->dataType;
            (Text(g, "direction") == "out" ? action.out : action.in).push_back(std::move(arg));
        }
        out->actions.push_back(std::move(action));
    }
    return true;
}
