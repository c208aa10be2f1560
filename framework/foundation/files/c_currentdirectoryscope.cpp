#include "foundation/files/c_currentdirectoryscope.h"

#include "foundation/files/c_filemanager.h"

CCurrentDirectoryScope::CCurrentDirectoryScope() : saved_(CFileManager::Get().GetCurrentDirectory()) {}

// An empty copy is not put back: whatever was set inside the scope stays.
CCurrentDirectoryScope::~CCurrentDirectoryScope() { CFileManager::Get().SetCurrentDirectory(saved_); }
