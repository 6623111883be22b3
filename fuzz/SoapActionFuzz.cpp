// A control request as a hostile peer may send it: any SOAPACTION value and body for the
// envelope check, and any argument texts (or none) laid onto a member with every kind of
// parameter. It never crashes; a bound call has every parameter in place and its answer
// has every declared out-argument.
#include "FuzzInput.h"
#include "platform/upnp/ActionBinding.h"

#include <map>
#include <optional>
#include <string>

namespace {

const MemberInfo& Member() {
    static const MemberInfo member{7,
                                   "Act",
                                   MemberKind::Method,
                                   VarType::Empty,
                                   {{"remote", VarType::Unknown, ParamDir::In},
                                    {"Name", VarType::String, ParamDir::In},
                                    {"Count", VarType::UInt32, ParamDir::In},
                                    {"Level", VarType::Int32, ParamDir::InOut},
                                    {"Flag", VarType::Bool, ParamDir::In},
                                    {"Blob", VarType::Bytes, ParamDir::In},
                                    {"Done", VarType::Bool, ParamDir::Out},
                                    {"Total", VarType::UInt32, ParamDir::RetVal}},
                                   nullptr};
    return member;
}

ScpdAction Declared() {
    ScpdAction a;
    a.name = "Act";
    a.in = {{"Name", "A_Name", "string"},
            {"Count", "A_Count", "ui4"},
            {"Level", "A_Level", "i4"},
            {"Flag", "A_Flag", "boolean"},
            {"Blob", "A_Blob", "bin.base64"}};
    a.out = {
        {"LevelOut", "A_Level", "i4"}, {"Done", "A_Done", "boolean"}, {"Total", "A_Count", "ui4"}};
    return a;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const std::string soapAction = in.Text(120);
    const std::string body = in.Text(4000);
    SoapBodyNamesAction(body, soapAction);

    static const ScpdAction action = Declared();
    std::map<std::string, std::string> texts;
    for (const ScpdArgument& a : action.in) {
        if ((in.Byte() & 1) != 0) {
            texts[a.name] = in.Text(200);
        }
    }
    const ArgumentText given = [&texts](const std::string& name) -> std::optional<std::string> {
        const auto it = texts.find(name);
        return it == texts.end() ? std::nullopt : std::optional<std::string>(it->second);
    };
    BoundAction bound;
    if (BindAction(Member(), action, given, in.Text(40), &bound) != BindStatus::Bound) {
        return 0;
    }
    // Every parameter but the return value has its place in the call.
    FUZZ_CHECK(bound.args.size() + 1 == Member().params.size());
    const auto answer = ActionResponse(action, bound, Variant(in.U32()));
    FUZZ_CHECK(answer.size() == action.out.size());
    return 0;
}
