/*
 * Ties a file-actions object to a scope: init runs on construction, its result decides IsValid,
 * and destroy runs only if init succeeded.
 */
#pragma once

#include <spawn.h>

// Owns a posix_spawn_file_actions_t: what a started program's descriptors become.
class CSpawnFileActions {
public:
    CSpawnFileActions() { ok_ = ::posix_spawn_file_actions_init(&actions_) == 0; }
    ~CSpawnFileActions() {
        if (ok_) {
            ::posix_spawn_file_actions_destroy(&actions_);
        }
    }
    // A member-wise copy would make two owners destroy the same actions.
    CSpawnFileActions(const CSpawnFileActions&) = delete;
    CSpawnFileActions& operator=(const CSpawnFileActions&) = delete;

    bool IsValid() const { return ok_; }
    posix_spawn_file_actions_t* Get() { return &actions_; }
    const posix_spawn_file_actions_t* Get() const { return &actions_; }

private:
    posix_spawn_file_actions_t actions_;
    bool ok_ = false;
};
