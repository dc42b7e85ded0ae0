// canDevIoctl: slot 7 of the driver back end. Each command issues one request synchronously on
// the thread's overlapped record, with the argument as its buffer; a few commands rebuild their
// argument first, and the device-handle command is answered here.
#include <cstring>

#include "build_text.h"
#include "device_request.h"
#include "driver_backend.h"
#include "handle_timeouts.h"
#include "ioctl_commands.h"
#include "k719_ioctl.h"

namespace telvo {

uint32_t canDevIoctl(CanHandleRecord *record, uint32_t command, void *argument) {
    const IoctlCommand *row = find_ioctl_command(command);
    if (!row) return TELVO_INVALID_PARAMETER;
    const bool optional = row->special == Special::BusStats;  // NULL resets the statistics
    if (row->form != ArgForm::None && !argument && !optional) return TELVO_INVALID_PARAMETER;

    DeviceRequest request{row->code, nullptr, 0, nullptr, 0};
    CanTimeouts timeouts{};
    CanQueueSizes queues{};
    switch (row->special) {
        case Special::DeviceHandle:
            *static_cast<void **>(argument) = record->device;
            return TELVO_SUCCESS;
        case Special::BusStats:
            if (!argument) {
                request.code = CAN_IOC_RESET_BUS_STATS;
                break;
            }
            request.output = argument;
            request.output_length = row->out;
            break;
        case Special::ReadTimeout:
        case Special::WriteTimeout: {
            int32_t value;
            std::memcpy(&value, argument, sizeof value);
            timeouts = row->special == Special::ReadTimeout ? CanTimeouts{CAN_TIMEOUT_KEEP, value}
                                                            : CanTimeouts{value, CAN_TIMEOUT_KEEP};
            request.input = &timeouts;
            request.input_length = sizeof timeouts;
            break;
        }
        case Special::QueueSizes: {
            uint16_t sizes[2];
            std::memcpy(sizes, argument, sizeof sizes);
            queues = CanQueueSizes{sizes[0], sizes[1]};
            request.input = &queues;
            request.input_length = sizeof queues;
            break;
        }
        case Special::BoardInfo: {
            auto *info = static_cast<CanBoardInfo *>(argument);
            std::memset(info, 0, sizeof *info);
            info->lib_version = TELVO_VERSION;
            std::strncpy(info->lib_build, build_text(), sizeof info->lib_build - 1);
            [[fallthrough]];
        }
        case Special::None:
            switch (row->form) {
                case ArgForm::None:
                    break;
                case ArgForm::In:
                    request.input = argument;
                    request.input_length = row->in;
                    break;
                case ArgForm::Out:
                    request.output = argument;
                    request.output_length = row->out;
                    break;
                case ArgForm::InOut:
                    request.input = request.output = argument;
                    request.input_length = row->in;
                    request.output_length = row->out;
                    break;
            }
            break;
    }
    DWORD bytes = 0;
    const uint32_t result = device_request(static_cast<HANDLE>(record->device), request, nullptr, &bytes);
    if (result != TELVO_SUCCESS) return result;
    if (request.input == &timeouts) keep_timeouts(record, timeouts.write_timeout, timeouts.read_timeout);
    if (request.output_length != 0 && bytes != request.output_length) return TELVO_INVALID_PARAMETER;
    return TELVO_SUCCESS;
}

}  // namespace telvo
