// canDevIoctl: slot 7 of the driver back end.
#include <cstdio>
#include <cstring>

#include "device_request.h"
#include "driver_backend.h"
#include "ioctl_commands.h"
#include "k719_ioctl.h"

namespace telvo {

uint32_t canDevIoctl(CanHandleRecord *record, uint32_t command, void *argument) {
    const IoctlCommand *row = find_ioctl_command(command);
    if (!row) return TELVO_INVALID_PARAMETER;
    if (row->form != ArgForm::None && !argument) return TELVO_INVALID_PARAMETER;

    DeviceRequest request{row->code, nullptr, 0, nullptr, 0};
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
    DWORD bytes = 0;
    const uint32_t result = device_request(static_cast<HANDLE>(record->device), request, nullptr, &bytes);
    if (result != TELVO_SUCCESS) return result;
    if (request.output_length != 0 && bytes != request.output_length) return TELVO_INVALID_PARAMETER;
    return TELVO_SUCCESS;
}

}  // namespace telvo
