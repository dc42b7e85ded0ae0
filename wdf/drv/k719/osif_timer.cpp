// The OS timer provider: one-shot framework timers whose routine runs at passive level.
#include "osif.h"

OSIF_TIMER_OPS osif_timer_ops = {
    .timer_create = osif_timer_create,
    .timer_destroy = osif_timer_destroy,
    .timer_set = osif_timer_set,
    .timer_remaining = osif_timer_remaining,
};

NTSTATUS osif_timer_create(POSIF_TIMER timer, OSIF_ROUTINE routine, PVOID argument, PCAN_NODE node) {
    WDF_TIMER_CONFIG config;
    WDF_TIMER_CONFIG_INIT(&config, osif_timer_func);
    config.Period = 0;
    config.AutomaticSerialization = TRUE;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, OSIF_CALLBACK_CONTEXT);
    attributes.ExecutionLevel = WdfExecutionLevelPassive;
    WDFDEVICE device = node ? osif_node_device(node) : nullptr;
    attributes.ParentObject = device ? device : osif_parent_device;

    WDFTIMER handle;
    if (!NT_SUCCESS(WdfTimerCreate(&config, &attributes, &handle))) return STATUS_UNSUCCESSFUL;
    POSIF_CALLBACK_CONTEXT ctx = osif_get_callback_context(handle);
    ctx->routine = routine;
    ctx->argument = argument;
    timer->wdf_timer = handle;
    return STATUS_SUCCESS;
}

void osif_timer_func(WDFTIMER timer) {
    POSIF_CALLBACK_CONTEXT ctx = osif_get_callback_context(timer);
    ctx->routine(ctx->argument);
}

// The framework timer is deleted here rather than left to its parent device: handles come and go
// for the device's whole life, and each open would otherwise leave its timers behind.
NTSTATUS osif_timer_destroy(POSIF_TIMER timer) {
    if (timer->wdf_timer) {
        WdfTimerStop(timer->wdf_timer, TRUE);
        WdfObjectDelete(timer->wdf_timer);
        timer->wdf_timer = nullptr;
    }
    return STATUS_SUCCESS;
}

NTSTATUS osif_timer_set(POSIF_TIMER timer, ULONG milliseconds) {
    if (milliseconds == 0)
        WdfTimerStop(timer->wdf_timer, FALSE);
    else
        WdfTimerStart(timer->wdf_timer, -static_cast<LONGLONG>(milliseconds) * 10000);
    return STATUS_SUCCESS;
}

NTSTATUS osif_timer_remaining(POSIF_TIMER, PULONG milliseconds) {
    *milliseconds = 0;
    return STATUS_SUCCESS;
}
