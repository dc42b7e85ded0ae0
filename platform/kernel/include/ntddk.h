// Kernel interface of the driver's platform: integer types, status codes, interrupt levels, pool,
// synchronisation, threads, time, registry, run-time helpers and the debug print.
// The platform's 32-bit "long" types are 32 bits here and its wide characters 16 bits, because
// record layouts and print formats depend on them.
#pragma once

#include <cstdarg>
#include <cstddef>
#include <cstdint>
#include <cstring>

// ---------------------------------------------------------------------------------------------
// Basic types
// ---------------------------------------------------------------------------------------------
typedef void VOID;
typedef void *PVOID;
typedef const void *PCVOID;
typedef char CHAR, CCHAR;
typedef char *PCHAR, *PSTR;
typedef const char *PCSTR, *PCCH;
typedef uint8_t UCHAR, *PUCHAR;
typedef uint8_t BOOLEAN, *PBOOLEAN;
typedef int16_t SHORT, CSHORT, *PSHORT;
typedef uint16_t USHORT, *PUSHORT;
typedef int32_t LONG, *PLONG;
typedef uint32_t ULONG, *PULONG;
typedef int32_t INT;
typedef uint32_t UINT;
typedef int64_t LONGLONG, LONG64, *PLONG64, *PLONGLONG;
typedef uint64_t ULONGLONG, ULONG64, *PULONG64, *PULONGLONG;
typedef intptr_t LONG_PTR;
typedef uintptr_t ULONG_PTR, *PULONG_PTR;
typedef size_t SIZE_T, *PSIZE_T;
typedef char16_t WCHAR, *PWCHAR, *PWSTR;
typedef const char16_t *PCWSTR, *PCWCH;
typedef void *HANDLE, **PHANDLE;
typedef int32_t NTSTATUS;
typedef UCHAR KIRQL, *PKIRQL;
typedef ULONG ACCESS_MASK;
typedef ULONG_PTR KSPIN_LOCK, *PKSPIN_LOCK;

#ifndef TRUE
#define TRUE 1
#endif
#ifndef FALSE
#define FALSE 0
#endif

#define IN
#define OUT
#define OPTIONAL
#define _In_
#define _Out_
#define _Inout_
#define NTAPI
#define DECLSPEC_NOINLINE __attribute__((noinline))

#define UNREFERENCED_PARAMETER(p) ((void)(p))
#define FIELD_OFFSET(type, field) offsetof(type, field)
#define CONTAINING_RECORD(address, type, field) \
    (reinterpret_cast<type *>(reinterpret_cast<PCHAR>(address) - offsetof(type, field)))
#define ARRAYSIZE(a) (sizeof(a) / sizeof((a)[0]))
#define RTL_NUMBER_OF(a) ARRAYSIZE(a)

typedef union _LARGE_INTEGER {
    struct {
        ULONG LowPart;
        LONG HighPart;
    };
    struct {
        ULONG LowPart;
        LONG HighPart;
    } u;
    LONGLONG QuadPart;
} LARGE_INTEGER, *PLARGE_INTEGER;

typedef LARGE_INTEGER PHYSICAL_ADDRESS, *PPHYSICAL_ADDRESS;
typedef ULONG_PTR KAFFINITY;

typedef struct _GUID {
    ULONG Data1;
    USHORT Data2;
    USHORT Data3;
    UCHAR Data4[8];
} GUID, *PGUID;
typedef const GUID *LPCGUID;
inline bool IsEqualGUID(const GUID &a, const GUID &b) { return std::memcmp(&a, &b, sizeof(GUID)) == 0; }
#define InlineIsEqualGUID(a, b) IsEqualGUID(a, b)

typedef struct _UNICODE_STRING {
    USHORT Length;         // bytes, without a terminator
    USHORT MaximumLength;  // bytes
    PWSTR Buffer;
} UNICODE_STRING, *PUNICODE_STRING;
typedef const UNICODE_STRING *PCUNICODE_STRING;

typedef struct _STRING {
    USHORT Length;
    USHORT MaximumLength;
    PCHAR Buffer;
} STRING, ANSI_STRING, *PSTRING, *PANSI_STRING;

// A counted wide string over a literal: RTL_CONSTANT_STRING(u"text").
#define RTL_CONSTANT_STRING(s)                                                  \
    UNICODE_STRING {                                                            \
        static_cast<USHORT>(sizeof(s) - sizeof((s)[0])), static_cast<USHORT>(sizeof(s)), \
            const_cast<PWSTR>(s)                                                \
    }
#define DECLARE_CONST_UNICODE_STRING(name, text) const UNICODE_STRING name = RTL_CONSTANT_STRING(text)

// ---------------------------------------------------------------------------------------------
// Status codes
// ---------------------------------------------------------------------------------------------
#define NT_SUCCESS(s) (static_cast<NTSTATUS>(s) >= 0)
#define K_STATUS(v) (static_cast<NTSTATUS>(static_cast<uint32_t>(v)))

