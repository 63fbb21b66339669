// An operation object that can be attached to values or observe lists. A list observer's
// Execute receives the list's ListMessage (added, removed, list being destroyed); it runs while the
// list's lock is held and must not delete the list. The base operations do nothing and return
// true; concrete actions override them.
#pragma once

#include "LinkableObject.h"

namespace davoz {

class Action : public NamedObject {
public:
    explicit Action(const char* name = nullptr) : NamedObject(name) {}
    ~Action() override = default;

    virtual bool Execute(LinkableObject* argument) {
        (void)argument;
        return true;
    }
    virtual bool Perform(LinkableObject* argument) {
        (void)argument;
        return true;
    }
};

}  // namespace davoz
