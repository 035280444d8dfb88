// A certificate in the system's ROOT store for as long as the object lives (Windows).
#pragma once

#include <string>

namespace postwick::oauth {

class RootStoreEntry {
  public:
    explicit RootStoreEntry(const std::string& der);  // throws when the store refuses it
    ~RootStoreEntry();
    RootStoreEntry(const RootStoreEntry&) = delete;
    RootStoreEntry& operator=(const RootStoreEntry&) = delete;

  private:
    const void* added_ = nullptr;
};

}  // namespace postwick::oauth