#define STATUS_SUCCESS K_STATUS(0x00000000)
#define STATUS_WAIT_0 K_STATUS(0x00000000)
#define STATUS_WAIT_1 K_STATUS(0x00000001)
#define STATUS_ALERTED K_STATUS(0x00000101)
#define STATUS_TIMEOUT K_STATUS(0x00000102)
#define STATUS_PENDING K_STATUS(0x00000103)
#define STATUS_REPARSE K_STATUS(0x00000104)
#define STATUS_MORE_ENTRIES K_STATUS(0x00000105)
#define STATUS_OBJECT_NAME_EXISTS K_STATUS(0x40000000)
#define STATUS_BUFFER_OVERFLOW K_STATUS(0x80000005)
#define STATUS_DEVICE_BUSY K_STATUS(0x80000011)
#define STATUS_NO_MORE_ENTRIES K_STATUS(0x8000001A)
#define STATUS_UNSUCCESSFUL K_STATUS(0xC0000001)
#define STATUS_NOT_IMPLEMENTED K_STATUS(0xC0000002)
#define STATUS_INFO_LENGTH_MISMATCH K_STATUS(0xC0000004)
#define STATUS_ACCESS_VIOLATION K_STATUS(0xC0000005)
#define STATUS_INVALID_HANDLE K_STATUS(0xC0000008)
#define STATUS_INVALID_PARAMETER K_STATUS(0xC000000D)
#define STATUS_NO_SUCH_DEVICE K_STATUS(0xC000000E)
#define STATUS_NO_SUCH_FILE K_STATUS(0xC000000F)
#define STATUS_INVALID_DEVICE_REQUEST K_STATUS(0xC0000010)
#define STATUS_END_OF_FILE K_STATUS(0xC0000011)
#define STATUS_NO_MEMORY K_STATUS(0xC0000017)
#define STATUS_ACCESS_DENIED K_STATUS(0xC0000022)
#define STATUS_BUFFER_TOO_SMALL K_STATUS(0xC0000023)
#define STATUS_OBJECT_TYPE_MISMATCH K_STATUS(0xC0000024)
#define STATUS_OBJECT_NAME_INVALID K_STATUS(0xC0000033)
#define STATUS_OBJECT_NAME_NOT_FOUND K_STATUS(0xC0000034)
#define STATUS_OBJECT_NAME_COLLISION K_STATUS(0xC0000035)
#define STATUS_OBJECT_PATH_INVALID K_STATUS(0xC0000039)
#define STATUS_OBJECT_PATH_NOT_FOUND K_STATUS(0xC000003A)
#define STATUS_DATA_ERROR K_STATUS(0xC000003E)
#define STATUS_SHARING_VIOLATION K_STATUS(0xC0000043)
#define STATUS_DELETE_PENDING K_STATUS(0xC0000056)
#define STATUS_INSUFFICIENT_RESOURCES K_STATUS(0xC000009A)
#define STATUS_DEVICE_NOT_CONNECTED K_STATUS(0xC000009D)
#define STATUS_DEVICE_NOT_READY K_STATUS(0xC00000A3)
#define STATUS_IO_TIMEOUT K_STATUS(0xC00000B5)
#define STATUS_NOT_SUPPORTED K_STATUS(0xC00000BB)
#define STATUS_DEVICE_DOES_NOT_EXIST K_STATUS(0xC00000C0)
#define STATUS_INTERNAL_ERROR K_STATUS(0xC00000E5)
#define STATUS_ADAPTER_HARDWARE_ERROR K_STATUS(0xC00000C2)
#define STATUS_CANCELLED K_STATUS(0xC0000120)
#define STATUS_REGISTRY_IO_FAILED K_STATUS(0xC000014D)
#define STATUS_KEY_DELETED K_STATUS(0xC000017C)
#define STATUS_DEVICE_CONFIGURATION_ERROR K_STATUS(0xC0000182)
#define STATUS_INVALID_DEVICE_STATE K_STATUS(0xC0000184)
#define STATUS_INVALID_BUFFER_SIZE K_STATUS(0xC0000206)
#define STATUS_NOT_FOUND K_STATUS(0xC0000225)
#define STATUS_RETRY K_STATUS(0xC000022D)
#define STATUS_REQUEST_ABORTED K_STATUS(0xC0000240)
#define STATUS_DEVICE_REMOVED K_STATUS(0xC00002B6)
#define STATUS_POWER_STATE_INVALID K_STATUS(0xC00002D3)

// ---------------------------------------------------------------------------------------------
// Interrupt levels. Each thread runs at a level; raising above dispatch level models running
// with the device's interrupt excluded on this processor.
// ---------------------------------------------------------------------------------------------
#define PASSIVE_LEVEL 0
#define LOW_LEVEL 0
#define APC_LEVEL 1
#define DISPATCH_LEVEL 2
#define PROFILE_LEVEL 27
#define HIGH_LEVEL 31

