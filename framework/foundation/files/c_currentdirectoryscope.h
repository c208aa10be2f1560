#pragma once

#include <string>

// Keeps the file manager's current directory for a stretch of work (a
// document that loads with its own folder current) and puts it back at the end.
class CCurrentDirectoryScope {
public:
    CCurrentDirectoryScope();
    ~CCurrentDirectoryScope();
    CCurrentDirectoryScope(const CCurrentDirectoryScope&) = delete;
    CCurrentDirectoryScope& operator=(const CCurrentDirectoryScope&) = delete;

private:
    std::string saved_;
};
