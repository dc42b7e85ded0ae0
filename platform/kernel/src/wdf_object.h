// Framework objects of the stand-in: every handle is an Object with a kind, a parent, children,
// typed contexts and a reference count. Deleting an object deletes its children first.
#pragma once

#include <atomic>
#include <vector>

#include "k719sim/mutex.h"
#include "kernel_internal.h"
#include "wdf.h"

namespace sim::wdf {

// The tree lock: every object's list of children. Held for a list's change or copy only, never
// while a callback of the driver runs: no other lock is taken inside it.
extern sim::RecursiveMutex g_object_tree;

enum class Kind : uint32_t {
    Object,
    Driver,
    Device,
    Dpc,
    Timer,
    String,
    Key,
    Queue,
    Request,
    FileObject,
    Interrupt,
    DmaEnabler,
    CommonBuffer,
    Memory,
    WorkItem,
    ResourceList,
    Other,
};

struct Object {
    static constexpr uint32_t kMagic = 0x57444F42;  // live object
    uint32_t magic = kMagic;
    Kind kind;
    Object *parent = nullptr;
    std::vector<Object *> children K719_GUARDED_BY(g_object_tree);
    // Set once a child was inserted: the delete of an object that never had one (a request)
    // takes no tree lock.
    std::atomic<bool> had_children{false};
    PFN_WDF_OBJECT_CONTEXT_CLEANUP cleanup = nullptr;
    PFN_WDF_OBJECT_CONTEXT_DESTROY destroy = nullptr;
    WDF_EXECUTION_LEVEL execution_level = WdfExecutionLevelInheritFromParent;
    struct Context {
        PCWDF_OBJECT_CONTEXT_TYPE_INFO type;
        void *data;
    };
    std::vector<Context> contexts;
    std::atomic<long> refs{1};
    std::atomic<bool> deleting{false};

    explicit Object(Kind k) : kind(k) {}
    virtual ~Object();
    // Runs first when the object is deleted, before its children are deleted.
    virtual void before_children_delete() {}
    // Ends the object's activity (timers stop, DPCs cancel) before its cleanup callback runs.
    virtual void on_delete() {}
    // Gives the object's memory back once its last reference went.
    virtual void release_storage() { delete this; }

    WDFOBJECT handle() { return static_cast<WDFOBJECT>(this); }
};

// Applies the attributes: contexts, callbacks, parent (default_parent when none is given).
// required_parent: the attributes must name a parent.
NTSTATUS init_object(Object *object, PWDF_OBJECT_ATTRIBUTES attributes, Object *default_parent,
                     bool required_parent = false);
// Inserts the object below its parent; call when creation has succeeded.
void publish(Object *object);
// Frees an object whose creation failed before publish.
void discard(Object *object);
// Makes an object that was given back (release_storage) ready for its next use with the same
// attributes as before: one reference, its contexts zeroed, not deleting. Publish it again.
void renew_object(Object *object, PWDF_OBJECT_ATTRIBUTES attributes);

Object *object_of(WDFOBJECT handle);  // bug check on a handle that is no live object
template <typename T>
T *as(WDFOBJECT handle, Kind kind) {
    Object *o = object_of(handle);
    if (o->kind != kind) sim::kernel::bugcheck(WDF_VIOLATION, "handle of another kind", static_cast<ULONG_PTR>(o->kind));
    return static_cast<T *>(o);
}

void delete_object(Object *object);
void reference(Object *object);
void dereference(Object *object);

// Effective execution level: the object's own or inherited from its parents (dispatch at the top).
WDF_EXECUTION_LEVEL execution_level_of(const Object *object);

}  // namespace sim::wdf
