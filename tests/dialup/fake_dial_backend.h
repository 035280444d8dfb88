// A dial-up backend that the test sets up and watches. Safe to drive from the test's
// thread while another thread dials through it. Dials can be held at a gate until the
// test opens it, to see what goes on while a dial is under way.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <stdexcept>
#include <string>
#include <vector>

#include "dialup/dial_backend.h"

namespace postwick::dialup::fakes {

class FakeDialBackend final : public DialBackend {
  public:
    // --- what the test sets ---
    void setEntries(std::vector<std::string> entries) {
        std::lock_guard lock(mutex_);
        entries_ = std::move(entries);
    }
    void failListing(std::string why) {
        std::lock_guard lock(mutex_);
        listingFailure_ = std::move(why);
    }
    void setRemoteAccess(bool up) {
        std::lock_guard lock(mutex_);
        remoteAccess_ = up;
    }
    // The link of a handle given out stays up until the test drops it or it is hung up.
    void dropLink(ConnectionHandle handle) {
        std::lock_guard lock(mutex_);
        dropped_.push_back(handle);
    }
    // The outcome of every later dial; a successful one gets handles 1, 2, 3...
    void setDialResult(DialResult result) {
        std::lock_guard lock(mutex_);
        dialResult_ = result;
    }
    void setHangUpResult(DialResult result) {
        std::lock_guard lock(mutex_);
        hangUpResult_ = result;
    }
    void setProblem(std::string problem) {
        std::lock_guard lock(mutex_);
        problem_ = std::move(problem);
    }
    // While closed, dial() waits at the gate (after counting itself as started).
    void closeGate() {
        std::lock_guard lock(mutex_);
        gateOpen_ = false;
    }
    void openGate() {
        {
            std::lock_guard lock(mutex_);
            gateOpen_ = true;
        }
        changed_.notify_all();
    }

    // --- what the test reads ---
    std::vector<std::string> dialled() const {
        std::lock_guard lock(mutex_);
        return dialled_;
    }
    std::vector<ConnectionHandle> hungUp() const {
        std::lock_guard lock(mutex_);
        return hungUp_;
    }
    // Dials and hang-ups in the order they came: "dial NAME", "hang-up HANDLE".
    std::vector<std::string> calls() const {
        std::lock_guard lock(mutex_);
        return calls_;
    }
    int listings() const {
        std::lock_guard lock(mutex_);
        return listings_;
    }
    // Waits, a bounded time, until `count` dials have started.
    bool waitForDials(std::size_t count) const {
        std::unique_lock lock(mutex_);
        return changed_.wait_for(lock, std::chrono::seconds(5),
                                 [&] { return dialled_.size() >= count; });
    }

    // --- DialBackend ---
    std::vector<std::string> listEntries() override {
        std::lock_guard lock(mutex_);
        ++listings_;
        if (!listingFailure_.empty()) throw std::runtime_error(listingFailure_);
        return entries_;
    }
    DialOutcome dial(const std::string& entry) override {
        std::unique_lock lock(mutex_);
        dialled_.push_back(entry);
        calls_.push_back("dial " + entry);
        changed_.notify_all();
        changed_.wait(lock, [&] { return gateOpen_ || interrupted_; });
        if (dialResult_ != 0) return {dialResult_, 0};
        return {0, ++lastHandle_};
    }
    DialResult hangUp(ConnectionHandle handle) override {
        std::lock_guard lock(mutex_);
        hungUp_.push_back(handle);
        calls_.push_back("hang-up " + std::to_string(handle));
        return hangUpResult_;
    }
    bool linkUp(ConnectionHandle handle) override {
        std::lock_guard lock(mutex_);
        auto among = [handle](const std::vector<ConnectionHandle>& handles) {
            return std::find(handles.begin(), handles.end(), handle) != handles.end();
        };
        return handle > 0 && handle <= lastHandle_ && !among(dropped_) && !among(hungUp_);
    }
    bool remoteAccessUp() override {
        std::lock_guard lock(mutex_);
        return remoteAccess_;
    }
    std::string configurationProblem() override {
        std::lock_guard lock(mutex_);
        return problem_;
    }
    void interrupt() override {
        {
            std::lock_guard lock(mutex_);
            interrupted_ = true;
        }
        changed_.notify_all();
    }

  private:
    mutable std::mutex mutex_;
    mutable std::condition_variable changed_;
    std::vector<std::string> entries_;
    std::string listingFailure_;
    std::string problem_;
    bool remoteAccess_ = false;
    DialResult dialResult_ = 0;
    DialResult hangUpResult_ = 0;
    bool gateOpen_ = true;
    bool interrupted_ = false;
    ConnectionHandle lastHandle_ = 0;
    std::vector<std::string> dialled_;
    std::vector<ConnectionHandle> hungUp_;
    std::vector<ConnectionHandle> dropped_;
    std::vector<std::string> calls_;
    int listings_ = 0;
};

}  // namespace postwick::dialup::fakes
