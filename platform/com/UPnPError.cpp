/*
 * Maps UPnP action error codes 600 to 899 onto result values by a plain offset from
 * kUPnPActionErrorBase, reads the code back out of such a result, and gives each code its standard
 * description. Code 600 sits at the base and 899 at base + 299.
 */
#include "platform/com/UPnPError.h"

HRESULT UPnPActionError(int code) {
    // The range check comes before the subtraction, so the offset added to the base is always
    // 0..299.
    if (code < kUPnPActionErrorFirst || code > kUPnPActionErrorLast) {
        return E_INVALIDARG;
    }
    return MakeHResult(kUPnPActionErrorBase + static_cast<uint32_t>(code - kUPnPActionErrorFirst));
}

std::optional<int> UPnPActionErrorCode(HRESULT hr) {
    // The result is compared as unsigned bits, so base + 101 is accepted and comes back as 701.
    const auto bits = static_cast<uint32_t>(hr);
    const uint32_t span = kUPnPActionErrorLast - kUPnPActionErrorFirst;
    if (bits < kUPnPActionErrorBase || bits > kUPnPActionErrorBase + span) {
        return std::nullopt;
    }
    return kUPnPActionErrorFirst + static_cast<int>(bits - kUPnPActionErrorBase);
}

const char* UPnPActionErrorText(int code) {
    switch (code) {
    case 600:
        return "Argument Value Invalid";
    case 601:
        return "Argument Value Out of Range";
    case 602:
        return "Optional Action Not Implemented";
    case 603:
        return "Out of Memory";
    case 604:
        return "Human Intervention Required";
    case 605:
        return "String Argument Too Long";
    case 701:
        return "No such object";
    case 702:
        return "Invalid CurrentTagValue";
    case 708:
        return "Unsupported or invalid search criteria";
    case 709:
        return "Unsupported or invalid sort criteria";
    case 710:
        return "No such container";
    case 714:
        return "No such source resource";
    case 720:
        return "Cannot process the request";
    default:
        return "Action Failed";
    }
}
