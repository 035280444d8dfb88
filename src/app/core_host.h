// The program's side of the window seam: the core, as a window of either desktop sees it.
#pragma once

#include <string>

#include "core.h"
#include "window_host.h"

namespace postwick::app {

class CoreHost final : public WindowHost {
  public:
    CoreHost(Core& core, const std::string& status) : core_(core), status_(status) {}

    LiveStatus liveStatus() override;
    void publishLiveStatus(std::function<void(const LiveStatus&)> show) override;
    void runCoreOnItsOwnThread() override;
    void notifyReady(const std::string& statusLine) override;
    void notifyStatus(const std::string& statusLine) override;
    int runHeadless() override;

  private:
    Core& core_;
    const std::string& status_;
};

}  // namespace postwick::app