KIRQL KeGetCurrentIrql(void);
void KeRaiseIrql(KIRQL NewIrql, PKIRQL OldIrql);
void KeLowerIrql(KIRQL NewIrql);
KIRQL KeRaiseIrqlToDpcLevel(void);

// Stops the machine with a code, as the platform does on a fatal driver error.
[[noreturn]] void KeBugCheckEx(ULONG BugCheckCode, ULONG_PTR P1, ULONG_PTR P2, ULONG_PTR P3, ULONG_PTR P4);
#define IRQL_NOT_LESS_OR_EQUAL 0x0000000A
#define DRIVER_IRQL_NOT_LESS_OR_EQUAL 0x000000D1
#define BAD_POOL_CALLER 0x000000C2
#define MULTIPLE_IRP_COMPLETE_REQUESTS 0x00000044
#define SPIN_LOCK_NOT_OWNED 0x00000010
#define DEADLOCK_DETECTED 0x000000E8
#define PAGE_FAULT_IN_NONPAGED_AREA 0x00000050
#define WDF_VIOLATION 0x0000010D
#define DRIVER_UNLOADED_WITHOUT_CANCELLING_PENDING_OPERATIONS 0x000000CE
#define DRIVER_VERIFIER_DETECTED_VIOLATION 0x000000C4

#define ASSERT(e) ((e) ? (void)0 : KeBugCheckEx(0xDEADDEAD, __LINE__, 0, 0, 0))
#define NT_ASSERT(e) ASSERT(e)

// ---------------------------------------------------------------------------------------------
// Pool
// ---------------------------------------------------------------------------------------------
typedef enum _POOL_TYPE {
    NonPagedPool = 0,
    PagedPool = 1,
    NonPagedPoolNx = 512,
} POOL_TYPE;

typedef ULONG64 POOL_FLAGS;
#define POOL_FLAG_NON_PAGED 0x0000000000000040ULL
#define POOL_FLAG_PAGED 0x0000000000000100ULL

// Pool memory comes back zeroed.
PVOID ExAllocatePoolWithTag(POOL_TYPE PoolType, SIZE_T NumberOfBytes, ULONG Tag);
PVOID ExAllocatePool2(POOL_FLAGS Flags, SIZE_T NumberOfBytes, ULONG Tag);
void ExFreePoolWithTag(PVOID P, ULONG Tag);
void ExFreePool(PVOID P);

// ---------------------------------------------------------------------------------------------
// Interlocked operations and processor hints
// ---------------------------------------------------------------------------------------------
LONG InterlockedIncrement(LONG volatile *Addend);
LONG InterlockedDecrement(LONG volatile *Addend);
LONG InterlockedExchange(LONG volatile *Target, LONG Value);
LONG InterlockedExchangeAdd(LONG volatile *Addend, LONG Value);
LONG InterlockedCompareExchange(LONG volatile *Destination, LONG Exchange, LONG Comparand);
LONG InterlockedOr(LONG volatile *Destination, LONG Value);
LONG InterlockedAnd(LONG volatile *Destination, LONG Value);
LONG64 InterlockedIncrement64(LONG64 volatile *Addend);
LONG64 InterlockedExchange64(LONG64 volatile *Target, LONG64 Value);
LONG64 InterlockedCompareExchange64(LONG64 volatile *Destination, LONG64 Exchange, LONG64 Comparand);
BOOLEAN InterlockedBitTestAndSet64(LONG64 volatile *Base, LONG64 Offset);
BOOLEAN InterlockedBitTestAndReset64(LONG64 volatile *Base, LONG64 Offset);
PVOID InterlockedExchangePointer(PVOID volatile *Target, PVOID Value);
PVOID InterlockedCompareExchangePointer(PVOID volatile *Destination, PVOID Exchange, PVOID Comparand);
// Reads a word that other processors change, with acquire ordering.
LONG64 ReadNoFence64(LONG64 const volatile *Source);
LONG ReadNoFence(LONG const volatile *Source);
UCHAR ReadUCharAcquire(UCHAR const volatile *Source);
void WriteUCharRelease(UCHAR volatile *Destination, UCHAR Value);
ULONG ReadULongAcquire(ULONG const volatile *Source);
ULONG ReadULongNoFence(ULONG const volatile *Source);
void WriteULongRelease(ULONG volatile *Destination, ULONG Value);
void WriteULongNoFence(ULONG volatile *Destination, ULONG Value);
LONG ReadAcquire(LONG const volatile *Source);
void WriteRelease(LONG volatile *Destination, LONG Value);
PVOID ReadPointerAcquire(PVOID const volatile *Source);
void WritePointerRelease(PVOID volatile *Destination, PVOID Value);
void YieldProcessor(void);
void KeMemoryBarrier(void);

// ---------------------------------------------------------------------------------------------
// Dispatcher objects: events, threads. A wait on an object is satisfied by its signal state.
// ---------------------------------------------------------------------------------------------
struct KWAIT_LINK;

