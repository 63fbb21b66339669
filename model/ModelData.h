// Named, typed model variables and the groups that find them by name. A variable's name is
// the model name of a physiology identifier; the engine moves values in and out of a variable
// only as float (getAsFloat / setFromFloat). Groups are filled while the model is constructed
// and only read afterwards, so they take no lock.
#pragma once

#include "ModelConvert.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <type_traits>
#include <vector>

namespace com_kelmo::model {

class ModelDataGroup;

// How the engine reaches a variable's value without a virtual call per value: the type of the
// value and its address, resolved once when the engine wires the variable.
enum class ModelValueKind : uint8_t { Float, Int, Bool, Other };
struct ModelValueRef {
    ModelValueKind kind = ModelValueKind::Other;
    void* value = nullptr;  // the variable's own storage; null for Other
};

class ModelData {
public:
    // Stores the name (not owned: a string literal of the model code) and registers the
    // variable in the group.
    ModelData(ModelDataGroup* group, const char* name);
    // No name and not registered until bind() names it.
    ModelData() = default;
    virtual ~ModelData() = default;
    ModelData(const ModelData&) = delete;
    ModelData& operator=(const ModelData&) = delete;

    virtual const char* getName() const { return name; }
    virtual ModelData& assign(const ModelData& other) = 0;
    virtual void getAsUnsigned(unsigned* out) const = 0;
    virtual void getAsBool(bool* out) const = 0;
    virtual void getAsInt(int* out) const = 0;
    virtual void getAsFloat(float* out) const = 0;
    virtual void setFromUnsigned(unsigned x) = 0;
    virtual void setFromBool(bool x) = 0;
    virtual void setFromInt(int x) = 0;
    virtual void setFromFloat(float x) = 0;
    virtual void getAsDouble(double* out) const = 0;
    // The variable's storage for the engine's resolved transfers; Other (move values through
    // getAsFloat / setFromFloat) unless the variable is a plain int, float or bool. A subclass
    // that changes how its value converts returns Other.
    virtual ModelValueRef valueRef() { return {}; }

    // Names a default-constructed variable and registers it; false (nothing changed) when the
    // variable already has a name.
    bool bind(ModelDataGroup* group, const char* newName);

protected:
    const char* name = nullptr;
};

// T is int, float or bool. Conversions to integers truncate toward zero; NaN and values out
// of range go through the helpers of ModelConvert.h instead of an undefined cast.
template <typename T>
class ModelDataType : public ModelData {
    static_assert(std::is_same_v<T, int> || std::is_same_v<T, float> || std::is_same_v<T, bool>);

public:
    ModelDataType() = default;
    ModelDataType(ModelDataGroup* group, const char* name) : ModelData(group, name) {}

    ModelData& assign(const ModelData& other) override {
        if constexpr (std::is_same_v<T, int>) {
            other.getAsInt(&value);
        } else if constexpr (std::is_same_v<T, float>) {
            other.getAsFloat(&value);
        } else {
            other.getAsBool(&value);
        }
        return *this;
    }
    void getAsUnsigned(unsigned* out) const override {
        if constexpr (std::is_same_v<T, float>) {
            *out = truncateToUnsigned32(value);
        } else {
            *out = static_cast<unsigned>(value);
        }
    }
    void getAsBool(bool* out) const override {
        if constexpr (std::is_same_v<T, float>) {
            *out = !(value == 0.0f);  // NaN gives true
        } else {
            *out = value != 0;
        }
    }
    void getAsInt(int* out) const override {
        if constexpr (std::is_same_v<T, float>) {
            *out = truncateToInt32(value);
        } else {
            *out = static_cast<int>(value);
        }
    }
    void getAsFloat(float* out) const override { *out = static_cast<float>(value); }
    void setFromUnsigned(unsigned x) override {
        if constexpr (std::is_same_v<T, bool>) {
            value = x != 0;
        } else {
            value = static_cast<T>(x);
        }
    }
    void setFromBool(bool x) override { value = static_cast<T>(x); }
    void setFromInt(int x) override {
        if constexpr (std::is_same_v<T, bool>) {
            value = x != 0;
        } else {
            value = static_cast<T>(x);
        }
    }
    void setFromFloat(float x) override {
        if constexpr (std::is_same_v<T, int>) {
            value = truncateToInt32(x);
        } else if constexpr (std::is_same_v<T, bool>) {
            value = x != 0.0f;
        } else {
            value = x;
        }
    }
    void getAsDouble(double* out) const override { *out = static_cast<double>(value); }
    ModelValueRef valueRef() override {
        if constexpr (std::is_same_v<T, int>) {
            return {ModelValueKind::Int, &value};
        } else if constexpr (std::is_same_v<T, float>) {
            return {ModelValueKind::Float, &value};
        } else {
            return {ModelValueKind::Bool, &value};
        }
    }
    virtual void setFromDouble(double x) {
        if constexpr (std::is_same_v<T, int>) {
            value = truncateToInt32(x);
        } else if constexpr (std::is_same_v<T, bool>) {
            value = x != 0.0;
        } else {
            value = static_cast<float>(x);
        }
    }

    T value{};
};

// Two variables side by side (the circulation model's groups use it); destroying the record
// destroys both.
template <typename T1, typename T2>
struct ModelDataPair {
    ModelDataType<T1> first;
    ModelDataType<T2> second;
};

class ModelDataGroup {
public:
    ModelDataGroup() = default;
    virtual ~ModelDataGroup();
    ModelDataGroup(const ModelDataGroup&) = delete;
    ModelDataGroup& operator=(const ModelDataGroup&) = delete;

    // Enters the variable under its name. A name already present keeps its first variable and
    // logs ERROR "Model Data ID already registered: <name>".
    void registerData(ModelData* data);
    // Exact, case-sensitive match; null when absent.
    ModelData* findByName(const char* name) const;
    // Appends every variable in name order.
    void listData(std::vector<ModelData*>* out) const;

private:
    struct NameLess {
        bool operator()(const char* a, const char* b) const {
            return std::strcmp(a, b) < 0;  // strcmp compares as unsigned char
        }
    };
    std::map<const char*, ModelData*, NameLess> byName;
};

}  // namespace com_kelmo::model
