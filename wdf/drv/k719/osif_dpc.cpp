// Deferred procedures: a framework DPC plus a dedicated system thread that runs the routine each
// time it is triggered. Triggers that arrive while the routine runs fold into one further run.
#include "osif.h"

static void osif_dpc_stop_thread(POSIF_DPC_CONTEXT ctx) {
    WriteUCharRelease(&ctx->terminate, 1);
    KeSetEvent(&ctx->stop_event, IO_NO_INCREMENT, FALSE);
    KeWaitForSingleObject(&ctx->ack_event, Executive, KernelMode, FALSE, nullptr);
}

NTSTATUS osif_dpc_create(WDFDPC *dpc, OSIF_ROUTINE routine, PVOID argument, WDFDEVICE device) {
    WDF_DPC_CONFIG config;
    WDF_DPC_CONFIG_INIT(&config, osif_dpc_func);
    config.AutomaticSerialization = TRUE;

    WDF_OBJECT_ATTRIBUTES attributes;
    WDF_OBJECT_ATTRIBUTES_INIT_CONTEXT_TYPE(&attributes, OSIF_DPC_CONTEXT);
    attributes.ParentObject = device ? device : osif_parent_device;

    if (!NT_SUCCESS(WdfDpcCreate(&config, &attributes, dpc))) return STATUS_UNSUCCESSFUL;

    POSIF_DPC_CONTEXT ctx = osif_get_dpc_context(*dpc);
    ctx->routine = routine;
    ctx->argument = argument;
    ctx->thread = nullptr;
    ctx->terminate = 0;
    ctx->flush_requested = 0;
    ctx->flush_served = 0;
    KeInitializeEvent(&ctx->flushed_event, NotificationEvent, FALSE);
    KeInitializeEvent(&ctx->trigger_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ctx->stop_event, SynchronizationEvent, FALSE);
    KeInitializeEvent(&ctx->ack_event, SynchronizationEvent, FALSE);

    HANDLE thread_handle;
    if (!NT_SUCCESS(PsCreateSystemThread(&thread_handle, THREAD_ALL_ACCESS, nullptr, nullptr, nullptr,
                                         osif_dpc_thread, ctx)))
        return STATUS_UNSUCCESSFUL;

    KeWaitForSingleObject(&ctx->ack_event, Executive, KernelMode, FALSE, nullptr);

    PVOID thread = nullptr;
    NTSTATUS status = ObReferenceObjectByHandle(thread_handle, THREAD_ALL_ACCESS, *PsThreadType, KernelMode, &thread,
                                                nullptr);
    ZwClose(thread_handle);
    if (!NT_SUCCESS(status)) {
        // Without a reference the thread could not be stopped later: stop it now.
        osif_dpc_stop_thread(ctx);
        return STATUS_UNSUCCESSFUL;
    }
    // The object stays until osif_dpc_destroy stops the thread that waits on its context: its
    // parent device may be deleted first (a net that open files held when the hardware was
    // released detaches in the device's cleanup, after the framework deleted its children).
    WdfObjectReference(*dpc);
    WritePointerRelease(reinterpret_cast<PVOID volatile *>(&ctx->thread), thread);
    return STATUS_SUCCESS;
}

void osif_dpc_thread(PVOID context) {
    auto ctx = static_cast<POSIF_DPC_CONTEXT>(context);

    if (osif_thread_priority < 32) KeSetPriorityThread(KeGetCurrentThread(), osif_thread_priority);

    WriteUCharRelease(&ctx->terminate, 0);
    KeSetEvent(&ctx->ack_event, IO_NO_INCREMENT, FALSE);

    PVOID events[2] = {&ctx->stop_event, &ctx->trigger_event};
    while (!ReadUCharAcquire(&ctx->terminate)) {
        NTSTATUS status =
            KeWaitForMultipleObjects(2, events, WaitAny, Executive, KernelMode, FALSE, nullptr, nullptr);
        if (status != STATUS_WAIT_1) break;
        const LONG flush = ReadAcquire(&ctx->flush_requested);
        ctx->routine(ctx->argument);
        if (flush != ctx->flush_served) {
            WriteRelease(&ctx->flush_served, flush);
            KeSetEvent(&ctx->flushed_event, IO_NO_INCREMENT, FALSE);
        }
    }

    KeSetEvent(&ctx->ack_event, IO_NO_INCREMENT, FALSE);
    PsTerminateSystemThread(STATUS_SUCCESS);
}

void osif_dpc_func(WDFDPC dpc) {
    POSIF_DPC_CONTEXT ctx = osif_get_dpc_context(dpc);
    if (ctx && ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(&ctx->thread)))
        KeSetEvent(&ctx->trigger_event, IO_NO_INCREMENT, FALSE);
}

NTSTATUS osif_dpc_trigger(WDFDPC dpc) {
    if (KeGetCurrentIrql() > DISPATCH_LEVEL) {
        WdfDpcEnqueue(dpc);
        return STATUS_SUCCESS;
    }
    POSIF_DPC_CONTEXT ctx = dpc ? osif_get_dpc_context(dpc) : nullptr;
    if (!ctx || !ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(&ctx->thread)))
        return STATUS_UNSUCCESSFUL;
    KeSetEvent(&ctx->trigger_event, IO_NO_INCREMENT, FALSE);
    return STATUS_SUCCESS;
}

void osif_dpc_flush(WDFDPC dpc) {
    POSIF_DPC_CONTEXT ctx = dpc ? osif_get_dpc_context(dpc) : nullptr;
    if (!ctx || !ReadPointerAcquire(reinterpret_cast<PVOID const volatile *>(&ctx->thread))) return;
    // The run this trigger causes starts after the flush was asked for, so it ends after every
    // earlier run, and a trigger still waiting folds into it.
    const LONG target = InterlockedIncrement(&ctx->flush_requested);
    KeSetEvent(&ctx->trigger_event, IO_NO_INCREMENT, FALSE);
    for (;;) {
        KeClearEvent(&ctx->flushed_event);
        const ULONG served = static_cast<ULONG>(ReadAcquire(&ctx->flush_served));
        if (static_cast<LONG>(served - static_cast<ULONG>(target)) >= 0) return;
        KeWaitForSingleObject(&ctx->flushed_event, Executive, KernelMode, FALSE, nullptr);
    }
}

NTSTATUS osif_dpc_destroy(WDFDPC dpc) {
    POSIF_DPC_CONTEXT ctx = dpc ? osif_get_dpc_context(dpc) : nullptr;
    if (ctx && ctx->thread) {
        osif_dpc_stop_thread(ctx);
        PVOID thread = ctx->thread;
        WritePointerRelease(reinterpret_cast<PVOID volatile *>(&ctx->thread), nullptr);
        ObDereferenceObject(thread);
        WdfObjectDereference(dpc);
    }
    return STATUS_SUCCESS;
}
