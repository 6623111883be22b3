// The request parser and the range rule on any request text and file size.
#include "FuzzInput.h"
#include "http/HandleRequest.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint32_t fileSize = in.U32();
    const std::string text = in.Rest();
    ParsedRequest request;
    if (!ParseRequest(text, request)) {
        return 0;
    }
    FUZZ_CHECK(request.supported == (request.method == "GET" || request.method == "HEAD"));
    const FileRange range = ResolveRange(fileSize, request);
    // Never before the file, never past its end, never announcing bytes that do not exist.
    FUZZ_CHECK(static_cast<uint64_t>(range.start) + range.length <= fileSize);
    if (range.partial) {
        FUZZ_CHECK(range.length >= 1);
    } else {
        FUZZ_CHECK(range.start == 0 && range.length == fileSize);
    }
    if (request.hasRange) {
        int32_t start = 0;
        int32_t length = static_cast<int32_t>(fileSize);
        ApplyRangeRule(request.rangeText, start, length);
    }
    return 0;
}
