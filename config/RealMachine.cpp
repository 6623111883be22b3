#include "config/IMachine.h"

namespace {

class RealMachine final : public IMachine {
public:
    DesktopSize GetDesktopSize() override { return desktop_->GetDesktopSize(); }
    uint32_t ProcessorCount() override { return sys_.ProcessorCount(); }
    uint32_t ProcessorMHz() override { return sys_.ProcessorMHz(); }
    std::optional<std::vector<NetInterface>> NetworkInterfaces() override {
        return sys_.NetworkInterfaces();
    }

private:
    std::unique_ptr<IDesktopInfo> desktop_ = CreateX11DesktopInfo();
    SysInfo sys_;
};

} // namespace

std::unique_ptr<IMachine> CreateRealMachine() {
    return std::make_unique<RealMachine>();
}
