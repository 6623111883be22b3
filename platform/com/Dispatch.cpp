/*
 * Shared helpers for IDispatch implementations that are driven by a member table. Lookups by name
 * or by id scan the members in order and return the first match. LookUpDispId backs GetIDsOfNames,
 * and ResolveInvoke performs the checks common to every Invoke and returns the table row for the
 * implementation to act on.
 */
#include "platform/com/Dispatch.h"

// With duplicate names, the earlier row wins.
const MemberInfo* InterfaceInfo::FindByName(const std::string& memberName) const {
    for (const MemberInfo& m : members) {
        if (memberName == m.name) {
            return &m;
        }
    }
    return nullptr;
}

// With duplicate ids, the earlier row wins.
const MemberInfo* InterfaceInfo::FindById(DISPID dispid) const {
    for (const MemberInfo& m : members) {
        if (m.dispid == dispid) {
            return &m;
        }
    }
    return nullptr;
}

HRESULT LookUpDispId(const InterfaceInfo& info, const std::string& name, DISPID* dispid) {
    if (dispid == nullptr) {
        return E_POINTER;
    }
    const MemberInfo* m = info.FindByName(name);
    *dispid = m != nullptr ? m->dispid : DISPID_UNKNOWN;
    return m != nullptr ? S_OK : DISP_E_UNKNOWNNAME;
}

// Every parameter except RetVal takes a slot, Out ones included. For example, params (In string,
// Out int, RetVal bool) expect 2 args, and only the first arg's type is checked.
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
        // Types must match exactly; nothing is converted.
        if (a.Type() == p.type || (p.type == VarType::Unknown && a.IsEmpty())) {
            continue;
        }
        return DISP_E_TYPEMISMATCH;
    }
    return S_OK;
}

HRESULT ResolveInvoke(const InterfaceInfo& info, DISPID dispid, InvokeKind kind,
                      const std::vector<Variant>& args, Variant* result,
                      const MemberInfo** member) {
    const MemberInfo* m = info.FindById(dispid);
    // A Method invoke of a property row, or a PropertyGet of a method row, is treated as no member
    // at all.
    if (m == nullptr || (m->kind == MemberKind::Method) != (kind == InvokeKind::Method)) {
        return DISP_E_MEMBERNOTFOUND;
    }
    // Properties have no params, so the argument check is skipped and any argument is refused
    // outright.
    if (kind == InvokeKind::PropertyGet) {
        if (result == nullptr) {
            return E_POINTER;
        }
        if (!args.empty()) {
            return DISP_E_BADPARAMCOUNT;
        }
        *result = Variant();
    } else {
        HRESULT hr = CheckDispatchArgs(*m, args);
        if (FAILED(hr)) {
            return hr;
        }
    }
    // The row is optional for callers that only need the checks.
    if (member != nullptr) {
        *member = m;
    }
    return S_OK;
}