typedef struct _DISPATCHER_HEADER {
    UCHAR Type;
    UCHAR Lock;  // guards the wait list
    USHORT Reserved;
    LONG SignalState;
    KWAIT_LINK *WaitListHead;
    KWAIT_LINK *WaitListTail;
} DISPATCHER_HEADER;

typedef enum _EVENT_TYPE {
    NotificationEvent = 0,
    SynchronizationEvent = 1,
} EVENT_TYPE;

typedef struct _KEVENT {
    DISPATCHER_HEADER Header;
} KEVENT, *PKEVENT, *PRKEVENT;

typedef enum _KWAIT_REASON { Executive = 0, UserRequest = 6 } KWAIT_REASON;
typedef enum _WAIT_TYPE { WaitAll = 0, WaitAny = 1 } WAIT_TYPE;
typedef CCHAR KPROCESSOR_MODE;
typedef enum _MODE { KernelMode = 0, UserMode = 1 } MODE;
typedef struct _KWAIT_BLOCK {
    PVOID Reserved[6];
} KWAIT_BLOCK, *PKWAIT_BLOCK;
#define THREAD_WAIT_OBJECTS 3
#define MAXIMUM_WAIT_OBJECTS 64
#define IO_NO_INCREMENT 0
#define EVENT_INCREMENT 1

void KeInitializeEvent(PRKEVENT Event, EVENT_TYPE Type, BOOLEAN State);
LONG KeSetEvent(PRKEVENT Event, LONG Increment, BOOLEAN Wait);
LONG KeResetEvent(PRKEVENT Event);
void KeClearEvent(PRKEVENT Event);
LONG KeReadStateEvent(PRKEVENT Event);
// Timeout: none waits without limit; negative is relative in 100 ns units; 0 only polls.
NTSTATUS KeWaitForSingleObject(PVOID Object, KWAIT_REASON WaitReason, KPROCESSOR_MODE WaitMode,
                               BOOLEAN Alertable, PLARGE_INTEGER Timeout);
NTSTATUS KeWaitForMultipleObjects(ULONG Count, PVOID Object[], WAIT_TYPE WaitType, KWAIT_REASON WaitReason,
                                  KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Timeout,
                                  PKWAIT_BLOCK WaitBlockArray);
NTSTATUS KeDelayExecutionThread(KPROCESSOR_MODE WaitMode, BOOLEAN Alertable, PLARGE_INTEGER Interval);
void KeStallExecutionProcessor(ULONG MicroSeconds);

// ---------------------------------------------------------------------------------------------
// Fast mutex (not recursive; raises to APC level) and spin lock (raises to dispatch level)
// ---------------------------------------------------------------------------------------------
typedef struct _FAST_MUTEX {
    LONG Count;      // 0 free, else the holder's host thread number; top bit: waited for
    LONG Class;      // the lock checker's class: the line that initialised it
    PVOID Owner;     // the holding thread
    ULONG OldIrql;
} FAST_MUTEX, *PFAST_MUTEX;

void ExInitializeFastMutex(PFAST_MUTEX FastMutex);
void ExAcquireFastMutex(PFAST_MUTEX FastMutex);
BOOLEAN ExTryToAcquireFastMutex(PFAST_MUTEX FastMutex);
void ExReleaseFastMutex(PFAST_MUTEX FastMutex);

