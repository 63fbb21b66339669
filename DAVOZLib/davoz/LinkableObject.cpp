/*
 * Implements a lock that one thread can take repeatedly, an object's departure from its lists, and
 * an owned name. The object lock is a pair of owner and depth guarded by mutex_, with waiting
 * threads asleep on released_. The name is read and changed under that object lock, while the
 * membership chain is read under the process-wide mutex.
 */
#include "LinkableObject.h"

#include "DAVOZRuntime.h"
#include "DoubleLinkedList.h"
#include "MembershipLock.h"

namespace davoz {

std::mutex& membershipMutex() {
    // Never destroyed: objects with static storage may leave their lists during exit.
    static std::mutex* m = new std::mutex;
    return *m;
}

LinkableObject::LinkableObject() = default;

LinkableObject::~LinkableObject() { LinkableObject::Unlink(); }

bool LinkableObject::Unlink() {
    // One list at a time: the list's Remove takes the list's lock and then the membership
    // mutex, so the mutex is not held across that call.
    for (;;) {
        // The head of the chain is read afresh each round, so the loop ends only because Remove
        // takes this object's node off the chain.
        DoubleLinkedList* list;
        {
            std::lock_guard<std::mutex> hold(membershipMutex());
            if (membership_ == nullptr) break;
            list = membership_->list;
        }
        list->Remove(this);
    }
    return true;
}

int LinkableObject::GetMembershipCount() const {
    std::lock_guard<std::mutex> hold(membershipMutex());
    return membershipCount_;
}

void LinkableObject::lock() {
    const uint32_t self = getDAVOZThreadId();
    std::unique_lock<std::mutex> hold(mutex_);
    // The owner passes at once: two locks by one thread give depth 2, and the first unlock leaves
    // it at 1, still owned.
    released_.wait(hold, [&] { return owner_ == 0 || owner_ == self; });
    owner_ = self;
    ++depth_;
}

void LinkableObject::unlock() {
    const uint32_t self = getDAVOZThreadId();
    bool wake = false;
    {
        std::lock_guard<std::mutex> hold(mutex_);
        if (owner_ == self && depth_ > 0) {
            if (--depth_ == 0) {
                owner_ = 0;
                wake = true;
            }
        } else if (owner_ == self || owner_ == 0) {
            // An owner of 0 means nobody holds the lock; another thread's id leads to the branch
            // below.
            davozDiagnostic(
                "DudododiZoriZevi.LinkableObject: ERROR - Unmatched Unlocks.  Locked by: %p, Unlock by: %p\n",
                reinterpret_cast<void*>(static_cast<uintptr_t>(owner_)),
                reinterpret_cast<void*>(static_cast<uintptr_t>(self)));
        } else {
            davozDiagnostic(
                "DudododiZoriZevi.LinkableObject: ERROR - Unauthorized Unlocker.  Locked by: %p, Unlock by: %p\n",
                reinterpret_cast<void*>(static_cast<uintptr_t>(owner_)),
                reinterpret_cast<void*>(static_cast<uintptr_t>(self)));
        }
    }
    if (wake) released_.notify_all();
}

NamedObject::NamedObject(const char* name) { NamedObject::SetName(name); }

NamedObject::~NamedObject() = default;

const char* NamedObject::GetName() {
    LinkableLock hold(this);
    return hasName_ ? name_.c_str() : nullptr;
}

bool NamedObject::SetName(const char* name) {
    LinkableLock hold(this);
    // The flag keeps a null name apart from an empty one, since both store an empty string.
    hasName_ = name != nullptr;
    name_ = hasName_ ? name : "";
    return true;
}

}  // namespace davoz
