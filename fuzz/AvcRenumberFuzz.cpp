// Frame renumbering and made-up pictures over hostile access units: the input is split into
// units at a few points, each renumbered in turn (with a made-up picture after each where
// one is possible). A unit that cannot be renumbered comes out unchanged; one that can has
// the same start codes and NAL unit types in the same order; a made-up picture reads back
// as a P slice with the number the count gives it.
#include "FuzzInput.h"
#include "encoding/CAVCBitReader.h"
#include "encoding/CAVCSkipPicture.h"

#include <string>
#include <vector>

namespace {

std::vector<int> NalTypes(const std::vector<uint8_t>& au) {
    std::vector<int> types;
    for (size_t i = 0; i + 3 < au.size(); ++i) {
        if (au[i] == 0 && au[i + 1] == 0 && au[i + 2] == 1) {
            types.push_back(au[i + 3] & 0x1F);
            i += 2;
        }
    }
    return types;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    const uint32_t units = in.Byte() % 4 + 1;
    const std::string rest = in.Rest();
    const auto* bytes = reinterpret_cast<const uint8_t*>(rest.data());
    CAVCSkipPicture skip;
    std::vector<uint8_t> out;
    for (uint32_t u = 0; u < units; ++u) {
        const size_t from = rest.size() * u / units;
        const size_t to = rest.size() * (u + 1) / units;
        const std::vector<uint8_t> unit(bytes + from, bytes + to);
        const bool ok = skip.Renumber(unit.data(), unit.size(), out);
        if (!ok) {
            FUZZ_CHECK(out == unit);
        } else {
            FUZZ_CHECK(NalTypes(out) == NalTypes(unit));
        }
        if (skip.CanSkip()) {
            out.clear();
            FUZZ_CHECK(skip.AppendSkip(out));
            FUZZ_CHECK((NalTypes(out) == std::vector<int>{9, 1}));
            const auto rbsp = CAVCBitReader::Unescape(out.data() + 11, out.size() - 11);
            CAVCBitReader r(rbsp.data(), rbsp.size());
            FUZZ_CHECK(r.Ue() == 0); // first_mb_in_slice
            FUZZ_CHECK(r.Ue() == 0); // slice_type P
            FUZZ_CHECK(!r.Failed());
        }
    }
    return 0;
}