void KeInitializeSpinLock(PKSPIN_LOCK SpinLock);
void KeAcquireSpinLock(PKSPIN_LOCK SpinLock, PKIRQL OldIrql);
KIRQL KeAcquireSpinLockRaiseToDpc(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLock(PKSPIN_LOCK SpinLock, KIRQL NewIrql);
void KeAcquireSpinLockAtDpcLevel(PKSPIN_LOCK SpinLock);
void KeReleaseSpinLockFromDpcLevel(PKSPIN_LOCK SpinLock);

// ---------------------------------------------------------------------------------------------
// Objects, handles and threads
// ---------------------------------------------------------------------------------------------
typedef struct _OBJECT_TYPE *POBJECT_TYPE;
extern POBJECT_TYPE *PsThreadType;

typedef struct _KTHREAD *PKTHREAD, *PRKTHREAD;
typedef struct _KTHREAD *PETHREAD;
typedef LONG KPRIORITY;
#define LOW_PRIORITY 0
#define LOW_REALTIME_PRIORITY 16
#define HIGH_PRIORITY 31

typedef struct _CLIENT_ID {
    HANDLE UniqueProcess;
    HANDLE UniqueThread;
} CLIENT_ID, *PCLIENT_ID;

typedef struct _OBJECT_ATTRIBUTES {
    ULONG Length;
    HANDLE RootDirectory;
    PUNICODE_STRING ObjectName;
    ULONG Attributes;
    PVOID SecurityDescriptor;
    PVOID SecurityQualityOfService;
} OBJECT_ATTRIBUTES, *POBJECT_ATTRIBUTES;

#define OBJ_INHERIT 0x00000002L
#define OBJ_CASE_INSENSITIVE 0x00000040L
#define OBJ_KERNEL_HANDLE 0x00000200L

#define InitializeObjectAttributes(p, n, a, r, s) \
    do {                                          \
        (p)->Length = sizeof(OBJECT_ATTRIBUTES);  \
        (p)->RootDirectory = (r);                 \
        (p)->Attributes = (a);                    \
        (p)->ObjectName = (n);                    \
        (p)->SecurityDescriptor = (s);            \
        (p)->SecurityQualityOfService = nullptr;  \
    } while (0)

#define SYNCHRONIZE 0x00100000L
#define STANDARD_RIGHTS_ALL 0x001F0000L
#define STANDARD_RIGHTS_READ 0x00020000L
#define THREAD_ALL_ACCESS 0x001FFFFFL
#define GENERIC_READ 0x80000000L
#define GENERIC_WRITE 0x40000000L
#define GENERIC_ALL 0x10000000L

typedef void (*PKSTART_ROUTINE)(PVOID StartContext);
typedef PKSTART_ROUTINE KSTART_ROUTINE_PTR;

NTSTATUS PsCreateSystemThread(PHANDLE ThreadHandle, ULONG DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                              HANDLE ProcessHandle, PCLIENT_ID ClientId, PKSTART_ROUTINE StartRoutine,
                              PVOID StartContext);
// Ends the calling system thread; the thread routine returns right after it.
NTSTATUS PsTerminateSystemThread(NTSTATUS ExitStatus);
PKTHREAD KeGetCurrentThread(void);
PETHREAD PsGetCurrentThread(void);
KPRIORITY KeSetPriorityThread(PKTHREAD Thread, KPRIORITY Priority);
KPRIORITY KeQueryPriorityThread(PKTHREAD Thread);
NTSTATUS ObReferenceObjectByHandle(HANDLE Handle, ACCESS_MASK DesiredAccess, POBJECT_TYPE ObjectType,
                                   KPROCESSOR_MODE AccessMode, PVOID *Object, PVOID HandleInformation);
void ObfReferenceObject(PVOID Object);
void ObfDereferenceObject(PVOID Object);
#define ObReferenceObject(o) ObfReferenceObject(o)
#define ObDereferenceObject(o) ObfDereferenceObject(o)
NTSTATUS ZwClose(HANDLE Handle);

// ---------------------------------------------------------------------------------------------
// Time
// ---------------------------------------------------------------------------------------------
LARGE_INTEGER KeQueryPerformanceCounter(PLARGE_INTEGER PerformanceFrequency);
void KeQuerySystemTime(PLARGE_INTEGER CurrentTime);
ULONGLONG KeQueryInterruptTime(void);
// Requests (Set TRUE) or gives back (Set FALSE) a system timer resolution in 100 ns units;
// returns the resolution now in effect.
ULONG ExSetTimerResolution(ULONG DesiredTime, BOOLEAN SetResolution);

// ---------------------------------------------------------------------------------------------
// Run-time library
// ---------------------------------------------------------------------------------------------
#define RtlZeroMemory(d, n) std::memset((d), 0, (n))
#define RtlFillMemory(d, n, v) std::memset((d), (v), (n))
#define RtlCopyMemory(d, s, n) std::memcpy((d), (s), (n))
#define RtlMoveMemory(d, s, n) std::memmove((d), (s), (n))
#define RtlEqualMemory(a, b, n) (std::memcmp((a), (b), (n)) == 0)
SIZE_T RtlCompareMemory(const void *Source1, const void *Source2, SIZE_T Length);

void RtlInitUnicodeString(PUNICODE_STRING DestinationString, PCWSTR SourceString);
void RtlInitAnsiString(PANSI_STRING DestinationString, PCSTR SourceString);
void RtlCopyUnicodeString(PUNICODE_STRING DestinationString, PCUNICODE_STRING SourceString);
BOOLEAN RtlEqualUnicodeString(PCUNICODE_STRING String1, PCUNICODE_STRING String2, BOOLEAN CaseInSensitive);
NTSTATUS RtlUnicodeStringToInteger(PCUNICODE_STRING String, ULONG Base, PULONG Value);

typedef struct _OSVERSIONINFOW {
    ULONG dwOSVersionInfoSize;
    ULONG dwMajorVersion;
    ULONG dwMinorVersion;
    ULONG dwBuildNumber;
    ULONG dwPlatformId;
    WCHAR szCSDVersion[128];
} RTL_OSVERSIONINFOW, *PRTL_OSVERSIONINFOW;
NTSTATUS RtlGetVersion(PRTL_OSVERSIONINFOW VersionInformation);

// ---------------------------------------------------------------------------------------------
// Registry
// ---------------------------------------------------------------------------------------------
#define REG_NONE 0
#define REG_SZ 1
#define REG_EXPAND_SZ 2
#define REG_BINARY 3
#define REG_DWORD 4
#define REG_MULTI_SZ 7
#define REG_QWORD 11

#define KEY_QUERY_VALUE 0x0001
#define KEY_SET_VALUE 0x0002
#define KEY_CREATE_SUB_KEY 0x0004
#define KEY_ENUMERATE_SUB_KEYS 0x0008
#define KEY_READ 0x20019
#define KEY_WRITE 0x20006
#define KEY_ALL_ACCESS 0xF003F

#define REG_OPTION_NON_VOLATILE 0
#define REG_CREATED_NEW_KEY 1
#define REG_OPENED_EXISTING_KEY 2

typedef enum _KEY_VALUE_INFORMATION_CLASS {
    KeyValueBasicInformation = 0,
    KeyValueFullInformation = 1,
    KeyValuePartialInformation = 2,
} KEY_VALUE_INFORMATION_CLASS;

typedef struct _KEY_VALUE_PARTIAL_INFORMATION {
    ULONG TitleIndex;
    ULONG Type;
    ULONG DataLength;
    UCHAR Data[1];
} KEY_VALUE_PARTIAL_INFORMATION, *PKEY_VALUE_PARTIAL_INFORMATION;

typedef enum _KEY_INFORMATION_CLASS {
    KeyBasicInformation = 0,
} KEY_INFORMATION_CLASS;

typedef struct _KEY_BASIC_INFORMATION {
    LARGE_INTEGER LastWriteTime;
    ULONG TitleIndex;
    ULONG NameLength;
    WCHAR Name[1];
} KEY_BASIC_INFORMATION, *PKEY_BASIC_INFORMATION;

NTSTATUS ZwOpenKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes);
NTSTATUS ZwCreateKey(PHANDLE KeyHandle, ACCESS_MASK DesiredAccess, POBJECT_ATTRIBUTES ObjectAttributes,
                     ULONG TitleIndex, PUNICODE_STRING Class, ULONG CreateOptions, PULONG Disposition);
