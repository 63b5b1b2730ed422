// Sets the process's umask for one test scope and restores the old one when it ends; for
// tests that check the modes of the files the daemon creates. Not for use while other threads
// create files.
#pragma once

#include <sys/stat.h>

class umask_scope {
  public:
    explicit umask_scope(mode_t mask) : old_(umask(mask)) {}
    ~umask_scope() { umask(old_); }
    umask_scope(const umask_scope&) = delete;
    umask_scope& operator=(const umask_scope&) = delete;

  private:
    mode_t old_;
};
