#include "wdf_object.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include "k719sim/mutex.h"

namespace sim::wdf {
sim::RecursiveMutex g_object_tree;
namespace {
std::atomic<long> g_live{0};
}  // namespace

long live_objects() { return g_live.load(); }

Object::~Object() {
    for (auto &c : contexts) std::free(c.data);
    magic = 0;
}

NTSTATUS init_object(Object *object, PWDF_OBJECT_ATTRIBUTES attributes, Object *default_parent, bool required_parent) {
    Object *parent = default_parent;
    if (attributes) {
        if (attributes->Size != sizeof(WDF_OBJECT_ATTRIBUTES)) return STATUS_INFO_LENGTH_MISMATCH;
        object->cleanup = attributes->EvtCleanupCallback;
        object->destroy = attributes->EvtDestroyCallback;
        object->execution_level = attributes->ExecutionLevel;
        if (attributes->ParentObject) parent = object_of(attributes->ParentObject);
        if (attributes->ContextTypeInfo) {
            size_t size = attributes->ContextSizeOverride ? attributes->ContextSizeOverride
                                                          : attributes->ContextTypeInfo->ContextSize;
            void *data = std::calloc(1, size ? size : 1);
            if (!data) return STATUS_INSUFFICIENT_RESOURCES;
            object->contexts.push_back({attributes->ContextTypeInfo->UniqueType, data});
        }
    }
    if (required_parent && (!attributes || !attributes->ParentObject)) return STATUS_WDF_PARENT_NOT_SPECIFIED;
    if (parent && parent->deleting.load()) return STATUS_DELETE_PENDING;
    object->parent = parent;
    return STATUS_SUCCESS;
}

void publish(Object *object) {
    g_live.fetch_add(1);
    if (!object->parent) return;
    sim::LockGuard<sim::RecursiveMutex> guard(g_object_tree);
    reference(object->parent);
    object->parent->had_children.store(true);
    object->parent->children.push_back(object);
}

void discard(Object *object) { delete object; }

void renew_object(Object *object, PWDF_OBJECT_ATTRIBUTES attributes) {
    object->refs.store(1);
    object->deleting.store(false);
    if (!attributes || !attributes->ContextTypeInfo) return;
    const size_t size = attributes->ContextSizeOverride ? attributes->ContextSizeOverride
                                                        : attributes->ContextTypeInfo->ContextSize;
    for (auto &c : object->contexts) std::memset(c.data, 0, size ? size : 1);
}

Object *object_of(WDFOBJECT handle) {
    auto *o = static_cast<Object *>(handle);
    if (!o || o->magic != Object::kMagic) sim::kernel::bugcheck(WDF_VIOLATION, "invalid framework handle", reinterpret_cast<ULONG_PTR>(handle));
    return o;
}

void reference(Object *object) { object->refs.fetch_add(1); }

void dereference(Object *object) {
    if (object->refs.fetch_sub(1) != 1) return;
    if (object->destroy) object->destroy(object->handle());
    Object *parent = object->parent;
    g_live.fetch_sub(1);
    object->release_storage();
    if (parent) dereference(parent);
}

void delete_object(Object *object) {
    if (object->deleting.exchange(true)) return;
    object->before_children_delete();
    // A child that another thread deletes meanwhile (a device removed after its last file closed,
    // while its driver unloads) stays in memory until this walk is done with it.
    std::vector<Object *> children;
    if (object->had_children.load()) {
        sim::LockGuard<sim::RecursiveMutex> guard(g_object_tree);
        children = object->children;
        for (Object *child : children) child->refs.fetch_add(1);
    }
    for (auto it = children.rbegin(); it != children.rend(); ++it) {
        delete_object(*it);
        dereference(*it);
    }
    object->on_delete();
    if (object->cleanup) object->cleanup(object->handle());
    if (object->parent) {
        sim::LockGuard<sim::RecursiveMutex> guard(g_object_tree);
        auto &siblings = object->parent->children;
        siblings.erase(std::remove(siblings.begin(), siblings.end(), object), siblings.end());
    }
    dereference(object);
}

WDF_EXECUTION_LEVEL execution_level_of(const Object *object) {
    for (const Object *o = object; o; o = o->parent) {
        if (o->execution_level == WdfExecutionLevelPassive || o->execution_level == WdfExecutionLevelDispatch)
            return o->execution_level;
    }
    return WdfExecutionLevelDispatch;
}

}  // namespace sim::wdf

using namespace sim::wdf;

PVOID WdfObjectGetTypedContextWorker(WDFOBJECT Handle, PCWDF_OBJECT_CONTEXT_TYPE_INFO TypeInfo) {
    Object *o = object_of(Handle);
    for (auto &c : o->contexts)
        if (c.type == TypeInfo->UniqueType) return c.data;
    return nullptr;
}

NTSTATUS WdfObjectCreate(PWDF_OBJECT_ATTRIBUTES Attributes, WDFOBJECT *Object) {
    auto *o = new sim::wdf::Object(Kind::Object);
    NTSTATUS s = init_object(o, Attributes, object_of(WdfGetDriver()));
    if (!NT_SUCCESS(s)) {
        discard(o);
        return s;
    }
    publish(o);
    *Object = o->handle();
    return STATUS_SUCCESS;
}

NTSTATUS WdfObjectAllocateContext(WDFOBJECT Handle, PWDF_OBJECT_ATTRIBUTES ContextAttributes, PVOID *Context) {
    Object *o = object_of(Handle);
    if (!ContextAttributes || !ContextAttributes->ContextTypeInfo) return STATUS_INVALID_PARAMETER;
    for (auto &c : o->contexts)
        if (c.type == ContextAttributes->ContextTypeInfo->UniqueType) return STATUS_OBJECT_NAME_EXISTS;
    size_t size = ContextAttributes->ContextSizeOverride ? ContextAttributes->ContextSizeOverride
                                                         : ContextAttributes->ContextTypeInfo->ContextSize;
    void *data = std::calloc(1, size ? size : 1);
    if (!data) return STATUS_INSUFFICIENT_RESOURCES;
    o->contexts.push_back({ContextAttributes->ContextTypeInfo->UniqueType, data});
    if (Context) *Context = data;
    return STATUS_SUCCESS;
}

void WdfObjectDelete(WDFOBJECT Object) { delete_object(object_of(Object)); }
void WdfObjectReferenceActual(WDFOBJECT Handle, PVOID, LONG, PCSTR) { reference(object_of(Handle)); }
void WdfObjectDereferenceActual(WDFOBJECT Handle, PVOID, LONG, PCSTR) { dereference(object_of(Handle)); }