NTSTATUS ZwQueryValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName,
                         KEY_VALUE_INFORMATION_CLASS KeyValueInformationClass, PVOID KeyValueInformation,
                         ULONG Length, PULONG ResultLength);
NTSTATUS ZwSetValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName, ULONG TitleIndex, ULONG Type, PVOID Data,
                       ULONG DataSize);
NTSTATUS ZwDeleteValueKey(HANDLE KeyHandle, PUNICODE_STRING ValueName);
NTSTATUS ZwEnumerateKey(HANDLE KeyHandle, ULONG Index, KEY_INFORMATION_CLASS KeyInformationClass,
                        PVOID KeyInformation, ULONG Length, PULONG ResultLength);

// ---------------------------------------------------------------------------------------------
// Bus interface for PCI configuration space. An interface record begins with the INTERFACE
// header; the bus fills the rest when the driver queries it (WdfFdoQueryForInterface).
// ---------------------------------------------------------------------------------------------
#define PCI_WHICHSPACE_CONFIG 0x0
typedef void (*PINTERFACE_REFERENCE)(PVOID Context);
typedef void (*PINTERFACE_DEREFERENCE)(PVOID Context);

typedef struct _INTERFACE {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
} INTERFACE, *PINTERFACE;

// The standard bus interface of a PCI function, version 1.
inline constexpr GUID GUID_BUS_INTERFACE_STANDARD = {0x496B8280, 0x6F25, 0x11D0, {0xBE, 0xAF, 0x08, 0x00, 0x2B, 0xE2, 0x09, 0x2F}};
typedef ULONG (*PGET_SET_DEVICE_DATA)(PVOID Context, ULONG DataType, PVOID Buffer, ULONG Offset, ULONG Length);

typedef struct _BUS_INTERFACE_STANDARD {
    USHORT Size;
    USHORT Version;
    PVOID Context;
    PINTERFACE_REFERENCE InterfaceReference;
    PINTERFACE_DEREFERENCE InterfaceDereference;
    PVOID TranslateBusAddress;
    PVOID GetDmaAdapter;
    PGET_SET_DEVICE_DATA SetBusData;
    PGET_SET_DEVICE_DATA GetBusData;
} BUS_INTERFACE_STANDARD, *PBUS_INTERFACE_STANDARD;
static_assert(sizeof(BUS_INTERFACE_STANDARD) == 64);

// ---------------------------------------------------------------------------------------------
// Driver object
// ---------------------------------------------------------------------------------------------
typedef struct _DRIVER_OBJECT *PDRIVER_OBJECT;
typedef void (*PDRIVER_UNLOAD)(PDRIVER_OBJECT DriverObject);
typedef struct _DRIVER_OBJECT {
    CSHORT Type;
    CSHORT Size;
    PVOID DeviceObject;
    ULONG Flags;
    PVOID DriverExtension;
    UNICODE_STRING DriverName;
    PDRIVER_UNLOAD DriverUnload;
} DRIVER_OBJECT;

