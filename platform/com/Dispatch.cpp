#include "platform/com/Dispatch.h"

const MemberInfo* InterfaceInfo::FindByName(const std::string& memberName) const {
    for (const MemberInfo& m : members) {
        if (memberName == m.name) {
            return &m;
        }
    }
    return nullptr;
}

const MemberInfo* InterfaceInfo::FindById(DISPID dispid) const {
    for (const MemberInfo& m : members) {
        if (m.dispid == dispid) {
            return &m;
        }
    }
    return nullptr;
}

HRESULT CheckDispatchArgs(const MemberInfo& member, const std::vector<Variant>& args) {
    size_t expected = 0;
    for (const ParamInfo& p : member.params) {
        if (p.dir != ParamDir::RetVal) {
            ++expected;
        }
    }
    if (args.size() != expected) {
        return DISP_E_BADPARAMCOUNT;
    }
    size_t i = 0;
    for (const ParamInfo& p : member.params) {
        if (p.dir == ParamDir::RetVal) {
            continue;
        }
        const Variant& a = args[i++];
        if (p.dir == ParamDir::Out) {
            continue;
        }
        if (a.Type() == p.type || (p.type == VarType::Unknown && a.IsEmpty())) {
            continue;
        }
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}
