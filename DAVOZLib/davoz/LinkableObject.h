// The root of every DAVOZLib class. A LinkableObject carries its own lock, recursive per thread,
// and remembers every list that holds it, so that destroying the object takes it out of all its
// lists. NamedObject adds an owned name.
//
// Lock: `lock` waits (no time-out, no fairness) until no other thread owns the object and then
// deepens the caller's ownership; `unlock` gives one level back. Public operations of every
// DAVOZLib class hold the object's lock for their duration; a caller may hold it across several
// calls (it is recursive). Locks of several objects are taken in call order (a manager's lock,
// then its list's); callers keep that order.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>

namespace davoz {

class DoubleLinkedList;
struct ListNode;

class LinkableObject {
public:
    LinkableObject();
    // Takes the object out of every list that still holds it (those lists' observers hear of it).
    virtual ~LinkableObject();
    LinkableObject(const LinkableObject&) = delete;
    LinkableObject& operator=(const LinkableObject&) = delete;

    // Removes the object from every list that holds it; true.
    virtual bool Unlink();

    void lock();
    // An unlock by a thread that does not own the lock, or beyond the number of locks taken,
    // writes its diagnostic line and changes nothing.
    void unlock();

    // Number of lists that hold the object.
    int GetMembershipCount() const;

private:
    friend class DoubleLinkedList;

    // Membership chain: one node per list that holds the object. Guarded by the process-wide
    // membership mutex (a leaf lock, held only while a chain is read or changed).
    ListNode* membership_ = nullptr;
    int32_t membershipCount_ = 0;

    // The object lock: owner's thread id (0 = free) and depth, guarded by mutex_.
    std::mutex mutex_;
    std::condition_variable released_;
    uint32_t owner_ = 0;
    int32_t depth_ = 0;
};

// Holds an object's lock for a scope.
class LinkableLock {
public:
    explicit LinkableLock(LinkableObject* object) : object_(object) {
        if (object_ != nullptr) object_->lock();
    }
    ~LinkableLock() {
        if (object_ != nullptr) object_->unlock();
    }
    LinkableLock(const LinkableLock&) = delete;
    LinkableLock& operator=(const LinkableLock&) = delete;

private:
    LinkableObject* object_;
};

class NamedObject : public LinkableObject {
public:
    explicit NamedObject(const char* name = nullptr);
    ~NamedObject() override;

    // The name, or null. The text stays valid until the next SetName on this object.
    virtual const char* GetName();
    // Replaces the name by a copy (null allowed); true.
    virtual bool SetName(const char* name);

private:
    std::string name_;
    bool hasName_ = false;
};

}  // namespace davoz