typedef NTSTATUS DRIVER_INITIALIZE(PDRIVER_OBJECT DriverObject, PUNICODE_STRING RegistryPath);

// The system device object under a framework device (WdfDeviceWdmGetDeviceObject). Type tells a
// device object from a driver object where either may be passed (the error log).
#define IO_TYPE_DEVICE 3
#define IO_TYPE_DRIVER 4
typedef struct _DEVICE_OBJECT {
    CSHORT Type;
    USHORT Size;
    LONG ReferenceCount;
    PDRIVER_OBJECT DriverObject;
    PVOID DeviceExtension;  // the framework's own
    ULONG DeviceType;
    ULONG Characteristics;
    ULONG Flags;
} DEVICE_OBJECT, *PDEVICE_OBJECT;

// ---------------------------------------------------------------------------------------------
// Debug print. The formats follow the platform's conventions: %ld and %lx are 32-bit, %I64x and
// %llx 64-bit, %ws and %S wide strings, %wZ a counted wide string.
// ---------------------------------------------------------------------------------------------
ULONG DbgPrint(PCSTR Format, ...);
ULONG DbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, ...);
ULONG vDbgPrintEx(ULONG ComponentId, ULONG Level, PCSTR Format, va_list arglist);
#define DPFLTR_IHVDRIVER_ID 77
#define DPFLTR_ERROR_LEVEL 0
#define DPFLTR_INFO_LEVEL 3
#define KdPrint(args) DbgPrint args

// ---------------------------------------------------------------------------------------------
// I/O manager: device types and request codes, symbolic links in the object namespace
// ("\DosDevices\X" and "\??\X" name the same link), and the system power state that a
// driver keeps required while it has work.
// ---------------------------------------------------------------------------------------------
typedef ULONG DEVICE_TYPE;
#define FILE_DEVICE_UNKNOWN 0x00000022
#define FILE_DEVICE_SECURE_OPEN 0x00000100

#define METHOD_BUFFERED 0
#define METHOD_IN_DIRECT 1
#define METHOD_OUT_DIRECT 2
#define METHOD_NEITHER 3
#define FILE_ANY_ACCESS 0
#define FILE_READ_ACCESS 0x0001
#define FILE_WRITE_ACCESS 0x0002
#define CTL_CODE(DeviceType, Function, Method, Access) \
    ((static_cast<ULONG>(DeviceType) << 16) | ((Access) << 14) | ((Function) << 2) | (Method))

// A name already in use gives STATUS_OBJECT_NAME_COLLISION; deleting a link that does not
// exist gives STATUS_OBJECT_NAME_NOT_FOUND.
NTSTATUS IoCreateSymbolicLink(PUNICODE_STRING SymbolicLinkName, PUNICODE_STRING DeviceName);
NTSTATUS IoDeleteSymbolicLink(PUNICODE_STRING SymbolicLinkName);

typedef ULONG EXECUTION_STATE;
#define ES_SYSTEM_REQUIRED 0x00000001
#define ES_DISPLAY_REQUIRED 0x00000002
#define ES_USER_PRESENT 0x00000004
#define ES_CONTINUOUS 0x80000000

// With a null handle registers a new state and returns its handle (null on failure); with a
// handle changes that registration.
PVOID PoRegisterSystemState(PVOID StateHandle, EXECUTION_STATE Flags);
void PoUnregisterSystemState(PVOID StateHandle);

// ---------------------------------------------------------------------------------------------
// Byte order
// ---------------------------------------------------------------------------------------------
inline USHORT RtlUshortByteSwap(USHORT Source) { return __builtin_bswap16(Source); }
inline ULONG RtlUlongByteSwap(ULONG Source) { return __builtin_bswap32(Source); }
inline ULONGLONG RtlUlonglongByteSwap(ULONGLONG Source) { return __builtin_bswap64(Source); }

// ---------------------------------------------------------------------------------------------
// Device memory. MmMapIoSpace maps a range of the machine's physical address space (a device's
// memory BAR) into system space; the mapping is reached only through the register routines,
// which the device that decodes the address answers with what a little-endian processor sees.
// An address that no device decodes reads all ones and ignores writes; an access outside every
// mapping stops the machine.
// ---------------------------------------------------------------------------------------------
typedef enum _MEMORY_CACHING_TYPE {
    MmNonCached = 0,
    MmCached = 1,
    MmWriteCombined = 2,
} MEMORY_CACHING_TYPE;

PVOID MmMapIoSpace(PHYSICAL_ADDRESS PhysicalAddress, SIZE_T NumberOfBytes, MEMORY_CACHING_TYPE CacheType);
// The base and the length of a mapping as MmMapIoSpace made it.
void MmUnmapIoSpace(PVOID BaseAddress, SIZE_T NumberOfBytes);

