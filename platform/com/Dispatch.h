#pragma once

#include "platform/com/Unknown.h"
#include "platform/com/Variant.h"

#include <cstdint>
#include <string>
#include <vector>

using DISPID = int32_t;
inline constexpr DISPID DISPID_UNKNOWN = -1;

// The member tables below play the part of a type library: they name every member of a
// dispatch interface with its dispatch id, its arguments (name, type, direction, in
// declared order) and, for properties, the value type. A caller (the device host) learns
// from them how to map an action's arguments onto Invoke.

enum class ParamDir { In, Out, InOut, RetVal };
enum class MemberKind { Method, Property };

struct ParamInfo {
    const char* name;
    VarType type;
    ParamDir dir;
};

struct MemberInfo {
    DISPID dispid;
    const char* name;
    MemberKind kind;
    VarType propertyType;          // properties: the value's type; methods: Empty
    std::vector<ParamInfo> params; // methods: in declared order; properties: none
    const char* helpString;
};

struct InterfaceInfo {
    const char* name; // e.g. "IContentDirectoryService"
    GUID iid;
    const char* helpString;
    std::vector<MemberInfo> members;

    // Exact, case-sensitive lookup; null when there is no such member.
    const MemberInfo* FindByName(const std::string& memberName) const;
    const MemberInfo* FindById(DISPID dispid) const;
};

enum class InvokeKind { Method, PropertyGet };

// Dispatch by name: how the device host reaches a service's actions and state variables.
class IDispatch : public IUnknown {
public:
    static constexpr GUID kIid = MakeGuid("2E6D8FC2-9B18-44A5-9513-0B7EEF8C73FC");

    // The member table of the object's dispatch interface; never null.
    virtual const InterfaceInfo* GetTypeInfo() = 0;
    // The dispatch id of a member name (exact case); DISP_E_UNKNOWNNAME when unknown.
    virtual HRESULT GetIDsOfNames(const std::string& name, DISPID* dispid) = 0;
    // Calls member `dispid`.
    // Method: `args` holds one Variant per declared parameter, in declared order; In and
    //   InOut ones carry the caller's values, Out ones start Empty and are written by the
    //   callee (one left Empty means "no value"); `result` receives a RetVal parameter if
    //   the member has one (may be null otherwise).
    // PropertyGet: `args` is empty and `result` receives the value (Empty: no value).
    // Failures: DISP_E_MEMBERNOTFOUND (no such member or wrong kind), DISP_E_BADPARAMCOUNT,
    // DISP_E_TYPEMISMATCH (an In argument of another type), or the member's own HRESULT.
    virtual HRESULT Invoke(DISPID dispid, InvokeKind kind, std::vector<Variant>& args,
                           Variant* result) = 0;
};

// Checks a method call's arguments against its table row: count, and the type of every In
// and InOut argument (an Unknown parameter also accepts an Empty value: no object given).
HRESULT CheckDispatchArgs(const MemberInfo& member, const std::vector<Variant>& args);

// GetIDsOfNames over a member table: E_POINTER for a null `dispid`; an unknown name gives
// DISP_E_UNKNOWNNAME and DISPID_UNKNOWN.
HRESULT LookUpDispId(const InterfaceInfo& info, const std::string& name, DISPID* dispid);

// The common first steps of an Invoke over a member table: finds the member (it must be of
// the asked kind), checks a method's arguments, and for a property get empties `result`.
// On S_OK *member is the table row.
HRESULT ResolveInvoke(const InterfaceInfo& info, DISPID dispid, InvokeKind kind,
                      const std::vector<Variant>& args, Variant* result, const MemberInfo** member);
