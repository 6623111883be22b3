#pragma once

#include <string>
#include <string_view>
#include <vector>

// What the host needs from a service description (SCPD): the actions with their
// arguments in declared order, and the state variables. A pure core.
struct ScpdArgument {
    std::string name;
    std::string relatedStateVariable;
    std::string dataType; // of the related state variable: "string", "ui4", "i4", "bin.base64", ...
};

struct ScpdAction {
    std::string name;
    std::vector<ScpdArgument> in;
    std::vector<ScpdArgument> out;
};

struct ScpdStateVariable {
    std::string name;
    std::string dataType;
    bool sendEvents = false;
};

struct ServiceDescription {
    std::vector<ScpdAction> actions;
    std::vector<ScpdStateVariable> variables;

    const ScpdAction* FindAction(std::string_view name) const;
    const ScpdStateVariable* FindVariable(std::string_view name) const;
};

// False with a reason for text that is not a service description, or whose arguments
// name state variables it does not declare.
bool ParseServiceDescription(std::string_view text, ServiceDescription* out, std::string* error);
