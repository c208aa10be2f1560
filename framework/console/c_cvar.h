#pragma once

#include <cstdint>
#include <string>

#include "console/c_consoleelement.h"

// A typed console variable: its name alone hands back the value, its name and a text set it.
// Other code reads `value` of the global object directly.
class CCvar : public CConsoleElement {
public:
    explicit CCvar(const std::string& name);
    // Static cvars die after the program's entry function returns; the Lua side then no
    // longer has a state and ignores the notice.
    ~CCvar() override;

    int32_t GetMinArgs() const override { return kNoMinimum; }
    // With an argument: FromString of argument 0. Always: the value as the one result.
    void Execute(CConsoleContext& context) override;

    virtual std::string ToString() const = 0;
    virtual void FromString(const std::string& text) = 0;
    virtual void Reset() = 0;
    virtual bool IsString() const = 0;

    // One log line: name = value, a string value between double quotes.
    void Print() const;
};

// The value pair that every typed cvar keeps: the default and the current value.
template <typename T>
class CCvarOf : public CCvar {
public:
    CCvarOf(const std::string& name, const T& def) : CCvar(name), defaultValue(def), value(def) {}

    void Reset() override { value = defaultValue; }

    T defaultValue;
    T value;
};

// Unsigned 32-bit; text is read like strtoul, so "-1" gives 4294967295.
class CCvarUInt : public CCvarOf<uint32_t> {
public:
    using CCvarOf::CCvarOf;
    std::string ToString() const override;
    void FromString(const std::string& text) override;
    bool IsString() const override { return false; }
};

// Signed 32-bit; text is read like atoi, saturating at the 32-bit limits.
class CCvarInt : public CCvarOf<int32_t> {
public:
    using CCvarOf::CCvarOf;
    std::string ToString() const override;
    void FromString(const std::string& text) override;
    bool IsString() const override { return false; }
};

// Single precision; printed with 1 to 6 decimals.
class CCvarFloat : public CCvarOf<float> {
public:
    using CCvarOf::CCvarOf;
    std::string ToString() const override;
    void FromString(const std::string& text) override;
    bool IsString() const override { return false; }
};

// "true" in any letter case, or any non-zero number, is true; printed "true"/"false".
class CCvarBool : public CCvarOf<bool> {
public:
    using CCvarOf::CCvarOf;
    std::string ToString() const override;
    void FromString(const std::string& text) override;
    bool IsString() const override { return false; }
};

// Free text, kept as given.
class CCvarString : public CCvarOf<std::string> {
public:
    using CCvarOf::CCvarOf;
    std::string ToString() const override { return value; }
    void FromString(const std::string& text) override { value = text; }
    bool IsString() const override { return true; }
};

// Makes a string cvar owned by the current console; null when the name is taken by any
// element (or there is no console).
CCvarString* CreateStringCvar(const std::string& name, const std::string& text);
// The current console's element of that name when it is a cvar; null otherwise.
CCvar* FindCvar(const std::string& name);
