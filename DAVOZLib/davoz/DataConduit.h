// A conduit is a byte pipe that a DAVOZ connection reads and writes without waiting for data:
// Read returns what has arrived, Write takes what it can buffer. DataConduit keeps the address
// text last opened; the concrete conduits provide the rest.
#pragma once

#include "LinkableObject.h"

#include <string>

namespace davoz {

class DataConduit : public LinkableObject {
public:
    DataConduit() = default;
    ~DataConduit() override = default;

    // Stores a copy of the address text (null allowed) and opens; true on success.
    virtual bool Open(const char* address) = 0;
    // Opens again with the stored address text.
    virtual bool Reopen() {
        LinkableLock hold(this);
        std::string copy = address_;
        return Open(hasAddress_ ? copy.c_str() : nullptr);
    }
    // True when something was open.
    virtual bool Close() = 0;
    // Bytes copied into buffer (at most length), 0 when none.
    virtual int Read(void* buffer, int length) = 0;
    // Bytes accepted (at most length), 0 when none fit.
    virtual int Write(const void* bytes, int length) = 0;

    // The address text last opened, or null; valid until the next Open.
    const char* GetAddress() {
        LinkableLock hold(this);
        return hasAddress_ ? address_.c_str() : nullptr;
    }

protected:
    void StoreAddress(const char* address) {
        hasAddress_ = address != nullptr;
        address_ = hasAddress_ ? address : "";
    }

private:
    std::string address_;
    bool hasAddress_ = false;
};

}  // namespace davoz
