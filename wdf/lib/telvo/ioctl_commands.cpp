#include "ioctl_commands.h"

#include "k719_ioctl.h"
#include "telvo.h"

namespace telvo {
namespace {

constexpr ArgForm N = ArgForm::None, I = ArgForm::In, O = ArgForm::Out;

// clang-format off
constexpr IoctlCommand kCommands[] = {
    {CANCMD_SET_BAUD,   CAN_IOC_SET_BAUD,   I, 4, 0, Special::None},
    {CANCMD_GET_BAUD,   CAN_IOC_GET_BAUD,   O, 0, 4, Special::None},
    {CANCMD_ID_RANGE,   CAN_IOC_ID_RANGE,   I, 8, 0, Special::None},
    {CANCMD_ID_REGION,  CAN_IOC_ID_REGION,  I, 8, 0, Special::None},
    {CANCMD_SET_BAUD_X, CAN_IOC_SET_BAUD_X, I, 24, 0, Special::None},
    {CANCMD_GET_BAUD_X, CAN_IOC_GET_BAUD_X, O, 0, 24, Special::None},
};
// clang-format on

constexpr bool numbers_unique() {
    for (size_t i = 0; i < std::size(kCommands); ++i)
        for (size_t j = i + 1; j < std::size(kCommands); ++j)
            if (kCommands[i].number == kCommands[j].number) return false;
    return true;
}
static_assert(numbers_unique(), "one row per command number");
[[maybe_unused]] constexpr ArgForm kUnusedN = N;

}  // namespace

std::span<const IoctlCommand> ioctl_commands() { return kCommands; }

const IoctlCommand *find_ioctl_command(uint32_t number) {
    for (const IoctlCommand &c : kCommands)
        if (c.number == number) return &c;
    return nullptr;
}

}  // namespace telvo