UCHAR READ_REGISTER_UCHAR(volatile UCHAR *Register);
USHORT READ_REGISTER_USHORT(volatile USHORT *Register);
ULONG READ_REGISTER_ULONG(volatile ULONG *Register);
void WRITE_REGISTER_UCHAR(volatile UCHAR *Register, UCHAR Value);
void WRITE_REGISTER_USHORT(volatile USHORT *Register, USHORT Value);
void WRITE_REGISTER_ULONG(volatile ULONG *Register, ULONG Value);

// ---------------------------------------------------------------------------------------------
// Hardware resources that the plug-and-play manager assigns to a device
// ---------------------------------------------------------------------------------------------
#define CmResourceTypeNull 0
#define CmResourceTypePort 1
#define CmResourceTypeInterrupt 2
#define CmResourceTypeMemory 3
#define CmResourceTypeDma 4
#define CmResourceTypeDeviceSpecific 5
#define CmResourceTypeBusNumber 6
#define CmResourceTypeMemoryLarge 7

#define CmResourceShareUndetermined 0
#define CmResourceShareDeviceExclusive 1
#define CmResourceShareDriverExclusive 2
#define CmResourceShareShared 3

#define CM_RESOURCE_INTERRUPT_LEVEL_SENSITIVE 0x0000
#define CM_RESOURCE_INTERRUPT_LATCHED 0x0001
#define CM_RESOURCE_INTERRUPT_MESSAGE 0x0002
#define CM_RESOURCE_MEMORY_READ_WRITE 0x0000
#define CM_RESOURCE_PORT_IO 0x0001

typedef struct _CM_PARTIAL_RESOURCE_DESCRIPTOR {
    UCHAR Type;
    UCHAR ShareDisposition;
    USHORT Flags;
    union {
        struct {
            PHYSICAL_ADDRESS Start;
            ULONG Length;
        } Generic, Port, Memory;
        // Translated: Level is the interrupt level (IRQL) of the device's interrupt.
        struct {
            ULONG Level;
            ULONG Vector;
            KAFFINITY Affinity;
        } Interrupt;
        struct {
            union {
                struct {
                    USHORT Reserved;
                    USHORT MessageCount;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Raw;
                struct {
                    ULONG Level;
                    ULONG Vector;
                    KAFFINITY Affinity;
                } Translated;
            };
        } MessageInterrupt;
        struct {
            ULONG Channel;
            ULONG Port;
            ULONG Reserved1;
        } Dma;
        struct {
            ULONG DataSize;
            ULONG Reserved1;
            ULONG Reserved2;
        } DeviceSpecificData;
    } u;
} CM_PARTIAL_RESOURCE_DESCRIPTOR, *PCM_PARTIAL_RESOURCE_DESCRIPTOR;

typedef enum _KINTERRUPT_MODE { LevelSensitive = 0, Latched = 1 } KINTERRUPT_MODE;
typedef enum _KINTERRUPT_POLARITY {
    InterruptPolarityUnknown = 0,
    InterruptActiveHigh = 1,
    InterruptActiveLow = 2,
} KINTERRUPT_POLARITY;

// ---------------------------------------------------------------------------------------------
// Device properties that the plug-and-play manager keeps for a device
// ---------------------------------------------------------------------------------------------
typedef enum _DEVICE_REGISTRY_PROPERTY {
    DevicePropertyDeviceDescription = 0,
    DevicePropertyFriendlyName = 9,
} DEVICE_REGISTRY_PROPERTY;

// ---------------------------------------------------------------------------------------------
// System event log. An entry is allocated for a device object or a driver object, filled and
// written; the log keeps the packet's fields, dump data and insertion strings.
// ---------------------------------------------------------------------------------------------
#define ERROR_LOG_MAXIMUM_SIZE 240

typedef struct _IO_ERROR_LOG_PACKET {
    UCHAR MajorFunctionCode;
    UCHAR RetryCount;
    USHORT DumpDataSize;     // bytes of DumpData
    USHORT NumberOfStrings;
    USHORT StringOffset;     // from the start of the packet; each string UTF-16 with its terminator
    USHORT EventCategory;
    NTSTATUS ErrorCode;      // the message identifier
    ULONG UniqueErrorValue;
    NTSTATUS FinalStatus;
    ULONG SequenceNumber;
    ULONG IoControlCode;
    LARGE_INTEGER DeviceOffset;
    ULONG DumpData[1];
} IO_ERROR_LOG_PACKET, *PIO_ERROR_LOG_PACKET;
static_assert(sizeof(IO_ERROR_LOG_PACKET) == 48 && offsetof(IO_ERROR_LOG_PACKET, DumpData) == 40);

// Null when EntrySize is above ERROR_LOG_MAXIMUM_SIZE or below the packet's size, or when the
// log has no room. The entry's bytes are not cleared.
PVOID IoAllocateErrorLogEntry(PVOID IoObject, UCHAR EntrySize);
// Hands the entry to the log; the entry belongs to the system afterwards.
void IoWriteErrorLogEntry(PVOID ElEntry);
// Gives back an entry that is not written.
void IoFreeErrorLogEntry(PVOID ElEntry);
